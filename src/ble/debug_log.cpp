/*
 * Sends the scan log to the page, one event per line. Lines about a device go through
 * log_peripheral_event, which reads name and signal strength via a PeripheralRef at the moment of
 * logging; lines about no device carry a fixed id and nulls instead. Both end in emit_payload,
 * which swallows standard exceptions from building or sending the line, so that logging does not
 * interrupt the scan work that called it.
 */
#include "ble/debug_log.hpp"

#include "command/app_handle.hpp"
#include "platform/local_time.hpp"

namespace tallymere::ble {

nlohmann::ordered_json to_json(const BleDebugLogEntry& e) {
  using OJson = nlohmann::ordered_json;
  // Tests the optional and not its value, so a signal strength of 0 is sent as 0 and an empty name
  // as "".
  auto or_null = [](const auto& v) { return v ? OJson(*v) : OJson(nullptr); };
  // Built in key order in one go: the scan loop writes a line for every advertisement.
  OJson::object_t obj;
  obj.reserve(6);
  obj.emplace_back("iso", e.time);
  obj.emplace_back("trace", e.trace);
  obj.emplace_back("id", e.id);
  obj.emplace_back("localName", or_null(e.local_name));
  obj.emplace_back("rssi", or_null(e.rssi));
  obj.emplace_back("detail", or_null(e.detail));
  return OJson(std::move(obj));
}

const std::shared_ptr<central::Peripheral>& PeripheralRef::get() {
  if (!looked_up_) {
    // Set before the look-up, so a failed or empty answer is kept as well: later calls return the
    // null pointer without asking the adapter again.
    looked_up_ = true;
    if (auto p = adapter_.find_peripheral(id_)) peripheral_ = std::move(*p);
  }
  return peripheral_;
}

PeripheralReading read_peripheral_properties(PeripheralRef& peripheral) {
  const auto& p = peripheral.get();
  if (!p) return {};
  auto props = p->properties();
  // The first test catches a failed read, the second a read that succeeded but found no
  // properties.
  if (!props || !*props) return {};
  return {std::move((*props)->local_name), (*props)->rssi};
}

// "0000ffe4-0000-1000-8000-00805f9b34fb" becomes "0000ffe4-0000…".
std::string truncate_uuid(const central::Uuid& uuid) { return uuid.to_string().substr(0, 13) + "…"; }

void emit_payload(AppHandle& app, const BleDebugLogEntry& entry) {
  try {
    app.emit(kDebugLogEvent, to_json(entry));
  } catch (const std::exception&) {
    // A line that cannot be sent is lost; the caller goes on.
  }
}

void emit_debug_log_line(AppHandle& app, std::string_view trace, std::string detail) {
  emit_payload(app, BleDebugLogEntry{platform::local_now_string(), std::string(trace), std::string(kNoDeviceId),
                                     std::nullopt, std::nullopt, std::move(detail)});
}

void log_peripheral_event(PeripheralRef& peripheral, AppHandle& app, std::string_view trace,
                          std::optional<std::string> detail) {
  auto r = read_peripheral_properties(peripheral);
  emit_payload(app, BleDebugLogEntry{platform::local_now_string(), std::string(trace), peripheral.id().text,
                                     std::move(r.local_name), r.rssi, std::move(detail)});
}

}  // namespace tallymere::ble
