#include "demo_db/demo_views.hpp"

namespace tallymere::demo_db {
namespace {

db::StoreResult<db::NameMap> load_demo_names(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT device_id, name FROM demo_device_profiles");
  if (!st) return std::unexpected(db::sql_error_text(st.error()));
  db::NameMap names;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(db::sql_error_text(row.error()));
    if (!*row) return names;
    auto id = st->text(0);
    if (!id) return std::unexpected(db::sql_error_text(id.error()));
    auto name = st->text(1);
    if (!name) return std::unexpected(db::sql_error_text(name.error()));
    names.insert_or_assign(std::move(*id), std::move(*name));
  }
}

}  // namespace

const db::ExportFlavour kDemoExport{
    "demo_device_samples",
    "demo_device_profiles",
    false,
    "演示库在所选导出范围内暂无记录。请先点击「载入演示数据库」并完成生成后再导出。",
    "导出演示库采集数据（明细）",
    "ble-tallymere-demo-export.csv",
};

const db::SeriesFlavour kDemoSeries{
    "demo_device_samples",
    "演示库起始日解析失败。",
    false,
    &load_demo_names,
    "时间解析失败 ",
    "演示数据时间本地化失败：",
    true,  // the generator writes times of a repeated autumn hour
    false,
    2,
};

db::StoreResult<std::optional<std::string>> demo_export_devices_save_as(db::DemoDbState& db, AppHandle& app,
                                                                        const db::ExportDevicesArgs& args) {
  return db::export_save_as(db.conn, app, kDemoExport, args);
}

db::StoreResult<std::vector<db::ChartSeries>> demo_get_chart_series(
    db::DemoDbState& db, const std::optional<std::vector<std::string>>& device_ids) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return db::query_chart_series(**guard, kDemoSeries, device_ids);
}

}  // namespace tallymere::demo_db
