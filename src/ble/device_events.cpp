#include "ble/device_events.hpp"

#include <nlohmann/json.hpp>

#include "command/app_handle.hpp"
#include "db/profiles.hpp"
#include "platform/local_time.hpp"

namespace tallymere::ble {
namespace {

using OJson = nlohmann::ordered_json;

void emit_quietly(AppHandle& app, std::string_view event, const OJson& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
    // Emission is fire-and-forget: a failed one is dropped.
  }
}

void emit_name_payload(AppHandle& app, std::string_view event, std::string_view device_id, std::string_view name) {
  OJson j;
  j["deviceId"] = std::string(device_id);
  j["name"] = std::string(name);
  emit_quietly(app, event, j);
}

// display_name_from_cache would give a name (without copying it).
bool has_display_name(const DeviceEntry& entry) {
  return entry.profile_name || (entry.local_name && entry.local_name->starts_with(kCounterNamePrefix));
}

}  // namespace

std::optional<std::string> display_name_from_cache(const DeviceEntry& entry) {
  if (entry.profile_name) return entry.profile_name;
  if (has_display_name(entry)) return entry.local_name;
  return std::nullopt;
}

void record_advertised_name(PeripheralRef& peripheral, DeviceRegistry& registry) {
  auto reading = read_peripheral_properties(peripheral);
  registry.update(peripheral.id().text, [&](DeviceEntry& e) {
    if (reading.local_name) e.local_name = std::move(reading.local_name);
  });
}

std::optional<std::string> StoredNameLookup::find(std::string_view device_id) {
  if (!db_) return std::nullopt;
  // A save since the last look may have given any device a name.
  if (const auto saves = db_->names_saved.load(std::memory_order_acquire); saves != saves_seen_) {
    without_name_.clear();
    saves_seen_ = saves;
  }
  if (without_name_.contains(device_id)) return std::nullopt;
  auto stored = db::find_device_profile_name(*db_, device_id);
  // A failed look-up is tried again with the next advertisement; only "no name" is remembered.
  if (!stored) return std::nullopt;
  if (!*stored) without_name_.emplace(device_id);
  return std::move(*stored);
}

void hydrate_cached_profile(StoredNameLookup& names, DeviceRegistry& registry, std::string_view device_id) {
  const bool has_name = registry.read(device_id, [](const DeviceEntry* e) { return e && e->profile_name; });
  if (has_name) return;
  auto stored = names.find(device_id);
  if (!stored) return;
  registry.modify(device_id, [&](DeviceEntry* e) {
    if (e && !e->profile_name) e->profile_name = std::move(*stored);
  });
}

void preload_stored_names(db::DbState* db, DeviceRegistry& registry) {
  if (!db) return;
  // The result is ignored: a scan runs without stored names rather than not at all.
  (void)db::preload_profile_names(*db, [&](const std::string& id, const std::string& name) {
    registry.update(id, [&](DeviceEntry& e) {
      if (!e.profile_name) e.profile_name = name;
    });
  });
}

void emit_device_snapshot(AppHandle& app, PeripheralRef& peripheral, DeviceRegistry& registry) {
  const auto& id = peripheral.id();
  // Peripherals that are not shown stop here, before the central is asked for anything.
  const bool shown = registry.read(id.text,
                                   [](const DeviceEntry* e) { return e && e->has_advert && has_display_name(*e); });
  if (!shown) return;
  // Read before the entry is locked: the central may wait, and no registry lock is held across that.
  const auto rssi = read_peripheral_properties(peripheral).rssi;
  std::string updated_at = platform::local_now_string();
  // The increment, the new base and the queueing of the event are one exclusive step of the entry:
  // two snapshots of one device never count the same laps twice, and the scan loop's and the
  // initialisation worker's snapshots reach the page in the order their increments were taken.
  // Queueing the event does not wait (the page's queue only takes it).
  registry.modify(id.text, [&](DeviceEntry* e) {
    if (!e || !e->has_advert) return;
    auto name = display_name_from_cache(*e);
    if (!name) return;
    const std::uint16_t laps = e->advert.today_laps;
    std::uint32_t inc = 0;
    if (e->has_prev_laps) inc = e->prev_laps <= laps ? laps - e->prev_laps : laps;  // below: a new day
    e->has_prev_laps = true;
    e->prev_laps = laps;
    // Built in key order in one go: every decoded advertisement of a named device makes one.
    OJson::object_t j;
    j.reserve(9);
    j.emplace_back("id", id.text);
    j.emplace_back("name", std::move(*name));
    j.emplace_back("incremental", inc);
    j.emplace_back("todayCount", static_cast<std::uint32_t>(laps));
    j.emplace_back("broadcastDateYyyymmdd", e->advert.date);
    j.emplace_back("updatedAt", std::move(updated_at));
    j.emplace_back("synced", false);
    j.emplace_back("initReady", e->init_ready);
    j.emplace_back("rssi", rssi ? OJson(*rssi) : OJson(nullptr));
    emit_quietly(app, kDeviceEvent, OJson(std::move(j)));
  });
}

void emit_device_init_ready(AppHandle& app, std::string_view device_id, std::string_view name) {
  emit_name_payload(app, kDeviceInitReadyEvent, device_id, name);
}

void emit_device_name_updated(AppHandle& app, std::string_view device_id, std::string_view name) {
  emit_name_payload(app, kDeviceNameUpdatedEvent, device_id, name);
}

}  // namespace tallymere::ble
