#pragma once
// The scan log: one `ble-debug-log` event per line. The page picks counter lines out by these
// texts, so they are part of the interface.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/central.hpp"

namespace tallymere {
class AppHandle;
}

namespace tallymere::ble {

inline constexpr std::string_view kDebugLogEvent = "ble-debug-log";
// The id of a line that concerns no device (an em dash).
inline constexpr std::string_view kNoDeviceId = "—";

struct BleDebugLogEntry {
  std::string time;  // local "%Y-%m-%d %H:%M:%S", sent under the key "iso"
  std::string trace;
  std::string id;
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::optional<std::string> detail;
};

// {"iso","trace","id","localName","rssi","detail"}, every key written, absent values null.
nlohmann::ordered_json to_json(const BleDebugLogEntry& e);

// The adapter's peripheral of one id, looked up on first use and then kept: the steps of one
// central event share one look-up, while each still reads the properties afresh.
class PeripheralRef {
 public:
  PeripheralRef(central::Adapter& adapter, central::PeripheralId id) : adapter_(adapter), id_(std::move(id)) {}
  // A peripheral already found.
  PeripheralRef(central::Adapter& adapter, std::shared_ptr<central::Peripheral> found)
      : adapter_(adapter), id_(found->id()), looked_up_(true), peripheral_(std::move(found)) {}

  const central::PeripheralId& id() const { return id_; }
  // Null when the adapter does not know the id (or cannot list its peripherals).
  const std::shared_ptr<central::Peripheral>& get();

 private:
  central::Adapter& adapter_;
  central::PeripheralId id_;
  bool looked_up_ = false;
  std::shared_ptr<central::Peripheral> peripheral_;
};

struct PeripheralReading {
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
};
// What the adapter last heard of the peripheral; both none when it does not know it or its
// properties cannot be read.
PeripheralReading read_peripheral_properties(PeripheralRef& peripheral);

// The first 13 characters of the UUID's text and "…".
std::string truncate_uuid(const central::Uuid& uuid);

// A failed emit is dropped without a report.
void emit_payload(AppHandle& app, const BleDebugLogEntry& entry);
// A line of no device: id "—", no name or signal strength.
void emit_debug_log_line(AppHandle& app, std::string_view trace, std::string detail);
// A device line, with the name and signal strength read now.
void log_peripheral_event(PeripheralRef& peripheral, AppHandle& app, std::string_view trace,
                          std::optional<std::string> detail = std::nullopt);

}  // namespace tallymere::ble
