#pragma once
// The registry's names and the three device events: `velmori-device` (one snapshot),
// `device-name-updated` and `device-init-ready`. None of these fails to its caller, and none
// holds a registry lock while it waits for the central, the store or the page.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ble/debug_log.hpp"
#include "ble/registry.hpp"
#include "db/db_state.hpp"
#include "platform/central.hpp"

namespace tallymere {
class AppHandle;
}

namespace tallymere::ble {

inline constexpr std::string_view kDeviceEvent = "velmori-device";
inline constexpr std::string_view kDeviceNameUpdatedEvent = "device-name-updated";
inline constexpr std::string_view kDeviceInitReadyEvent = "device-init-ready";
// Advertised names that make a device shown without a stored name start with these bytes.
inline constexpr std::string_view kCounterNamePrefix = "VelmoriCounter";

// The stored profile name, else an advertised name starting with "VelmoriCounter" (case-sensitive).
std::optional<std::string> display_name_from_cache(const DeviceEntry& entry);

// Reads the peripheral's name first, then gets or creates its entry and keeps a reported name.
void record_advertised_name(PeripheralRef& peripheral, DeviceRegistry& registry);

// The stored names that one scan run asks for: a device found without one is not asked for again
// until a name is saved (the store counts its saves), so a counter that only advertises its name
// costs the store nothing after its first advertisement. One per scan run, used by its loop alone.
class StoredNameLookup {
 public:
  explicit StoredNameLookup(db::DbState* db) : db_(db) {}
  // The stored name, or none (also without a store or when it fails).
  std::optional<std::string> find(std::string_view device_id);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  db::DbState* db_;
  std::uint64_t saves_seen_ = 0;
  std::unordered_set<std::string, Hash, std::equal_to<>> without_name_;
};

// Fills a missing profile name from the store; a name written meanwhile is never replaced.
void hydrate_cached_profile(StoredNameLookup& names, DeviceRegistry& registry, std::string_view device_id);

// Empties nothing: offers every stored name to the registry, kept only by entries without one.
// Lock order: the database, then the registry's shards.
void preload_stored_names(db::DbState* db, DeviceRegistry& registry);

// Emits `velmori-device` when the device has a display name and a decoded advertisement, and
// makes today's laps the base of the next increment. Whichever tasks send them, the snapshots of
// one device are queued to the page in the order their increments were taken.
void emit_device_snapshot(AppHandle& app, PeripheralRef& peripheral, DeviceRegistry& registry);

void emit_device_init_ready(AppHandle& app, std::string_view device_id, std::string_view name);
void emit_device_name_updated(AppHandle& app, std::string_view device_id, std::string_view name);

}  // namespace tallymere::ble
