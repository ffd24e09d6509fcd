#pragma once
// CSV export of the stored samples, one line per sample or per device and clock hour, saved where
// the user chooses. The live command and its demo twin share everything here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_state.hpp"
#include "db/export_args.hpp"
#include "db/save_file.hpp"

namespace tallymere {
class AppHandle;
}

namespace tallymere::db {

// " AND s.device_id IN (?, ?, ...)" with one placeholder per id and the ids in list order; no
// clause and no parameters for no list or an empty one (every device).
struct IdFilter {
  std::string clause;
  std::vector<std::string> params;
};
IdFilter build_device_id_filter(const std::optional<std::vector<std::string>>& device_ids);

// True when a spreadsheet would take the text for a formula: it begins with "=", "+", "-", "@", a
// tab or a carriage return. Anyone near a counter can give it such a name.
bool reads_as_formula(std::string_view field);

// The text as one CSV field: a leading "'" when it reads as a formula, so that it stays text; then
// quoted, with inner quotes doubled, when it holds a comma, a double quote, a line feed or a
// carriage return. Numbers never pass through here.
void append_csv_field(std::string& out, std::string_view field);

// One line of the export as read; the texts point into the statement's current row.
struct ExportRow {
  std::string_view time;
  std::string_view device_id;
  std::string_view name;
  std::int64_t incremental = 0;
  std::int64_t today_count = 0;
  double speed = 0.0;
};
// Reads columns 0 to 5 (time, id, name, incremental, today count, speed); with `clamp`, counts
// below 0 become 0 and a speed that is not finite or below 0 becomes 0.0.
sqlite::Result<ExportRow> map_export_row(const sqlite::Statement& st, bool clamp);

// The file's line for a row: time, name, id, incremental, today count, speed with two decimals
// (locale-independent), each field escaped.
void append_csv_line(std::string& out, const ExportRow& row);

// What tells the live export from its demo twin.
struct ExportFlavour {
  std::string_view samples_table;
  std::string_view profiles_table;
  bool clamp;
  std::string_view no_rows_text;
  std::string_view dialog_title;
  std::string_view default_file_name;
};
extern const ExportFlavour kLiveExport;

// The statement text for the filter and form; its parameters are the date bounds, then the ids.
struct ExportQuery {
  std::string sql;
  std::vector<std::string> params;
};
ExportQuery build_export_query(const ExportFlavour& flavour, const ExportDevicesArgs& args);

// The whole file's text (byte-order mark, header, CR LF between lines), read on a connection whose
// lock the caller holds; no rows is the flavour's failure text.
StoreResult<std::string> build_export_csv(sqlite::Connection& conn, const ExportFlavour& flavour,
                                          const ExportDevicesArgs& args);

// Builds the text under the connection's lock, lets go of it, then asks for the location and
// writes the file: the path, or none when the user cancelled.
StoreResult<std::optional<std::string>> export_save_as(Locked<sqlite::Connection>& conn, AppHandle& app,
                                                       const ExportFlavour& flavour, const ExportDevicesArgs& args);

StoreResult<std::optional<std::string>> export_devices_save_as(DbState& db, AppHandle& app,
                                                               const ExportDevicesArgs& args);

}  // namespace tallymere::db
