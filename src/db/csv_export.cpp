/*
 * Builds a CSV text from stored samples and hands it to the save dialog. The filter and form
 * become one SQL statement with its parameters in placeholder order; each row is read as views,
 * clamped if the flavour asks for it, and appended to the text before the next step. The
 * connection is locked only while the text is built. A database failure or an empty result ends
 * the export before any dialog opens.
 */
#include "db/csv_export.hpp"

#include <charconv>
#include <cmath>
#include <variant>

#include "command/app_handle.hpp"
#include "db/save_file.hpp"

namespace tallymere::db {
namespace {

// The order must match append_csv_line, which writes the name before the id although ExportRow
// holds them the other way round.
constexpr std::string_view kHeader[] = {"时间", "设备名称", "设备ID", "增量圈数", "当天圈数", "速度"};
// Cuts a time to its clock hour: "2024-05-01 13:47:20" becomes "2024-05-01 13:00:00".
constexpr std::string_view kBucket = "substr(s.recorded_at, 1, 13) || ':00:00'";

void append_i64(std::string& out, std::int64_t v) {
  // The longest 64-bit value has 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Fixed point with two decimals, independent of the process locale that GTK sets.
void append_speed(std::string& out, double v) {
  char buf[352];  // the longest finite double in fixed notation, with two decimals
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  out.append(buf, r.ptr);
}

}  // namespace

const ExportFlavour kLiveExport{
    "velmori_device_samples",
    "velmori_device_profiles",
    true,
    "导出范围内暂无明细记录。请先在采集开始后等待至少一个采样周期写入数据库（与左侧间隔一致）；所选日期必须与库中记录的日期匹配。",
    "导出采集数据（明细）",
    "ble-tallymere-export.csv",
};

IdFilter build_device_id_filter(const std::optional<std::vector<std::string>>& device_ids) {
  IdFilter f;
  // An empty list must leave here: it would otherwise give "IN ()", which SQLite matches with no
  // row instead of every device.
  if (!device_ids || device_ids->empty()) return f;
  f.clause = " AND s.device_id IN (";
  for (std::size_t i = 0; i < device_ids->size(); ++i) f.clause += i == 0 ? "?" : ", ?";
  f.clause += ")";
  f.params = *device_ids;
  return f;
}

bool reads_as_formula(std::string_view field) {
  return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

// The apostrophe goes inside the quotes, as part of the field: =a,"b" becomes "'=a,""b""", while
// -5 needs no quotes and becomes '-5.
void append_csv_field(std::string& out, std::string_view field) {
  const bool guarded = reads_as_formula(field);
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
    if (guarded) out.push_back('\'');
    out.append(field);
    return;
  }
  out.push_back('"');
  if (guarded) out.push_back('\'');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

sqlite::Result<ExportRow> map_export_row(const sqlite::Statement& st, bool clamp) {
  auto row = sqlite::read_row<std::string_view, std::string_view, std::string_view, std::int64_t, std::int64_t, double>(
      st);
  if (!row) return std::unexpected(row.error());
  // The tuple fills ExportRow by position, so its fields, the types above and both select lists
  // must keep the same order.
  ExportRow r = std::make_from_tuple<ExportRow>(*row);
  if (clamp) {
    if (r.incremental < 0) r.incremental = 0;
    if (r.today_count < 0) r.today_count = 0;
    // NaN compares false with 0, so the sign test alone would let it through.
    if (!std::isfinite(r.speed) || r.speed < 0) r.speed = 0.0;
  }
  return r;
}

void append_csv_line(std::string& out, const ExportRow& row) {
  // Only the three texts can need quotes: numbers never hold a comma, a quote or a line break.
  append_csv_field(out, row.time);
  out.push_back(',');
  append_csv_field(out, row.name);
  out.push_back(',');
  append_csv_field(out, row.device_id);
  out.push_back(',');
  append_i64(out, row.incremental);
  out.push_back(',');
  append_i64(out, row.today_count);
  out.push_back(',');
  append_speed(out, row.speed);
}

ExportQuery build_export_query(const ExportFlavour& flavour, const ExportDevicesArgs& args) {
  ExportQuery q;
  std::string date_clause;
  if (const auto* single = std::get_if<ExportFilterSingle>(&args.filter)) {
    date_clause = " AND s.recorded_at >= ? AND s.recorded_at <= ?";
    // Both bounds are inclusive and compared as text, which works because the stored times begin
    // with the year. Any other filter adds no date condition.
    q.params = {single->date + " 00:00:00", single->date + " 23:59:59"};
  } else if (const auto* range = std::get_if<ExportFilterRange>(&args.filter)) {
    date_clause = " AND s.recorded_at >= ? AND s.recorded_at <= ?";
    q.params = {range->from + " 00:00:00", range->to + " 23:59:59"};
  }
  IdFilter ids = build_device_id_filter(args.device_ids);
  // The ids follow the dates because their clause does: a single day with two devices gives four
  // parameters.
  q.params.insert(q.params.end(), ids.params.begin(), ids.params.end());
  std::string where;
  // The constant condition lets either clause begin with AND, whichever of them is present.
  if (!date_clause.empty() || !ids.clause.empty()) where = " WHERE 1=1" + date_clause + ids.clause;

  // The left join keeps samples of devices without a profile; COALESCE then shows their id as the
  // name.
  std::string from = "FROM " + std::string(flavour.samples_table) + " s\nLEFT JOIN " +
                     std::string(flavour.profiles_table) + " p ON p.device_id = s.device_id";
  if (!args.merge_by_hour) {
    q.sql =
        "SELECT s.recorded_at, s.device_id, COALESCE(p.name, s.device_id), s.incremental, s.today_count, "
        "s.speed\n" +
        from + where + " ORDER BY s.recorded_at ASC, s.device_id ASC";
  } else {
    // The hourly speed is the hour's laps divided by 60: 90 laps give 1.50, even if samples cover
    // only part of the hour. Clamping comes after the sum, so samples of 10 and -4 export as 6.
    const std::string b(kBucket);
    q.sql = "SELECT " + b +
            ", s.device_id, COALESCE(p.name, s.device_id),\n"
            "  SUM(s.incremental), MAX(s.today_count), CAST(SUM(s.incremental) AS REAL) / 60.0\n" +
            from + where + " GROUP BY " + b + ", s.device_id ORDER BY " + b + " ASC, s.device_id ASC";
  }
  return q;
}

StoreResult<std::string> build_export_csv(sqlite::Connection& conn, const ExportFlavour& flavour,
                                          const ExportDevicesArgs& args) {
  ExportQuery q = build_export_query(flavour, args);
  auto st = conn.prepare(q.sql);
  if (!st) return std::unexpected(sql_error_text(st.error()));
  if (auto b = sqlite::bind_text_list(*st, q.params); !b) return std::unexpected(sql_error_text(b.error()));

  // The UTF-8 byte-order mark lets spreadsheets recognise the encoding of the Chinese header.
  std::string csv = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < std::size(kHeader); ++i) {
    if (i) csv.push_back(',');
    append_csv_field(csv, kHeader[i]);
  }
  // Every row adds at least its line break, so an unchanged size at the end means there were no
  // rows.
  const std::size_t header_end = csv.size();
  // Lines go straight into the text as they are read; an error drops the whole text, so nothing
  // but the complete result is ever used.
  for (;;) {
    auto has_row = st->step();
    if (!has_row) return std::unexpected(sql_error_text(has_row.error()));
    if (!*has_row) break;
    auto row = map_export_row(*st, flavour.clamp);
    if (!row) return std::unexpected(sql_error_text(row.error()));
    // The break goes before each line, so the file does not end with one.
    csv.append("\r\n");
    append_csv_line(csv, *row);
  }
  if (csv.size() == header_end) return std::unexpected(std::string(flavour.no_rows_text));
  return csv;
}

StoreResult<std::optional<std::string>> export_save_as(Locked<sqlite::Connection>& conn, AppHandle& app,
                                                       const ExportFlavour& flavour, const ExportDevicesArgs& args) {
  StoreResult<std::string> csv;
  {
    auto guard = conn.lock();
    if (!guard) return std::unexpected(guard.error());
    csv = build_export_csv(**guard, flavour, args);
  }  // the lock is free before the dialog opens: the device link keeps saving names meanwhile
  // Checked before the dialog, so the user is not asked for a location when there is nothing to
  // write.
  if (!csv) return std::unexpected(std::move(csv.error()));
  platform::SaveDialogRequest request{
      std::string(flavour.dialog_title), "CSV", {"csv"}, std::string(flavour.default_file_name)};
  return save_bytes_as(app, request, *csv);
}

StoreResult<std::optional<std::string>> export_devices_save_as(DbState& db, AppHandle& app,
                                                               const ExportDevicesArgs& args) {
  return export_save_as(db.conn, app, kLiveExport, args);
}

}  // namespace tallymere::db
