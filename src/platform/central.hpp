#pragma once
// The BLE central: the device link's only view of Bluetooth LE. A manager lists adapters; an
// adapter scans, reports central events and knows its peripherals; a peripheral connects, discovers
// its GATT services and exchanges values. Every failure is one readable text; failures caused by a
// lost link contain the word "disconnected". Calls may come from any thread and block until done.
//
// Two implementations: the BlueZ client over the system D-Bus (platform/bluez/bluez.hpp) and the
// simulated central of the tests.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"

namespace tallymere::central {

template <class T>
using Result = std::expected<T, std::string>;
using Bytes = std::vector<std::uint8_t>;

// A 128-bit UUID; the text form is the canonical lower-case hyphenated one.
class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}
  // "0000ffe0-0000-1000-8000-00805f9b34fb" in either case; 16- and 32-bit short forms ("ffe0",
  // "0000ffe0") are widened on the Bluetooth base UUID.
  static std::optional<Uuid> parse(std::string_view text);
  static constexpr Uuid from_u16(std::uint16_t short_id) {
    return Uuid({0x00, 0x00, static_cast<std::uint8_t>(short_id >> 8), static_cast<std::uint8_t>(short_id & 0xFF), 0x00,
                 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB});
  }
  std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The counter's GATT layout.
inline constexpr Uuid kCounterService = Uuid::from_u16(0xFFE0);
inline constexpr Uuid kCounterWriteChar = Uuid::from_u16(0xFFE1);
inline constexpr Uuid kCounterNotifyChar = Uuid::from_u16(0xFFE4);

// A peripheral's id. On Linux it is the Bluetooth address in lower case with colons
// ("aa:bb:cc:dd:ee:ff"), made only by peripheral_id_from_address.
struct PeripheralId {
  std::string text;
  const std::string& to_string() const { return text; }
  auto operator<=>(const PeripheralId&) const = default;
};
PeripheralId peripheral_id_from_address(std::string_view address);

enum class AdapterState { unknown, powered_on, powered_off };
// "Unknown", "PoweredOn", "PoweredOff"
std::string_view adapter_state_name(AdapterState state);

using ManufacturerData = std::map<std::uint16_t, Bytes>;  // company id -> payload after the id
using ServiceData = std::map<Uuid, Bytes>;

namespace event {
struct DeviceDiscovered {
  PeripheralId id;
};
struct DeviceUpdated {
  PeripheralId id;
};
struct DeviceConnected {
  PeripheralId id;
};
struct DeviceDisconnected {
  PeripheralId id;
};
struct ManufacturerDataAdvertisement {
  PeripheralId id;
  ManufacturerData data;
};
struct ServiceDataAdvertisement {
  PeripheralId id;
  ServiceData data;
};
struct ServicesAdvertisement {
  PeripheralId id;
  std::vector<Uuid> services;
};
struct StateUpdate {
  AdapterState state;
};
}  // namespace event

using CentralEvent = std::variant<event::DeviceDiscovered, event::DeviceUpdated, event::DeviceConnected,
                                  event::DeviceDisconnected, event::ManufacturerDataAdvertisement,
                                  event::ServiceDataAdvertisement, event::ServicesAdvertisement, event::StateUpdate>;

// What the central last heard of a peripheral (never a round trip to the device).
struct PeripheralProperties {
  std::string address;  // as the platform writes it, "AA:BB:CC:DD:EE:FF"
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::optional<std::int16_t> tx_power;
  ManufacturerData manufacturer_data;
  ServiceData service_data;
  std::vector<Uuid> services;

  bool operator==(const PeripheralProperties&) const = default;
};

// Characteristic properties, as bit flags.
namespace char_prop {
inline constexpr std::uint16_t broadcast = 1 << 0;
inline constexpr std::uint16_t read = 1 << 1;
inline constexpr std::uint16_t write_without_response = 1 << 2;
inline constexpr std::uint16_t write = 1 << 3;
inline constexpr std::uint16_t notify = 1 << 4;
inline constexpr std::uint16_t indicate = 1 << 5;
inline constexpr std::uint16_t authenticated_signed_writes = 1 << 6;
inline constexpr std::uint16_t extended_properties = 1 << 7;
}  // namespace char_prop

struct Characteristic {
  Uuid uuid;
  Uuid service_uuid;
  std::uint16_t properties = 0;  // char_prop bits
  // The backend's own name for this characteristic (for BlueZ its object path as listed by BlueZ);
  // only meaningful to the peripheral that returned it.
  std::string handle;

  bool has(std::uint16_t prop) const { return (properties & prop) != 0; }
  auto operator<=>(const Characteristic&) const = default;
};

struct Service {
  Uuid uuid;
  bool primary = true;
  std::vector<Characteristic> characteristics;
};

struct ValueNotification {
  Uuid uuid;  // the characteristic that sent it
  Uuid service_uuid;
  Bytes value;
};

enum class WriteType { with_response, without_response };

struct ScanFilter {
  std::vector<Uuid> services;  // empty: every advertisement
};

// Streams are read by one task; a wait ends with an item, with "ended", or with "timed_out".
using EventStream = rt::Channel<CentralEvent>;
using NotificationStream = rt::Channel<ValueNotification>;

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  virtual PeripheralId id() const = 0;
  // None when the central has no properties for it (or no longer knows it).
  virtual Result<std::optional<PeripheralProperties>> properties() = 0;
  virtual Result<bool> is_connected() = 0;
  // Returns when the link is up and its services are known, or fails.
  virtual Result<void> connect() = 0;
  virtual Result<void> disconnect() = 0;
  // Makes sure the services are known; fails when not connected.
  virtual Result<void> discover_services() = 0;
  // What is known now, without asking the device.
  virtual std::vector<Service> services() = 0;
  virtual std::vector<Characteristic> characteristics() = 0;
  // Long values are fine: a write with response may exceed one ATT packet.
  virtual Result<void> write(const Characteristic& characteristic, std::span<const std::uint8_t> value,
                             WriteType type) = 0;
  virtual Result<void> subscribe(const Characteristic& characteristic) = 0;
  virtual Result<void> unsubscribe(const Characteristic& characteristic) = 0;
  // Value notifications of every characteristic of the peripheral, in arrival order, from now on.
  // The stream ends when the link goes down.
  virtual Result<std::shared_ptr<NotificationStream>> notifications() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  // A short human-readable description of the adapter.
  virtual Result<std::string> adapter_info() = 0;
  virtual Result<void> start_scan(const ScanFilter& filter) = 0;
  virtual Result<void> stop_scan() = 0;
  // A new stream of this adapter's central events from now on. Advertisement events come only from
  // advertisements heard after the stream was taken, never from data cached earlier. The stream
  // ends when the adapter or the service behind it goes away.
  virtual Result<std::shared_ptr<EventStream>> events() = 0;
  // Every peripheral the adapter knows now, in a stable order.
  virtual Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() = 0;
  // The one look-up of a peripheral by id among those the adapter knows now: null when unknown, a
  // failure when the adapter cannot list them. The default asks peripherals(); a backend may look
  // the id up directly.
  virtual Result<std::shared_ptr<Peripheral>> find_peripheral(const PeripheralId& id);
};

class Manager {
 public:
  virtual ~Manager() = default;
  // In a stable order (hci0 before hci1).
  virtual Result<std::vector<std::shared_ptr<Adapter>>> adapters() = 0;
  // Set for good once the manager can never reach the platform again (for BlueZ: its bus
  // connection is gone): the text that its calls now fail with. A service or adapter that goes
  // away and comes back does not set it; the manager lists the adapters again once they are back,
  // and an adapter's event stream ends with the service or the adapter.
  virtual std::optional<std::string> connection_lost() { return std::nullopt; }
};

using ManagerFactory = std::function<Result<std::shared_ptr<Manager>>()>;

}  // namespace tallymere::central
