#pragma once
// Per-device point series of the stored samples for the page's scatter chart. The live command
// and its demo twin share everything here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_state.hpp"
#include "db/profiles.hpp"

namespace tallymere::db {

struct ChartPoint {
  std::int64_t captured_at_ms = 0;
  std::string date_key;  // local "%Y-%m-%d"
  std::int32_t day_index = 0;
  std::int64_t laps = 0;
};

struct ChartSeries {
  std::string device_id;
  std::string name;
  std::vector<ChartPoint> samples;
};

void to_json(nlohmann::ordered_json& j, const ChartPoint& p);
void to_json(nlohmann::ordered_json& j, const ChartSeries& s);

// The same points as parallel columns, for the page's chart: one number per point and column
// instead of one object per point.
struct ChartColumnSeries {
  std::string device_id;
  std::string name;
  std::vector<std::int64_t> captured_at_ms;
  std::vector<std::int32_t> day_index;
  std::vector<std::int64_t> laps;
};

struct ChartColumns {
  // The greatest sample id stored when the rows were read, 0 for an empty table: a later read
  // after it gets exactly the samples stored since.
  std::int64_t last_id = 0;
  // Day 0 ("%Y-%m-%d"); none when there is no first day (no samples, or a first time too short).
  std::optional<std::string> first_date_key;
  std::vector<ChartColumnSeries> series;
};

void to_json(nlohmann::ordered_json& j, const ChartColumnSeries& s);
void to_json(nlohmann::ordered_json& j, const ChartColumns& c);

// The same columns for a binary transfer, which the page reads into typed arrays without parsing.
// `head` is {lastId, firstDateKey, points, series: [{deviceId, name, points}]}. `bytes` holds, in
// host byte order, every series' times as doubles (series after series), then every series' laps
// as doubles, then every series' day numbers as 32-bit integers: 20 bytes a point, each block
// aligned for its type.
struct PackedChartColumns {
  nlohmann::ordered_json head;
  std::string bytes;
};
PackedChartColumns pack_chart_columns(const ChartColumns& c);

// Point lists by device id, in byte order of the id.
using PointsByDevice = std::map<std::string, std::vector<ChartPoint>, std::less<>>;

// One series per device in id order, named from `names` (an empty stored name stays empty), else
// by the id.
std::vector<ChartSeries> build_chart_series(PointsByDevice points, const NameMap& names);

// What tells the live series from its demo twin.
struct SeriesFlavour {
  std::string_view samples_table;
  // The failure when the first stored day does not parse; `with_day` appends the day's text.
  std::string_view bad_first_day_text;
  bool bad_first_day_with_value;
  std::string_view profiles_table;     // where the shown names come from
  std::string_view bad_time_prefix;    // followed by "(" + stored text + "): " + the parse fault
  std::string_view no_instant_prefix;  // followed by the stored text
  // A stored time without exactly one local instant takes the earlier one of a backward change or
  // is moved forward by a forward gap, so one night of collection (or a demo data set generated)
  // across a clock change cannot break the chart. Off: such a time fails the whole series.
  bool resolve_clock_changes;
  bool clamp_laps;  // laps below 0 become 0
  std::optional<std::int32_t> max_day_index;
};
extern const SeriesFlavour kLiveSeries;

// The series of the samples of `device_ids` (none or empty: every device), on a connection whose
// lock the caller holds.
StoreResult<std::vector<ChartSeries>> query_chart_series(sqlite::Connection& conn, const SeriesFlavour& flavour,
                                                         const std::optional<std::vector<std::string>>& device_ids);

// The same series as columns. With `after_id`, only the samples whose id is greater (and only the
// devices that have some); day numbers still count from the first day of the whole table. Its
// cost follows the rows it returns, not the rows stored.
StoreResult<ChartColumns> query_chart_columns(sqlite::Connection& conn, const SeriesFlavour& flavour,
                                              const std::optional<std::vector<std::string>>& device_ids,
                                              std::optional<std::int64_t> after_id);

// The statements of a series read for `device_ids` as the commands take them, for a look at their
// query plans: the first day, the last sample id, the rows by device and time, the rows after an
// id (parameter 1, then the ids).
struct ChartStatements {
  std::string first_day, last_id, rows, rows_after;
};
ChartStatements chart_statements(const SeriesFlavour& flavour,
                                 const std::optional<std::vector<std::string>>& device_ids);

StoreResult<std::vector<ChartSeries>> get_live_chart_series(DbState& db,
                                                            const std::optional<std::vector<std::string>>& device_ids);
StoreResult<ChartColumns> get_live_chart_columns(DbState& db, const std::optional<std::vector<std::string>>& device_ids,
                                                 std::optional<std::int64_t> after_id);

}  // namespace tallymere::db
