/*
 * Turns stored samples into chart series, one per device, either as point objects or as parallel
 * columns that can also be packed into raw bytes. Both queries build their SQL from the flavour
 * and the id filter, find day 0, load the profile names, then read rows and pass each stored time
 * through one converter that yields the instant, the date and the day number. The column query can
 * also start after a given sample id, and then sorts the rows itself. The queries run under a lock
 * that their caller holds, and a failure at any step returns a text in place of the whole result.
 */
#include "db/chart_series.hpp"

#include <algorithm>
#include <cstring>

#include "db/csv_export.hpp"
#include "db/profiles.hpp"
#include "db/wall_clock.hpp"
#include "util/text.hpp"

namespace tallymere::db {
namespace {

// The first `n` bytes cut back to the last whole character, for the failure text.
std::string whole_characters(std::string_view s, std::size_t n) {
  s = s.substr(0, n);
  // With a limit of 10 and a three-byte character starting at byte 8, the cut leaves two of its
  // bytes. Dropping one byte is still invalid, dropping two leaves the 8 valid bytes before it.
  if (!s.empty() && !text::is_valid_utf8(s)) {
    std::size_t k = s.size();
    // At most three trailing bytes can belong to a character cut by the limit.
    for (std::size_t drop = 1; drop <= 3 && drop <= s.size(); ++drop) {
      if (text::is_valid_utf8(s.substr(0, k - drop))) {
        s = s.substr(0, k - drop);
        break;
      }
    }
  }
  // Text that is invalid for another reason than the cut leaves the loop unshortened, so it still
  // needs the lossy conversion.
  return text::lossy_utf8(s);
}

// Day 0: the first stored day of the whole table, whatever the filter, so that day numbers mean
// the same in every view. None when the table is empty or its first time is too short to name a
// day.
StoreResult<std::optional<LocalDate>> read_first_day(sqlite::Connection& conn, const SeriesFlavour& flavour,
                                                     const ChartStatements& sql) {
  // Owned copy, so that the statement can end with the block below while the text is still in use.
  std::string first_text;
  {
    auto st = conn.prepare(sql.first_day);
    if (!st) return std::unexpected(sql_error_text(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error_text(row.error()));
    // MIN over an empty table still yields one row, holding NULL, so the null test is the one that
    // detects an empty table.
    if (!*row || st->is_null(0)) return std::nullopt;
    auto min = sqlite::read_row<std::string>(*st);
    if (!min) return std::unexpected(sql_error_text(min.error()));
    first_text = std::get<0>(std::move(*min));
  }
  // A date such as "2024-05-01" takes ten bytes. A shorter text means no day 0, which is not a
  // failure, while ten bytes that do not parse are one.
  if (first_text.size() < 10) return std::nullopt;
  // Only the date part counts: "2024-05-01 23:10:00" is parsed as "2024-05-01 00:00:00", so a
  // damaged clock part in the first row does no harm here.
  auto anchor = parse_wall_time(first_text.substr(0, 10) + " 00:00:00");
  if (!anchor) {
    std::string text(flavour.bad_first_day_text);
    if (flavour.bad_first_day_with_value) text += whole_characters(first_text, 10);
    return std::unexpected(std::move(text));
  }
  return LocalDate{anchor->year, anchor->month, anchor->day};
}

// MAX behaves like MIN above: an empty table gives a NULL row, which becomes 0.
StoreResult<std::int64_t> read_last_id(sqlite::Connection& conn, const ChartStatements& sql) {
  auto st = conn.prepare(sql.last_id);
  if (!st) return std::unexpected(sql_error_text(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(sql_error_text(row.error()));
  if (!*row || st->is_null(0)) return 0;
  auto id = sqlite::read_row<std::int64_t>(*st);
  if (!id) return std::unexpected(sql_error_text(id.error()));
  return std::get<0>(*id);
}

// One converted sample, without its device id. The date stays numeric because only the point
// series needs it as text; the columns leave it out.
struct Point {
  std::int64_t captured_at_ms;
  LocalDate date;
  std::int32_t day_index;
  std::int64_t laps;
};

// Stored times and laps to points, for one command's run.
class PointMaker {
 public:
  // Day 0 is kept as a serial day count, so that a day number is a plain subtraction for each row.
  PointMaker(const SeriesFlavour& flavour, const LocalDate& first_day)
      : flavour_(flavour), first_day_(days_from_civil(first_day.year, first_day.month, first_day.day)) {}

  // The time is parsed without surrounding white space, but the failure text quotes it as stored,
  // so that the row can be found in the table.
  std::expected<Point, std::string> make(std::string_view stored, std::int64_t incremental) {
    auto wall = parse_wall_time(text::trim(stored));
    if (!wall) {
      std::string text(flavour_.bad_time_prefix);
      text += "(";
      text += stored;
      text += "): ";
      text += wall.error();
      return std::unexpected(std::move(text));
    }
    LocalInstant at;
    // The two policies differ in whether they can fail: `resolved` yields an instant for every
    // parsed time, `unique` may yield none, and that ends the conversion with a failure.
    if (flavour_.resolve_clock_changes) {
      at = clock_.resolved(*wall);
    } else {
      auto u = clock_.unique(*wall);
      if (!u) return std::unexpected(std::string(flavour_.no_instant_prefix) + std::string(stored));
      at = *u;
    }
    // Calendar days are subtracted, not seconds, so a day of 23 or 25 hours still counts as one.
    // With day 0 on 2024-02-28, a sample of 2024-03-01 gets 2, as that February has 29 days.
    std::int64_t days = days_from_civil(at.date.year, at.date.month, at.date.day) - first_day_;
    // A date before day 0 is shown on day 0. The optional cap then gathers all later days on its
    // last one.
    days = std::max<std::int64_t>(days, 0);
    if (flavour_.max_day_index) days = std::min<std::int64_t>(days, *flavour_.max_day_index);
    // Instants are whole seconds, so the milliseconds end in 000. With clamping on, a stored -3
    // becomes 0 laps; otherwise it passes unchanged.
    return Point{at.epoch_s * 1000, at.date, static_cast<std::int32_t>(days),
                 flavour_.clamp_laps ? std::max<std::int64_t>(incremental, 0) : incremental};
  }

 private:
  // Held by reference: the flavour must outlive this object.
  const SeriesFlavour& flavour_;
  std::int64_t first_day_;
  LocalClock clock_;
};

// The ids are bound through `bind_text_ref`, so `ids` has to live as long as the returned
// statement. Both queries declare it before the statement for that reason.
StoreResult<sqlite::Statement> prepare_rows(sqlite::Connection& conn, const ChartStatements& sql, const IdFilter& ids,
                                            std::optional<std::int64_t> after_id) {
  auto st = conn.prepare(after_id ? sql.rows_after : sql.rows);
  if (!st) return std::unexpected(sql_error_text(st.error()));
  // SQLite numbers plain placeholders from 1 in text order, and `rows_after` has the sample id
  // first. With an after id and two device ids, the id takes 1 and the devices 2 and 3; without it
  // the devices take 1 and 2.
  int first_id_param = 1;
  if (after_id) {
    if (auto b = st->bind_i64(1, *after_id); !b) return std::unexpected(sql_error_text(b.error()));
    first_id_param = 2;
  }
  for (std::size_t i = 0; i < ids.params.size(); ++i)
    if (auto b = st->bind_text_ref(first_id_param + static_cast<int>(i), ids.params[i]); !b)
      return std::unexpected(sql_error_text(b.error()));
  return std::move(*st);
}

// Every row of `st` handed to `sink(id, point)` in order. Once a row fails to convert, the rest
// are still read, only not converted: a database fault anywhere wins over a bad time text.
template <class Sink>
StoreResult<void> convert_rows(sqlite::Statement& st, PointMaker& maker, Sink&& sink) {
  // Keeps the first conversion fault only. Points sunk before it remain with the caller, which
  // must discard them when this function fails.
  std::optional<std::string> fault;
  // The types follow the select list in chart_statements: device id, laps, time, sample id. A
  // change of that list has to be made here and in sorted_columns too.
  auto read = sqlite::for_each_row<std::string_view, std::int64_t, std::string_view, std::int64_t>(
      st, [&](std::string_view id, std::int64_t incremental, std::string_view at, std::int64_t) {
        if (fault) return;
        auto p = maker.make(at, incremental);
        // The sink receives the id as a view of the current row and must copy it to keep it.
        if (!p) fault = std::move(p.error());
        else sink(id, *p);
      });
  if (!read) return std::unexpected(sql_error_text(read.error()));
  if (fault) return std::unexpected(std::move(*fault));
  return {};
}

// Rows copied out of the statement, their texts in one buffer.
struct RawRows {
  // Offsets instead of views: the buffer may move when it grows, which would leave earlier views
  // dangling.
  struct Row {
    std::size_t id_at, id_len, time_at, time_len;
    std::int64_t incremental, sample_id;
  };
  std::string texts;
  std::vector<Row> rows;
  std::string_view id(const Row& r) const { return std::string_view(texts).substr(r.id_at, r.id_len); }
  std::string_view time(const Row& r) const { return std::string_view(texts).substr(r.time_at, r.time_len); }
};

// The columns of the rows of `st`, which come grouped by device in id order.
StoreResult<std::vector<ChartColumnSeries>> grouped_columns(sqlite::Statement& st, PointMaker& maker) {
  std::vector<ChartColumnSeries> out;
  auto done = convert_rows(st, maker, [&](std::string_view id, const Point& p) {
    // Only the last series is compared, so a device's rows must be adjacent; scattered rows would
    // open several series for one device. The name stays empty here and is filled in by
    // query_chart_columns.
    if (out.empty() || out.back().device_id != id) out.push_back({std::string(id), {}, {}, {}, {}});
    ChartColumnSeries& s = out.back();
    // The three columns grow together: index i means the same point in each, and packing relies on
    // their equal lengths.
    s.captured_at_ms.push_back(p.captured_at_ms);
    s.day_index.push_back(p.day_index);
    s.laps.push_back(p.laps);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The columns of rows that come in id order: read them all, then convert them in the order of
// the full read, so that a device's new points come as a full load would give them.
StoreResult<std::vector<ChartColumnSeries>> sorted_columns(sqlite::Statement& st, PointMaker& maker) {
  RawRows raw;
  auto read = sqlite::for_each_row<std::string_view, std::int64_t, std::string_view, std::int64_t>(
      st, [&](std::string_view id, std::int64_t inc, std::string_view at, std::int64_t sample_id) {
        // The offsets must be taken before the appends. With 30 bytes in the buffer, an id of 4
        // bytes and a time of 19, the id starts at 30, the time at 34 and the next row at 53.
        raw.rows.push_back({raw.texts.size(), id.size(), raw.texts.size() + id.size(), at.size(), inc, sample_id});
        raw.texts.append(id);
        raw.texts.append(at);
      });
  if (!read) return std::unexpected(sql_error_text(read.error()));
  // The keys repeat the ORDER BY of the full read and have to change with it. The sample id comes
  // last and settles every remaining tie, so it does not matter that std::sort is not stable.
  std::sort(raw.rows.begin(), raw.rows.end(), [&](const RawRows::Row& a, const RawRows::Row& b) {
    // Byte order of both texts, as SQLite's BINARY collation and the index compare them.
    if (int c = raw.id(a).compare(raw.id(b)); c != 0) return c < 0;
    if (int c = raw.time(a).compare(raw.time(b)); c != 0) return c < 0;
    // At one time of one device, 2 laps with sample id 9 come before 5 laps with sample id 7.
    if (a.incremental != b.incremental) return a.incremental < b.incremental;
    return a.sample_id < b.sample_id;
  });
  std::vector<ChartColumnSeries> out;
  for (const RawRows::Row& r : raw.rows) {
    auto p = maker.make(raw.time(r), r.incremental);
    // Returning at once is fine here: all rows have been read, so a database fault would already
    // have been reported.
    if (!p) return std::unexpected(std::move(p.error()));
    std::string_view id = raw.id(r);
    if (out.empty() || out.back().device_id != id) out.push_back({std::string(id), {}, {}, {}, {}});
    ChartColumnSeries& s = out.back();
    s.captured_at_ms.push_back(p->captured_at_ms);
    s.day_index.push_back(p->day_index);
    s.laps.push_back(p->laps);
  }
  return out;
}

}  // namespace

// Positional values in the field order of SeriesFlavour: the unreadable first day is added to its
// failure text, clock changes are resolved, laps below 0 become 0, and day numbers have no cap.
const SeriesFlavour kLiveSeries{
    "velmori_device_samples",
    "实盘库起始日解析失败：",
    true,
    kLiveProfilesTable,
    "实盘时间解析失败 ",
    "实盘记录时间本地化失败：",
    true,
    true,
    std::nullopt,
};

// The JSON library finds these overloads by argument type whenever a value is put into a JSON
// array, so the nested conversions below need no explicit call.
void to_json(nlohmann::ordered_json& j, const ChartPoint& p) {
  // Built in place, in key order: the reply can hold a million points.
  nlohmann::ordered_json::object_t obj;
  obj.reserve(4);
  // Appending does not look for an equal key, so each key may be given only once.
  obj.emplace_back("capturedAtMs", p.captured_at_ms);
  obj.emplace_back("dateKey", p.date_key);
  obj.emplace_back("dayIndex", p.day_index);
  obj.emplace_back("laps", p.laps);
  j = std::move(obj);
}

void to_json(nlohmann::ordered_json& j, const ChartSeries& s) {
  nlohmann::ordered_json::array_t samples;
  samples.reserve(s.samples.size());
  for (const ChartPoint& p : s.samples) samples.emplace_back(p);
  nlohmann::ordered_json::object_t obj;
  obj.reserve(3);
  obj.emplace_back("deviceId", s.device_id);
  obj.emplace_back("name", s.name);
  obj.emplace_back("samples", std::move(samples));
  j = std::move(obj);
}

void to_json(nlohmann::ordered_json& j, const ChartColumnSeries& s) {
  nlohmann::ordered_json::object_t obj;
  obj.reserve(5);
  obj.emplace_back("deviceId", s.device_id);
  obj.emplace_back("name", s.name);
  obj.emplace_back("capturedAtMs", s.captured_at_ms);
  obj.emplace_back("dayIndex", s.day_index);
  obj.emplace_back("laps", s.laps);
  j = std::move(obj);
}

void to_json(nlohmann::ordered_json& j, const ChartColumns& c) {
  nlohmann::ordered_json::array_t series;
  series.reserve(c.series.size());
  for (const ChartColumnSeries& s : c.series) series.emplace_back(s);
  nlohmann::ordered_json::object_t obj;
  obj.reserve(3);
  obj.emplace_back("lastId", c.last_id);
  // The explicit JSON type gives both branches a common type; without a day 0 the value is null.
  obj.emplace_back("firstDateKey", c.first_date_key ? nlohmann::ordered_json(*c.first_date_key) : nullptr);
  obj.emplace_back("series", std::move(series));
  j = std::move(obj);
}

PackedChartColumns pack_chart_columns(const ChartColumns& c) {
  // The total is needed before any byte is written, since it fixes where the second and third
  // blocks start.
  std::size_t total = 0;
  for (const ChartColumnSeries& s : c.series) total += s.laps.size();
  nlohmann::ordered_json::array_t series;
  series.reserve(c.series.size());
  for (const ChartColumnSeries& s : c.series) {
    nlohmann::ordered_json::object_t one;
    one.reserve(3);
    one.emplace_back("deviceId", s.device_id);
    one.emplace_back("name", s.name);
    // The counts let the reader cut the blocks: a series starts at the sum of the counts before
    // it.
    one.emplace_back("points", s.laps.size());
    series.emplace_back(std::move(one));
  }
  nlohmann::ordered_json::object_t head;
  head.reserve(4);
  head.emplace_back("lastId", c.last_id);
  head.emplace_back("firstDateKey", c.first_date_key ? nlohmann::ordered_json(*c.first_date_key) : nullptr);
  head.emplace_back("points", total);
  head.emplace_back("series", std::move(series));

  PackedChartColumns out{std::move(head), std::string(total * (2 * sizeof(double) + sizeof(std::int32_t)), '\0')};
  // For 3 points the buffer has 60 bytes: times from 0, laps from 24, days from 48. With the
  // doubles first, no padding is needed between blocks.
  char* times = out.bytes.data();
  char* laps = times + total * sizeof(double);
  char* days = laps + total * sizeof(double);
  // The type of the value sets how many bytes are written and how far the cursor moves, so passing
  // a day number as a wider type would overrun its block.
  auto put = [](char*& at, auto v) {
    std::memcpy(at, &v, sizeof v);
    at += sizeof v;
  };
  // The page holds times and laps as doubles: both are integers far below 2^53.
  for (const ChartColumnSeries& s : c.series) {
    for (std::size_t i = 0; i < s.laps.size(); ++i) {
      // The cursors run on across series: with 2 points in the first and 1 in the second, each
      // block holds first, first, second.
      put(times, static_cast<double>(s.captured_at_ms[i]));
      put(laps, static_cast<double>(s.laps[i]));
      put(days, s.day_index[i]);
    }
  }
  return out;
}

ChartStatements chart_statements(const SeriesFlavour& flavour,
                                 const std::optional<std::vector<std::string>>& device_ids) {
  // A table name cannot be a bound parameter, so it is joined into the text; the device ids appear
  // only as placeholders.
  const std::string table(flavour.samples_table);
  const IdFilter ids = build_device_id_filter(device_ids);
  const std::string select = "SELECT s.device_id, s.incremental, s.recorded_at, s.sample_id FROM " + table + " s";
  ChartStatements sql;
  sql.first_day = "SELECT MIN(recorded_at) FROM " + table;
  // A bare MAX, which SQLite reads off the end of the b-tree (inside COALESCE it would scan).
  sql.last_id = "SELECT MAX(sample_id) FROM " + table;
  // By device and time; ties of a device's time in the index's own order, so the read needs no sort.
  sql.rows = select + (ids.clause.empty() ? "" : " WHERE 1=1" + ids.clause) +
             " ORDER BY s.device_id ASC, s.recorded_at ASC, s.incremental ASC, s.sample_id ASC";
  // By the rowid range alone: through the index on device and time the planner would walk every
  // stored row of the chosen devices. The rows come in id order.
  sql.rows_after = select + " NOT INDEXED WHERE s.sample_id > ?" + ids.clause;
  return sql;
}

std::vector<ChartSeries> build_chart_series(PointsByDevice points, const NameMap& names) {
  std::vector<ChartSeries> out;
  out.reserve(points.size());
  while (!points.empty()) {
    // A key inside a map is const. Taking the node out allows the id and its points to be moved
    // instead of copied, and starting from the front keeps the id order.
    auto node = points.extract(points.begin());
    auto name = names.find(node.key());
    // The shown name must be settled before the next line moves the key away.
    std::string shown = name != names.end() ? name->second : node.key();
    out.push_back({std::move(node.key()), std::move(shown), std::move(node.mapped())});
  }
  return out;
}

StoreResult<std::vector<ChartSeries>> query_chart_series(sqlite::Connection& conn, const SeriesFlavour& flavour,
                                                         const std::optional<std::vector<std::string>>& device_ids) {
  const ChartStatements sql = chart_statements(flavour, device_ids);
  auto first_day = read_first_day(conn, flavour, sql);
  if (!first_day) return std::unexpected(std::move(first_day.error()));
  // No day 0 gives an empty list and counts as success.
  if (!*first_day) return std::vector<ChartSeries>{};

  auto names = load_profile_names(conn, flavour.profiles_table);
  if (!names) return std::unexpected(std::move(names.error()));

  // The statements carry only the filter's clause. Building it again from the same list gives the
  // matching values to bind.
  const IdFilter ids = build_device_id_filter(device_ids);
  auto st = prepare_rows(conn, sql, ids, std::nullopt);
  if (!st) return std::unexpected(std::move(st.error()));

  PointMaker maker(flavour, **first_day);
  // Month 0 matches no real date, so the first point always builds the text. After that it is
  // rebuilt only when the date changes, not for each of a day's samples.
  LocalDate key_date{0, 0, 0};
  std::string key_text;
  PointsByDevice points;
  PointsByDevice::iterator current = points.end();
  auto done = convert_rows(*st, maker, [&](std::string_view id, const Point& p) {
    if (p.date.year != key_date.year || p.date.month != key_date.month || p.date.day != key_date.day) {
      key_date = p.date;
      key_text = date_key(p.date);
    }
    // Rows arrive in byte order of the id, as the map sorts, so a new device belongs at the end
    // and the hint saves the search. The iterator stays valid, as map insertions do not move
    // entries.
    if (current == points.end() || current->first != id) current = points.try_emplace(points.end(), std::string(id));
    current->second.push_back(ChartPoint{p.captured_at_ms, key_text, p.day_index, p.laps});
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return build_chart_series(std::move(points), *names);
}

StoreResult<ChartColumns> query_chart_columns(sqlite::Connection& conn, const SeriesFlavour& flavour,
                                              const std::optional<std::vector<std::string>>& device_ids,
                                              std::optional<std::int64_t> after_id) {
  const ChartStatements sql = chart_statements(flavour, device_ids);
  ChartColumns out;
  // Read before the rows: in the opposite order, a sample stored in between through another
  // connection could be covered by this id without having been returned, and the next read would
  // skip it.
  auto last_id = read_last_id(conn, sql);
  if (!last_id) return std::unexpected(std::move(last_id.error()));
  out.last_id = *last_id;
  auto first_day = read_first_day(conn, flavour, sql);
  if (!first_day) return std::unexpected(std::move(first_day.error()));
  // The last id is already set, so a caller can continue from it even when there is no day 0.
  if (!*first_day) return out;
  out.first_date_key = date_key(**first_day);

  auto names = load_profile_names(conn, flavour.profiles_table);
  if (!names) return std::unexpected(std::move(names.error()));

  const IdFilter ids = build_device_id_filter(device_ids);
  auto st = prepare_rows(conn, sql, ids, after_id);
  if (!st) return std::unexpected(std::move(st.error()));
  PointMaker maker(flavour, **first_day);
  // The statement for rows after an id has no ORDER BY, so its rows may alternate between devices
  // and need the sorting reader. The full read comes grouped and can be converted row by row.
  auto series = after_id ? sorted_columns(*st, maker) : grouped_columns(*st, maker);
  if (!series) return std::unexpected(std::move(series.error()));
  for (ChartColumnSeries& s : *series) {
    auto name = names->find(s.device_id);
    s.name = name != names->end() ? name->second : s.device_id;
  }
  out.series = std::move(*series);
  return out;
}

StoreResult<std::vector<ChartSeries>> get_live_chart_series(DbState& db,
                                                            const std::optional<std::vector<std::string>>& device_ids) {
  // The guard lives until the return, so every statement of the query runs under one hold of the
  // lock.
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return query_chart_series(**guard, kLiveSeries, device_ids);
}

StoreResult<ChartColumns> get_live_chart_columns(DbState& db, const std::optional<std::vector<std::string>>& device_ids,
                                                 std::optional<std::int64_t> after_id) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return query_chart_columns(**guard, kLiveSeries, device_ids, after_id);
}

}  // namespace tallymere::db
