#include "db/device_lists.hpp"

#include <cmath>

#include "util/text.hpp"

namespace tallymere::db {
namespace {

constexpr std::string_view kTableRowsSql =
    "SELECT s.device_id, COALESCE(p.name, s.device_id), s.incremental, s.today_count, s.recorded_at, s.synced, "
    "s.speed FROM velmori_device_samples s LEFT JOIN velmori_device_profiles p ON p.device_id = s.device_id "
    "WHERE s.sample_id IN (SELECT MAX(sample_id) FROM velmori_device_samples GROUP BY device_id) "
    "AND s.device_id NOT IN (SELECT device_id FROM velmori_device_list_hidden) ORDER BY s.device_id ASC";

constexpr std::string_view kSampleDevicesSql =
    "SELECT DISTINCT s.device_id, COALESCE(p.name, s.device_id) FROM velmori_device_samples s "
    "LEFT JOIN velmori_device_profiles p ON p.device_id = s.device_id ORDER BY 2 ASC, s.device_id ASC";

constexpr const char* kEmptyIdText = "device id is empty";

StoreResult<void> fail(const sqlite::Error& e) { return std::unexpected(sql_error_text(e)); }

// Runs `sql` and reads each row with `read`; no partial list on a fault.
template <class T, class Read>
StoreResult<std::vector<T>> query_rows(sqlite::Connection& conn, std::string_view sql, Read read) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(sql_error_text(st.error()));
  std::vector<T> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error_text(row.error()));
    if (!*row) return out;
    auto value = read(*st);
    if (!value) return std::unexpected(sql_error_text(value.error()));
    out.push_back(std::move(*value));
  }
}

// Runs one statement with the trimmed id and the time stamp, if the statement has a ?2.
StoreResult<void> run_with_id(DbState& db, std::string_view device_id, std::string_view sql, bool with_time) {
  std::string_view id = text::trim(device_id);
  if (id.empty()) return std::unexpected(std::string(kEmptyIdText));
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  auto st = (*guard)->prepare(sql);
  if (!st) return fail(st.error());
  if (auto r = st->bind_text(1, id); !r) return fail(r.error());
  if (with_time) {
    if (auto r = st->bind_text(2, local_now_string()); !r) return fail(r.error());
  }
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
  j["speed"] = std::isfinite(r.speed) ? nlohmann::ordered_json(r.speed) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const DemoDeviceTableRow& r) {
  to_json(j, r.row);
  j["rssi"] = r.rssi ? nlohmann::ordered_json(*r.rssi) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const SampleDevice& d) {
  j = nlohmann::ordered_json::object();
  j["deviceId"] = d.device_id;
  j["name"] = d.name;
}

StoreResult<std::vector<DeviceTableRow>> query_device_table_rows(sqlite::Connection& conn, std::string_view sql) {
  return query_rows<DeviceTableRow>(conn, sql, [](const sqlite::Statement& st) -> sqlite::Result<DeviceTableRow> {
    DeviceTableRow r;
    auto id = st.text(0);
    if (!id) return std::unexpected(id.error());
    auto name = st.text(1);
    if (!name) return std::unexpected(name.error());
    auto inc = st.i64(2);
    if (!inc) return std::unexpected(inc.error());
    auto today = st.i64(3);
    if (!today) return std::unexpected(today.error());
    auto at = st.text(4);
    if (!at) return std::unexpected(at.error());
    auto synced = st.i64(5);
    if (!synced) return std::unexpected(synced.error());
    auto speed = st.f64(6);
    if (!speed) return std::unexpected(speed.error());
    return DeviceTableRow{std::move(*id), std::move(*name), *inc, *today, std::move(*at), *synced != 0, *speed};
  });
}

StoreResult<std::vector<SampleDevice>> query_sample_devices(sqlite::Connection& conn, std::string_view sql) {
  return query_rows<SampleDevice>(conn, sql, [](const sqlite::Statement& st) -> sqlite::Result<SampleDevice> {
    auto id = st.text(0);
    if (!id) return std::unexpected(id.error());
    auto name = st.text(1);
    if (!name) return std::unexpected(name.error());
    return SampleDevice{std::move(*id), std::move(*name)};
  });
}

StoreResult<std::vector<DeviceTableRow>> get_device_table_rows(DbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return query_device_table_rows(**guard, kTableRowsSql);
}

StoreResult<std::vector<std::string>> list_hidden_device_ids(DbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return query_rows<std::string>(**guard, "SELECT device_id FROM velmori_device_list_hidden ORDER BY device_id ASC",
                                 [](const sqlite::Statement& st) { return st.text(0); });
}

StoreResult<void> hide_device_from_list(DbState& db, std::string_view device_id) {
  return run_with_id(db, device_id,
                     "INSERT OR IGNORE INTO velmori_device_list_hidden (device_id, hidden_at) VALUES (?1, ?2)", true);
}

StoreResult<void> unhide_device_from_list(DbState& db, std::string_view device_id) {
  return run_with_id(db, device_id, "DELETE FROM velmori_device_list_hidden WHERE device_id = ?1", false);
}

StoreResult<std::vector<SampleDevice>> list_sample_devices(DbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return query_sample_devices(**guard, kSampleDevicesSql);
}

}  // namespace tallymere::db
