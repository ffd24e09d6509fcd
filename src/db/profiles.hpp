#pragma once
// The display names of the devices, saved and read by the device link from its worker threads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/db_state.hpp"

namespace tallymere::db {

inline constexpr std::string_view kLiveProfilesTable = "velmori_device_profiles";
inline constexpr std::string_view kDemoProfilesTable = "demo_device_profiles";

using NameMap = std::unordered_map<std::string, std::string>;

// Inserts or replaces the device's name (id and name as given) with the local time, and counts it
// in `names_saved`.
StoreResult<void> persist_device_display_name(DbState& db, std::string_view device_id, std::string_view name);
// The stored name, or none when the device has none; a poisoned lock or a database fault fails.
StoreResult<std::optional<std::string>> find_device_profile_name(DbState& db, std::string_view device_id);
// The stored name, or none: also when `db` is null, its lock is poisoned or the database fails.
std::optional<std::string> load_device_profile_name(DbState* db, std::string_view device_id);
// Every stored (id, name) of a profiles table; the caller holds the connection's lock.
StoreResult<NameMap> load_profile_names(sqlite::Connection& conn, std::string_view profiles_table);

// Called once per stored (id, name) while the database lock is held (lock order: the database
// first, then whatever `offer` takes). The registry gets or creates the id's entry and sets its
// profile name only if the entry has none yet.
using ProfileNameSink = std::function<void(const std::string& device_id, const std::string& name)>;
StoreResult<void> preload_profile_names(DbState& db, const ProfileNameSink& offer);

}  // namespace tallymere::db
