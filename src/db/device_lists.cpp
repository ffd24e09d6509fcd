/*
 * Lists the devices for display: the newest sample of each one, the hidden ids, and the devices
 * that have samples. The functions that take a DbState lock it and pass the connection to
 * query_rows, directly or through the two query functions, which expect the lock to be held
 * already. Hiding and unhiding go through run_with_id and change just the hidden table, so the
 * samples stay and an unhidden device returns to the table. The to_json overloads give the results
 * their JSON keys.
 */
#include "db/device_lists.hpp"

#include <cmath>

#include "platform/local_time.hpp"
#include "util/text.hpp"

namespace tallymere::db {
namespace {

// The newest sample is the one with the highest sample_id, not the latest recorded_at: if a device
// has sample 7 from 10:00 and sample 9 from 09:00, sample 9 is shown. The LEFT JOIN keeps devices
// without a profile, whose id then serves as the name.
constexpr std::string_view kTableRowsSql =
    "SELECT s.device_id, COALESCE(p.name, s.device_id), s.incremental, s.today_count, s.recorded_at, s.synced, "
    "s.speed FROM velmori_device_samples s LEFT JOIN velmori_device_profiles p ON p.device_id = s.device_id "
    "WHERE s.sample_id IN (SELECT MAX(sample_id) FROM velmori_device_samples GROUP BY device_id) "
    "AND s.device_id NOT IN (SELECT device_id FROM velmori_device_list_hidden) ORDER BY s.device_id ASC";

// DISTINCT folds a device's many samples into one row. ORDER BY 2 sorts by the second column, the
// name or its substitute, and the id settles equal names. Hidden devices are listed here too.
constexpr std::string_view kSampleDevicesSql =
    "SELECT DISTINCT s.device_id, COALESCE(p.name, s.device_id) FROM velmori_device_samples s "
    "LEFT JOIN velmori_device_profiles p ON p.device_id = s.device_id ORDER BY 2 ASC, s.device_id ASC";

constexpr const char* kEmptyIdText = "device id is empty";

StoreResult<void> fail(const sqlite::Error& e) { return std::unexpected(sql_error_text(e)); }

// Runs `sql` and makes each row, read as T..., into an Out; no partial list on a fault.
template <class Out, class... T, class Make>
StoreResult<std::vector<Out>> query_rows(sqlite::Connection& conn, std::string_view sql, Make make) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(sql_error_text(st.error()));
  std::vector<Out> out;
  // T... must name the column types in SELECT order, because make receives the values by position.
  auto r = sqlite::for_each_row<T...>(*st, [&](T... values) { out.push_back(make(std::move(values)...)); });
  if (!r) return std::unexpected(sql_error_text(r.error()));
  return out;
}

// Runs one statement with the trimmed id, and the time stamp when the statement has a ?2.
StoreResult<void> run_with_id(DbState& db, std::string_view device_id, std::string_view sql, bool with_time) {
  // The id is checked before the lock is taken, so an empty one is refused without touching the
  // database.
  std::string_view id = text::trim(device_id);
  if (id.empty()) return std::unexpected(std::string(kEmptyIdText));
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  auto st = (*guard)->prepare(sql);
  if (!st) return fail(st.error());
  // The number of values bound has to match the statement's placeholders, so with_time must be
  // true exactly when the SQL has a ?2.
  auto bound = with_time ? sqlite::bind_all(*st, id, platform::local_now_string()) : sqlite::bind_all(*st, id);
  if (!bound) return fail(bound.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DeviceTableRow& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["incremental"] = r.incremental;
  j["todayCount"] = r.today_count;
  j["updatedAt"] = r.updated_at;
  j["synced"] = r.synced;
  // JSON has no number for NaN or infinity, so null is stored in the tree itself.
  j["speed"] = std::isfinite(r.speed) ? nlohmann::ordered_json(r.speed) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const DemoDeviceTableRow& r) {
  // This call must come first: it replaces j with a new object, and an rssi written earlier would
  // be lost.
  to_json(j, r.row);
  j["rssi"] = r.rssi ? nlohmann::ordered_json(*r.rssi) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const SampleDevice& d) {
  j = nlohmann::ordered_json::object();
  j["deviceId"] = d.device_id;
  j["name"] = d.name;
}

// The query must yield seven columns in the order of these types. Swapping the two counts, or the
// id and the name, would still compile and run but fill the wrong members.
StoreResult<std::vector<DeviceTableRow>> query_device_table_rows(sqlite::Connection& conn, std::string_view sql) {
  return query_rows<DeviceTableRow, std::string, std::string, std::int64_t, std::int64_t, std::string, bool, double>(
      conn, sql,
      [](std::string id, std::string name, std::int64_t inc, std::int64_t today, std::string at, bool synced,
         double speed) {
        return DeviceTableRow{std::move(id), std::move(name), inc, today, std::move(at), synced, speed};
      });
}

StoreResult<std::vector<SampleDevice>> query_sample_devices(sqlite::Connection& conn, std::string_view sql) {
  return query_rows<SampleDevice, std::string, std::string>(conn, sql, [](std::string id, std::string name) {
    return SampleDevice{std::move(id), std::move(name)};
  });
}

StoreResult<std::vector<DeviceTableRow>> get_device_table_rows(DbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  // The guard lives until the list is complete, and the rows own their strings, so the result can
  // be used after the lock is released.
  return query_device_table_rows(**guard, kTableRowsSql);
}

StoreResult<std::vector<std::string>> list_hidden_device_ids(DbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return query_rows<std::string, std::string>(**guard,
                                              "SELECT device_id FROM velmori_device_list_hidden ORDER BY device_id ASC",
                                              [](std::string id) { return id; });
}

StoreResult<void> hide_device_from_list(DbState& db, std::string_view device_id) {
  return run_with_id(db, device_id,
                     "INSERT OR IGNORE INTO velmori_device_list_hidden (device_id, hidden_at) VALUES (?1, ?2)", true);
}

StoreResult<void> unhide_device_from_list(DbState& db, std::string_view device_id) {
  // A DELETE that matches no row is not an error, so unhiding a device that is not hidden
  // succeeds.
  return run_with_id(db, device_id, "DELETE FROM velmori_device_list_hidden WHERE device_id = ?1", false);
}

StoreResult<std::vector<SampleDevice>> list_sample_devices(DbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return query_sample_devices(**guard, kSampleDevicesSql);
}

}  // namespace tallymere::db
