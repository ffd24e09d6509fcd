#pragma once
// What this client knows of BlueZ's objects, kept current by its signals, and the event and
// notification streams it feeds. Every member and method is used with the connection's mutex
// held, and events are queued into the streams while it is held, so each stream sees them in
// signal order.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluez/variant.hpp"
#include "platform/central.hpp"

namespace tallymere::central::bluez {

struct AdapterRec {
  std::string name;
  std::string address;
  std::string alias;
  bool powered = false;
  bool discovering = false;
};

struct DeviceRec {
  std::string adapter;
  std::string address;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::optional<std::int16_t> tx_power;
  ManufacturerData manufacturer_data;
  ServiceData service_data;
  std::vector<Uuid> uuids;
  bool connected = false;
  bool services_resolved = false;
};

struct ServiceRec {
  std::string device;
  Uuid uuid;
  bool primary = true;
};

struct CharRec {
  std::string service;
  Uuid uuid;
  std::uint16_t props = 0;
  bool notifying = false;
  std::optional<std::uint16_t> mtu;
};

struct ObjectCache {
  std::string bluez_owner;  // unique name of org.bluez; empty while it is not on the bus
  // Set for good once the bus connection is gone (the daemon ended or restarted): every call fails
  // with this text. A new manager connects afresh.
  std::optional<std::string> bus_lost;
  std::map<std::string, AdapterRec> adapters;
  std::map<std::string, DeviceRec> devices;
  std::map<std::string, ServiceRec> services;
  std::map<std::string, CharRec> chars;
  std::set<std::string> scanning;    // adapters this client started discovery on
  std::set<std::string> subscribed;  // characteristics this client holds a notify session on
  std::map<std::string, std::vector<std::weak_ptr<EventStream>>> event_streams;          // by adapter
  std::map<std::string, std::vector<std::weak_ptr<NotificationStream>>> notify_streams;  // by device

  // The initial snapshot: adapters first, then devices, then GATT objects, so every child finds
  // its parent. Reports nothing.
  void load_objects(const ManagedObjects& objects);
  // InterfacesAdded (`live`: reported as central events) and InterfacesRemoved.
  void add_interfaces(const std::string& path, const InterfaceMap& ifaces, bool live);
  void remove_interfaces(const std::string& path, const std::vector<std::string>& ifaces);
  // PropertiesChanged of one interface of one object.
  void apply_properties(const std::string& path, const std::string& iface, const VariantMap& changed,
                        const std::vector<std::string>& invalidated);
  // BlueZ is gone (or restarted): every stream ends and nothing is known any more.
  void forget_everything();
  // Ends every stream (the client is going).
  void close_streams();

 private:
  void remove_device(const std::string& path);
  void update_adapter(const std::string& path, const VariantMap& changed, const std::vector<std::string>& invalidated);
  void update_device(const std::string& path, const VariantMap& changed, const std::vector<std::string>& invalidated);
  void update_char(const std::string& path, const VariantMap& changed);
  void emit(const std::string& adapter, const CentralEvent& ev);
  void link_down(const std::string& device_path);
};

// Why BlueZ cannot be reached, for calls that need it.
std::string unavailable_text(const ObjectCache& cache, std::string_view without_bluez);

// The last element of an object path ("hci0").
std::string basename(const std::string& path);
// Object paths sort hci2 before hci10.
bool path_less(const std::string& a, const std::string& b);

}  // namespace tallymere::central::bluez
