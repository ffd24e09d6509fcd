#include "db/chart_series.hpp"

#include <algorithm>

#include "db/csv_export.hpp"
#include "db/profiles.hpp"
#include "db/wall_clock.hpp"
#include "util/text.hpp"

namespace tallymere::db {
namespace {

// The first `n` bytes cut back to the last whole character, for the failure text.
std::string whole_characters(std::string_view s, std::size_t n) {
  s = s.substr(0, n);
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
  return text::lossy_utf8(s);
}

// The rows as read, their texts in one buffer so that a million rows cost no million allocations.
struct RawRows {
  struct Row {
    std::size_t id_at, id_len, time_at, time_len;
    std::int64_t incremental;
  };
  std::string texts;
  std::vector<Row> rows;
  std::string_view id(const Row& r) const { return std::string_view(texts).substr(r.id_at, r.id_len); }
  std::string_view time(const Row& r) const { return std::string_view(texts).substr(r.time_at, r.time_len); }
};

}  // namespace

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

void to_json(nlohmann::ordered_json& j, const ChartPoint& p) {
  // Built in place, in key order: the reply can hold a million points.
  nlohmann::ordered_json::object_t obj;
  obj.reserve(4);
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

std::vector<ChartSeries> build_chart_series(PointsByDevice points, const NameMap& names) {
  std::vector<ChartSeries> out;
  out.reserve(points.size());
  while (!points.empty()) {
    auto node = points.extract(points.begin());
    auto name = names.find(node.key());
    std::string shown = name != names.end() ? name->second : node.key();
    out.push_back({std::move(node.key()), std::move(shown), std::move(node.mapped())});
  }
  return out;
}

StoreResult<std::vector<ChartSeries>> query_chart_series(sqlite::Connection& conn, const SeriesFlavour& flavour,
                                                         const std::optional<std::vector<std::string>>& device_ids) {
  // The first day of the whole table, whatever the filter: day numbers mean the same in every view.
  std::string first_text;
  {
    auto st = conn.prepare("SELECT MIN(recorded_at) FROM " + std::string(flavour.samples_table));
    if (!st) return std::unexpected(sql_error_text(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error_text(row.error()));
    if (!*row || st->is_null(0)) return std::vector<ChartSeries>{};
    auto min = sqlite::read_row<std::string>(*st);
    if (!min) return std::unexpected(sql_error_text(min.error()));
    first_text = std::get<0>(std::move(*min));
  }
  if (first_text.size() < 10) return std::vector<ChartSeries>{};
  auto anchor = parse_wall_time(first_text.substr(0, 10) + " 00:00:00");
  if (!anchor) {
    std::string text(flavour.bad_first_day_text);
    if (flavour.bad_first_day_with_value) text += whole_characters(first_text, 10);
    return std::unexpected(std::move(text));
  }
  const std::int64_t first_day = days_from_civil(anchor->year, anchor->month, anchor->day);

  auto names = load_profile_names(conn, flavour.profiles_table);
  if (!names) return std::unexpected(std::move(names.error()));

  IdFilter ids = build_device_id_filter(device_ids);
  std::string sql = "SELECT s.device_id, s.incremental, s.recorded_at FROM " + std::string(flavour.samples_table) +
                    " s";
  if (!ids.clause.empty()) sql += " WHERE 1=1" + ids.clause;
  sql += " ORDER BY s.device_id ASC, s.recorded_at ASC";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(sql_error_text(st.error()));
  if (auto b = sqlite::bind_text_list(*st, ids.params); !b) return std::unexpected(sql_error_text(b.error()));

  // Every row is read before any is converted: a database fault wins over a bad time text.
  RawRows raw;
  auto read = sqlite::for_each_row<std::string_view, std::int64_t, std::string_view>(
      *st, [&](std::string_view id, std::int64_t inc, std::string_view at) {
        raw.rows.push_back({raw.texts.size(), id.size(), raw.texts.size() + id.size(), at.size(), inc});
        raw.texts.append(id);
        raw.texts.append(at);
      });
  if (!read) return std::unexpected(sql_error_text(read.error()));

  LocalClock clock;
  LocalDate key_date{0, 0, 0};
  std::string key_text;
  PointsByDevice points;
  PointsByDevice::iterator current = points.end();
  for (const RawRows::Row& r : raw.rows) {
    std::string_view stored = raw.time(r);
    auto wall = parse_wall_time(text::trim(stored));
    if (!wall) {
      std::string text(flavour.bad_time_prefix);
      text += "(";
      text += stored;
      text += "): ";
      text += wall.error();
      return std::unexpected(std::move(text));
    }
    LocalInstant at;
    if (flavour.resolve_clock_changes) {
      at = clock.resolved(*wall);
    } else {
      auto u = clock.unique(*wall);
      if (!u) return std::unexpected(std::string(flavour.no_instant_prefix) + std::string(stored));
      at = *u;
    }
    std::int64_t days = days_from_civil(at.date.year, at.date.month, at.date.day) - first_day;
    days = std::max<std::int64_t>(days, 0);
    if (flavour.max_day_index) days = std::min<std::int64_t>(days, *flavour.max_day_index);

    if (at.date.year != key_date.year || at.date.month != key_date.month || at.date.day != key_date.day) {
      key_date = at.date;
      key_text = date_key(at.date);
    }
    ChartPoint p{at.epoch_s * 1000, key_text, static_cast<std::int32_t>(days),
                 flavour.clamp_laps ? std::max<std::int64_t>(r.incremental, 0) : r.incremental};
    std::string_view id = raw.id(r);
    if (current == points.end() || current->first != id)
      current = points.try_emplace(points.end(), std::string(id));
    current->second.push_back(std::move(p));
  }
  return build_chart_series(std::move(points), *names);
}

StoreResult<std::vector<ChartSeries>> get_live_chart_series(DbState& db,
                                                            const std::optional<std::vector<std::string>>& device_ids) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return query_chart_series(**guard, kLiveSeries, device_ids);
}

}  // namespace tallymere::db
