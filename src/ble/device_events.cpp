#include "ble/device_events.hpp"

#include <nlohmann/json.hpp>

#include "db/profiles.hpp"
#include "command/app_handle.hpp"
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

}  // namespace

std::optional<std::string> display_name_from_cache(const DeviceEntry& entry) {
  if (entry.profile_name) return entry.profile_name;
  if (entry.local_name && entry.local_name->starts_with(kCounterNamePrefix)) return entry.local_name;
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
  struct Snap {
    std::string name;
    std::uint32_t incremental;
    std::uint16_t laps;
    std::uint32_t date;
    bool init_ready;
  };
  // The increment and the new base are taken in one exclusive step, so two snapshots of one
  // device never count the same laps twice.
  auto snap = registry.modify(id.text, [](DeviceEntry* e) -> std::optional<Snap> {
    if (!e) return std::nullopt;
    auto name = display_name_from_cache(*e);
    if (!name || !e->has_advert) return std::nullopt;
    const std::uint16_t laps = e->advert.today_laps;
    std::uint32_t inc = 0;
    if (e->has_prev_laps) inc = e->prev_laps <= laps ? laps - e->prev_laps : laps;  // below: a new day
    e->has_prev_laps = true;
    e->prev_laps = laps;
    return Snap{std::move(*name), inc, laps, e->advert.date, e->init_ready};
  });
  if (!snap) return;
  const auto rssi = read_peripheral_properties(peripheral).rssi;
  // Built in key order in one go: every decoded advertisement of a named device makes one.
  OJson::object_t j;
  j.reserve(9);
  j.emplace_back("id", id.text);
  j.emplace_back("name", std::move(snap->name));
  j.emplace_back("incremental", snap->incremental);
  j.emplace_back("todayCount", static_cast<std::uint32_t>(snap->laps));
  j.emplace_back("broadcastDateYyyymmdd", snap->date);
  j.emplace_back("updatedAt", platform::local_now_string());
  j.emplace_back("synced", false);
  j.emplace_back("initReady", snap->init_ready);
  j.emplace_back("rssi", rssi ? OJson(*rssi) : OJson(nullptr));
  emit_quietly(app, kDeviceEvent, OJson(std::move(j)));
}

void emit_device_init_ready(AppHandle& app, std::string_view device_id, std::string_view name) {
  emit_name_payload(app, kDeviceInitReadyEvent, device_id, name);
}

void emit_device_name_updated(AppHandle& app, std::string_view device_id, std::string_view name) {
  emit_name_payload(app, kDeviceNameUpdatedEvent, device_id, name);
}

}  // namespace tallymere::ble
