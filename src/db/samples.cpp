/*
 * Decodes device samples from JSON, appends them to the live database and clears stored data.
 * append_device_samples checks the time of every row first, then inserts the batch in one
 * transaction, so a bad row or a failed insert leaves none of it stored. Counts and speeds are
 * clamped as they are bound, not when they are decoded. The two clearing functions work on whole
 * tables.
 */
#include "db/samples.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "db/wall_clock.hpp"
#include "util/record_read.hpp"

namespace tallymere::db {
namespace {

using json_read::FieldOf;
using json_read::json;
using json_read::Presence;
using R = DeviceSampleRow;

// Both the member and its reader are template arguments, so each instantiation is a plain function
// that fits the field table.
template <auto Member, auto Read>
json_read::Result<void> into(R& row, const json& v) {
  auto r = Read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  row.*Member = std::move(*r);
  return {};
}

constexpr std::array<FieldOf<R>, 6> kSampleFields{{
    {"deviceId", Presence::Required, &into<&R::device_id, json_read::read_string>},
    {"incremental", Presence::Required, &into<&R::incremental, json_read::read_i64>},
    {"todayCount", Presence::Required, &into<&R::today_count, json_read::read_i64>},
    {"synced", Presence::Required, &into<&R::synced, json_read::read_bool>},
    {"speed", Presence::Required, &into<&R::speed, json_read::read_f64>},
    {"recordedAt", Presence::Required, &into<&R::recorded_at, json_read::read_string>},
}};

// The placeholders are filled by position in insert_rows, so a change of the column order here
// must be made there too.
constexpr std::string_view kInsertSample =
    "INSERT INTO velmori_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

StoreResult<void> fail(const sqlite::Error& e) { return std::unexpected(sql_error_text(e)); }

// Exactly "yyyy-MM-dd HH:mm:ss", zero-padded, naming a real date and time.
bool is_sample_time(std::string_view t) {
  // A 'd' stands for a digit and other characters for themselves. "2024-1-05 08:00:00" has 18
  // characters instead of 19 and fails at once.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (t.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
  }
  // The shape says nothing about ranges: "2024-02-30 08:00:00" passes the loop, and the parser has
  // to refuse it.
  return parse_wall_time(t).has_value();
}

// Inserts every row inside the open transaction; the first error ends it.
sqlite::Result<void> insert_rows(sqlite::Connection& conn, std::span<const DeviceSampleRow> rows) {
  auto st = conn.prepare(kInsertSample);
  if (!st) return std::unexpected(st.error());
  for (const DeviceSampleRow& row : rows) {
    // The row outlives the step, so the texts need no copy.
    if (auto r = sqlite::bind_all(*st, sqlite::TextRef{row.device_id}, stored_count(row.incremental),
                                  stored_count(row.today_count), row.synced, stored_speed(row.speed),
                                  sqlite::TextRef{row.recorded_at});
        !r)
      return r;
    if (auto r = st->run(); !r) return r;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
    // this the second row would fail.
    st->reset();
  }
  return {};
}

}  // namespace

json_read::Result<std::vector<DeviceSampleRow>> read_device_sample_rows(const json& samples) {
  std::vector<DeviceSampleRow> rows;
  if (auto r = json_read::read_record_list(samples, "DeviceSampleRow", kSampleFields, rows); !r)
    return std::unexpected(std::move(r.error()));
  return rows;
}

// Negative counts are stored as 0: -5 becomes 0, and 12 stays 12.
std::int64_t stored_count(std::int64_t v) { return v > 0 ? v : 0; }

// NaN, infinities and negative speeds become 0.0. SQLite would store a NaN as NULL.
double stored_speed(double v) { return std::isfinite(v) && v > 0.0 ? v : 0.0; }

StoreResult<void> append_device_samples(DbState& db, std::span<const DeviceSampleRow> rows) {
  // An empty batch succeeds without taking the lock.
  if (rows.empty()) return {};
  // A stored time the chart cannot read would fail every chart call until the data are cleared.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!is_sample_time(rows[i].recorded_at))
      return std::unexpected(
          fmt::format("第 {} 条样本的记录时间无效（应为 yyyy-MM-dd HH:mm:ss）：{}", i + 1, rows[i].recorded_at));
  // The lock is taken after the time checks, so a refused batch neither waits for the database nor
  // opens a transaction.
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  sqlite::Connection& conn = **guard;
  auto tx = conn.begin();
  if (!tx) return fail(tx.error());
  if (auto r = insert_rows(conn, rows); !r) {
    tx->rollback();
    return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

StoreResult<std::uint32_t> clear_all_devices(DbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  sqlite::Connection& conn = **guard;
  if (auto r = conn.exec("DELETE FROM velmori_device_samples"); !r) return std::unexpected(sql_error_text(r.error()));
  // Must be read before the next DELETE, which replaces the count: with 40 samples and 2 hidden
  // devices the result is 40. It counts sample rows, not devices.
  auto deleted = conn.changes();
  if (auto r = conn.exec("DELETE FROM velmori_device_list_hidden"); !r)
    return std::unexpected(sql_error_text(r.error()));
  return static_cast<std::uint32_t>(deleted);
}

// The inner block releases the live lock before the demo lock is taken, so the two are not held
// together here. If the live reset fails, the demo tables are left alone; if the demo reset fails,
// the live reset has already been done.
StoreResult<void> factory_reset_application(DbState& db, DemoDbState& demo) {
  {
    auto guard = db.conn.lock();
    if (!guard) return std::unexpected(guard.error());
    if (auto r = reset_live_tables(**guard); !r) return fail(r.error());
  }
  auto guard = demo.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  if (auto r = reset_demo_tables(**guard); !r) return fail(r.error());
  return {};
}

}  // namespace tallymere::db
