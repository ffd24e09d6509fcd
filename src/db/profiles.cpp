#include "db/profiles.hpp"

namespace tallymere::db {

StoreResult<void> persist_device_display_name(DbState& db, std::string_view device_id, std::string_view name) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  std::string now = local_now_string();
  auto st = (*guard)->prepare(
      "INSERT INTO velmori_device_profiles (device_id, name, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at");
  if (!st) return std::unexpected(sql_error_text(st.error()));
  sqlite::Result<void> r = st->bind_text(1, device_id);
  if (r) r = st->bind_text(2, name);
  if (r) r = st->bind_text(3, now);
  if (r) r = st->run();
  if (!r) return std::unexpected(sql_error_text(r.error()));
  return {};
}

std::optional<std::string> load_device_profile_name(DbState* db, std::string_view device_id) {
  if (!db) return std::nullopt;
  auto guard = db->conn.lock();
  if (!guard) return std::nullopt;
  auto st = (*guard)->prepare("SELECT name FROM velmori_device_profiles WHERE device_id = ?1");
  if (!st || !st->bind_text(1, device_id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto name = st->text(0);
  if (!name) return std::nullopt;
  return std::move(*name);
}

StoreResult<std::unordered_map<std::string, std::string>> load_all_device_profiles(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT device_id, name FROM velmori_device_profiles");
  if (!st) return std::unexpected(sql_error_text(st.error()));
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error_text(row.error()));
    if (!*row) return out;
    auto id = st->text(0);
    if (!id) return std::unexpected(sql_error_text(id.error()));
    auto name = st->text(1);
    if (!name) return std::unexpected(sql_error_text(name.error()));
    out.insert_or_assign(std::move(*id), std::move(*name));
  }
}

StoreResult<void> preload_profile_names(DbState& db, const ProfileNameSink& offer) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  auto names = load_all_device_profiles(**guard);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& [id, name] : *names) offer(id, name);
  return {};
}

}  // namespace tallymere::db
