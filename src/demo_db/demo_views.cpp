/*
 * Runs the shared export and chart code on the demo tables by handing it two constant descriptions
 * of table names, texts and switches. The chart functions lock the connection themselves and keep
 * it locked during the query, while the export passes the connection on unlocked.
 */
#include "demo_db/demo_views.hpp"

namespace tallymere::demo_db {

// Values are matched to fields by position, so their order must follow the struct. The extern
// declaration in the header gives these constants external linkage, which a namespace-scope const
// lacks by default.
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
    db::kDemoProfilesTable,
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

db::StoreResult<db::ChartColumns> demo_get_chart_columns(db::DemoDbState& db,
                                                         const std::optional<std::vector<std::string>>& device_ids,
                                                         std::optional<std::int64_t> after_id) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return db::query_chart_columns(**guard, kDemoSeries, device_ids, after_id);
}

}  // namespace tallymere::demo_db
