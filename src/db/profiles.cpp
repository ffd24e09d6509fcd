/*
 * Saves the display names of devices and reads them back, singly or as a whole table. The
 * functions that take a database lock it themselves, while load_profile_names works on a
 * connection that is already locked, which lets preload_profile_names call it under its own lock.
 */
#include "db/profiles.hpp"

#include "platform/local_time.hpp"

namespace tallymere::db {

StoreResult<void> persist_device_display_name(DbState& db, std::string_view device_id, std::string_view name) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  // When the id already has a row, the upsert overwrites its name and time instead of failing;
  // "excluded" is the row that could not be inserted.
  auto st = (*guard)->prepare(
      "INSERT INTO velmori_device_profiles (device_id, name, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at");
  if (!st) return std::unexpected(sql_error_text(st.error()));
  sqlite::Result<void> r = sqlite::bind_all(*st, device_id, name, platform::local_now_string());
  if (r) r = st->run();
  if (!r) return std::unexpected(sql_error_text(r.error()));
  // Counted after the write has succeeded, so a failed save does not send readers to look again.
  // Saving an unchanged name counts too.
  db.names_saved.fetch_add(1, std::memory_order_release);
  return {};
}

StoreResult<std::optional<std::string>> find_device_profile_name(DbState& db, std::string_view device_id) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  auto st = (*guard)->prepare("SELECT name FROM velmori_device_profiles WHERE device_id = ?1");
  if (!st) return std::unexpected(sql_error_text(st.error()));
  if (auto b = sqlite::bind_all(*st, device_id); !b) return std::unexpected(sql_error_text(b.error()));
  std::optional<std::string> found;
  auto r = sqlite::for_each_row<std::string>(*st, [&](std::string name) {
    if (!found) found = std::move(name);
  });
  if (!r) return std::unexpected(sql_error_text(r.error()));
  return found;
}

std::optional<std::string> load_device_profile_name(DbState* db, std::string_view device_id) {
  if (!db) return std::nullopt;
  // A fault becomes "no name" here; a caller that must tell the two apart needs
  // find_device_profile_name.
  return find_device_profile_name(*db, device_id).value_or(std::nullopt);
}

StoreResult<NameMap> load_profile_names(sqlite::Connection& conn, std::string_view profiles_table) {
  // The table is one of the program's own names, never outside input.
  auto st = conn.prepare("SELECT device_id, name FROM " + std::string(profiles_table));
  if (!st) return std::unexpected(sql_error_text(st.error()));
  NameMap out;
  auto r = sqlite::for_each_row<std::string, std::string>(
      *st, [&](std::string id, std::string name) { out.insert_or_assign(std::move(id), std::move(name)); });
  if (!r) return std::unexpected(sql_error_text(r.error()));
  return out;
}

StoreResult<void> preload_profile_names(DbState& db, const ProfileNameSink& offer) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  auto names = load_profile_names(**guard, kLiveProfilesTable);
  if (!names) return std::unexpected(std::move(names.error()));
  // The whole table is read before the first offer, so a database fault offers no names at all.
  for (const auto& [id, name] : *names) offer(id, name);
  return {};
}

}  // namespace tallymere::db
