#include "ble/debug_log.hpp"

#include "command/app_handle.hpp"
#include "platform/local_time.hpp"

namespace tallymere::ble {

nlohmann::ordered_json to_json(const BleDebugLogEntry& e) {
  nlohmann::ordered_json j;
  j["iso"] = e.time;
  j["trace"] = e.trace;
  j["id"] = e.id;
  j["localName"] = e.local_name ? nlohmann::ordered_json(*e.local_name) : nlohmann::ordered_json(nullptr);
  j["rssi"] = e.rssi ? nlohmann::ordered_json(*e.rssi) : nlohmann::ordered_json(nullptr);
  j["detail"] = e.detail ? nlohmann::ordered_json(*e.detail) : nlohmann::ordered_json(nullptr);
  return j;
}

const std::shared_ptr<central::Peripheral>& PeripheralRef::get() {
  if (!looked_up_) {
    looked_up_ = true;
    if (auto p = adapter_.find_peripheral(id_)) peripheral_ = std::move(*p);
  }
  return peripheral_;
}

PeripheralReading read_peripheral_properties(PeripheralRef& peripheral) {
  const auto& p = peripheral.get();
  if (!p) return {};
  auto props = p->properties();
  if (!props || !*props) return {};
  return {std::move((*props)->local_name), (*props)->rssi};
}

std::string truncate_uuid(const central::Uuid& uuid) { return uuid.to_string().substr(0, 13) + "…"; }

void emit_payload(AppHandle& app, const BleDebugLogEntry& entry) {
  try {
    app.emit(kDebugLogEvent, to_json(entry));
  } catch (const std::exception&) {
    // A line that cannot be sent is lost; the caller goes on.
  }
}

void emit_debug_log_line(AppHandle& app, std::string_view trace, std::string detail) {
  emit_payload(app, BleDebugLogEntry{platform::local_now_string(), std::string(trace), std::string(kNoDeviceId), std::nullopt,
                                     std::nullopt, std::move(detail)});
}

void emit_device_line(AppHandle& app, PeripheralRef& peripheral, std::string_view trace,
                      std::optional<std::string> detail) {
  auto r = read_peripheral_properties(peripheral);
  emit_payload(app, BleDebugLogEntry{platform::local_now_string(), std::string(trace), peripheral.id().text, std::move(r.local_name),
                                     r.rssi, std::move(detail)});
}

}  // namespace tallymere::ble
