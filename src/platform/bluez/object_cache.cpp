/*
 * Applies BlueZ's object and property signals to in-memory tables of adapters, devices, services
 * and characteristics, and turns the changes into events. The tables refer to each other by object
 * path: a characteristic names its service, a service its device, a device its adapter. Central
 * events go to the streams of the adapter concerned, and characteristic values go to the streams
 * of the device. Whenever a link drops or an object disappears, the dependent subscriptions and
 * streams have to go with it, which is why removal and disconnection share one cleanup step.
 */
#include "platform/bluez/object_cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace tallymere::central::bluez {
namespace {

using rt::close_all;
using rt::send_all;

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// A lost bus takes precedence over the caller's text, because the bus failure is the deeper cause.
std::string unavailable_text(const ObjectCache& cache, std::string_view without_bluez) {
  if (cache.bus_lost) return fmt::format("D-Bus system bus connection lost (disconnected): {}", *cache.bus_lost);
  return std::string(without_bluez);
}

std::string basename(const std::string& path) {
  auto pos = path.rfind('/');
  // "/org/bluez/hci0" gives "hci0"; text without a slash comes back whole.
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Object paths sort hci2 before hci10.
bool path_less(const std::string& a, const std::string& b) {
  // Length decides first: "/org/bluez/hci2" has 15 characters and "/org/bluez/hci10" has 16, so
  // hci2 comes first. This matches numeric order only for paths that differ just in an unpadded
  // number.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

void ObjectCache::load_objects(const ManagedObjects& objects) {
  // Adapters first, then devices, then GATT objects, so every child finds its parent.
  for (const char* iface : {kAdapterIface, kDeviceIface, kServiceIface, kCharIface}) {
    for (const auto& [path, ifaces] : objects) {
      auto it = ifaces.find(iface);
      // Passing a map with this one interface keeps each pass to a single kind of object, even
      // when a path carries several interfaces.
      if (it != ifaces.end()) add_interfaces(path, InterfaceMap{{iface, it->second}}, false);
    }
  }
}

void ObjectCache::remove_interfaces(const std::string& path, const std::vector<std::string>& ifaces) {
  if (contains(ifaces, kCharIface)) {
    chars.erase(path);
    subscribed.erase(path);
  }
  if (contains(ifaces, kServiceIface)) {
    services.erase(path);
    // Characteristics go with their service, even if BlueZ has not yet reported their own removal.
    std::erase_if(chars, [&](const auto& kv) { return kv.second.service == path; });
  }
  if (contains(ifaces, kDeviceIface)) remove_device(path);
  if (contains(ifaces, kAdapterIface)) {
    // The paths are collected first because remove_device erases from the map this loop walks,
    // which would invalidate its iterator.
    std::vector<std::string> gone;
    for (const auto& [dpath, d] : devices)
      if (d.adapter == path) gone.push_back(dpath);
    for (const auto& d : gone) remove_device(d);
    adapters.erase(path);
    scanning.erase(path);
    // The streams are closed last, so the disconnect events that remove_device emits for this
    // adapter's devices are queued before the end of the stream.
    if (auto it = event_streams.find(path); it != event_streams.end()) {
      close_all(it->second);
      event_streams.erase(it);
    }
  }
}

void ObjectCache::apply_properties(const std::string& path, const std::string& iface, const VariantMap& changed,
                                   const std::vector<std::string>& invalidated) {
  // Only these three interfaces carry properties that are tracked after an object is added;
  // changes on others, including the service interface, are ignored.
  if (iface == kDeviceIface) {
    update_device(path, changed, invalidated);
  } else if (iface == kCharIface) {
    update_char(path, changed);
  } else if (iface == kAdapterIface) {
    update_adapter(path, changed, invalidated);
  }
}

void ObjectCache::forget_everything() {
  // Closing has to come before the reset: the cache holds the list of streams, and once that is
  // gone there is nothing left here to end them through. The reset also clears bluez_owner and
  // bus_lost, so a value that must survive has to be set again afterwards.
  close_streams();
  *this = ObjectCache{};
}

void ObjectCache::close_streams() {
  for (auto& [_, streams] : event_streams) close_all(streams);
  for (auto& [_, streams] : notify_streams) close_all(streams);
}

void ObjectCache::emit(const std::string& adapter, const CentralEvent& ev) {
  // An event for an adapter without streams is dropped, not kept for a later listener.
  auto it = event_streams.find(adapter);
  if (it != event_streams.end()) send_all(it->second, ev);
}

// Handles whichever of the four known interfaces the map contains. An adapter, service or
// characteristic already recorded at this path is overwritten, while a known device is updated in
// place so that its changes are reported as such. Only the device branch emits events, and for a
// new device only when live is set.
void ObjectCache::add_interfaces(const std::string& path, const InterfaceMap& ifaces, bool live) {
  if (auto it = ifaces.find(kAdapterIface); it != ifaces.end()) {
    const auto& p = it->second;
    AdapterRec& a = adapters[path];
    a.name = basename(path);
    a.address = prop<std::string>(p, "Address").value_or("");
    // Alias is preferred, then Name, then an empty string.
    a.alias = prop<std::string>(p, "Alias").value_or(prop<std::string>(p, "Name").value_or(""));
    a.powered = prop<bool>(p, "Powered").value_or(false);
    a.discovering = prop<bool>(p, "Discovering").value_or(false);
  }
  if (auto it = ifaces.find(kDeviceIface); it != ifaces.end()) {
    const auto& p = it->second;
    auto address = prop<std::string>(p, "Address");
    if (!address) return;  // no id without an address
    const bool known = devices.contains(path);
    if (known) {
      // Only possible for a signal queued before the snapshot: treat it as an update.
      update_device(path, p, {});
    } else {
      DeviceRec d;
      auto adapter = prop<sdbus::ObjectPath>(p, "Adapter");
      // Without an Adapter property the parent path is used: "/org/bluez/hci0/dev_X" gives
      // "/org/bluez/hci0".
      d.adapter = adapter ? std::string(*adapter) : path.substr(0, path.rfind('/'));
      d.address = *address;
      d.name = prop<std::string>(p, "Name");
      d.rssi = prop<std::int16_t>(p, "RSSI");
      d.tx_power = prop<std::int16_t>(p, "TxPower");
      if (auto m = p.find("ManufacturerData"); m != p.end()) d.manufacturer_data = read_manufacturer_data(m->second);
      if (auto s = p.find("ServiceData"); s != p.end()) d.service_data = read_service_data(s->second);
      if (auto u = p.find("UUIDs"); u != p.end()) d.uuids = read_uuids(u->second);
      d.connected = prop<bool>(p, "Connected").value_or(false);
      d.services_resolved = prop<bool>(p, "ServicesResolved").value_or(false);
      // The record has been moved into the map, so everything below reads it through rec and not
      // d.
      const DeviceRec& rec = devices.emplace(path, std::move(d)).first->second;
      if (live) {
        const PeripheralId id = peripheral_id_from_address(rec.address);
        // Discovery is announced first, so a listener knows the id before any advertisement or
        // connection event mentions it.
        emit(rec.adapter, event::DeviceDiscovered{id});
        // BlueZ adds a device when it hears it; during a scan its data is that advertisement.
        // Outside a scan it may be an old record, so its data is not an advertisement.
        auto a = adapters.find(rec.adapter);
        // Either sign is enough: this client started a scan on the adapter, or BlueZ reports the
        // adapter as discovering.
        const bool in_scan = scanning.contains(rec.adapter) || (a != adapters.end() && a->second.discovering);
        if (in_scan) {
          if (!rec.manufacturer_data.empty())
            emit(rec.adapter, event::ManufacturerDataAdvertisement{id, rec.manufacturer_data});
          if (!rec.service_data.empty()) emit(rec.adapter, event::ServiceDataAdvertisement{id, rec.service_data});
          if (!rec.uuids.empty()) emit(rec.adapter, event::ServicesAdvertisement{id, rec.uuids});
        }
        if (rec.connected) emit(rec.adapter, event::DeviceConnected{id});
      }
    }
  }
  if (auto it = ifaces.find(kServiceIface); it != ifaces.end()) {
    const auto& p = it->second;
    auto device = prop<sdbus::ObjectPath>(p, "Device");
    auto uuid = prop<std::string>(p, "UUID");
    // A service without a device path or a parsable UUID is not recorded. Primary counts as true
    // when it is absent.
    if (device && uuid && Uuid::parse(*uuid)) {
      services[path] = ServiceRec{std::string(*device), *Uuid::parse(*uuid), prop<bool>(p, "Primary").value_or(true)};
    }
  }
  if (auto it = ifaces.find(kCharIface); it != ifaces.end()) {
    const auto& p = it->second;
    auto service = prop<sdbus::ObjectPath>(p, "Service");
    auto uuid = prop<std::string>(p, "UUID");
    if (service && uuid && Uuid::parse(*uuid)) {
      CharRec c;
      c.service = std::string(*service);
      c.uuid = *Uuid::parse(*uuid);
      // Absent flags are read as an empty list.
      c.props = read_char_flags(prop<std::vector<std::string>>(p, "Flags").value_or(std::vector<std::string>{}));
      c.notifying = prop<bool>(p, "Notifying").value_or(false);
      c.mtu = prop<std::uint16_t>(p, "MTU");
      chars[path] = std::move(c);
    }
  }
}

// Forgets a device with all its services and characteristics. A device that was still connected is
// first reported as disconnected, so listeners do not keep it as connected. Unknown paths are
// ignored, which makes a repeated removal harmless.
void ObjectCache::remove_device(const std::string& path) {
  auto it = devices.find(path);
  if (it == devices.end()) return;
  if (it->second.connected)
    emit(it->second.adapter, event::DeviceDisconnected{peripheral_id_from_address(it->second.address)});
  link_down(path);
  // Characteristics name only their service, so the device's service paths are gathered first and
  // then used to erase both tables.
  std::set<std::string> gone;
  for (const auto& [spath, s] : services)
    if (s.device == path) gone.insert(spath);
  std::erase_if(chars, [&](const auto& kv) { return gone.contains(kv.second.service); });
  std::erase_if(services, [&](const auto& kv) { return gone.contains(kv.first); });
  devices.erase(it);
}

// Ends what depends on the link to a device: its notification streams and this client's record of
// notify sessions. If those records stayed, subscribe() would take the session as still running
// after a reconnect and would not send StartNotify.
void ObjectCache::link_down(const std::string& device_path) {
  if (auto it = notify_streams.find(device_path); it != notify_streams.end()) {
    close_all(it->second);
    notify_streams.erase(it);
  }
  // BlueZ ends a client's notify sessions with the link.
  std::erase_if(subscribed, [&](const std::string& cpath) {
    auto c = chars.find(cpath);
    // An entry whose characteristic or service is already gone can no longer be traced to a
    // device, so it is dropped as well.
    if (c == chars.end()) return true;
    auto s = services.find(c->second.service);
    return s == services.end() || s->second.device == device_path;
  });
}

void ObjectCache::update_adapter(const std::string& path, const VariantMap& changed_props,
                                 const std::vector<std::string>& invalidated) {
  auto it = adapters.find(path);
  if (it == adapters.end()) return;
  AdapterRec& a = it->second;
  if (auto v = prop<std::string>(changed_props, "Alias")) a.alias = *v;
  if (auto v = prop<bool>(changed_props, "Discovering")) {
    a.discovering = *v;
    // Once discovery has stopped or the adapter is off, this client's scan is over too, whoever
    // ended it.
    if (!*v) scanning.erase(path);
  }
  if (auto v = prop<bool>(changed_props, "Powered")) {
    const bool was = a.powered;
    a.powered = *v;
    if (!*v) scanning.erase(path);
    // Only a real change is reported; a signal repeating the current power state emits nothing.
    if (was != *v) emit(path, event::StateUpdate{*v ? AdapterState::powered_on : AdapterState::powered_off});
  }
  (void)invalidated;
}

void ObjectCache::update_device(const std::string& path, const VariantMap& changed_props,
                                const std::vector<std::string>& invalidated) {
  auto it = devices.find(path);
  if (it == devices.end()) return;
  DeviceRec& d = it->second;
  const PeripheralId id = peripheral_id_from_address(d.address);
  bool updated = false;

  // Invalidated properties are cleared before the new values are applied, so a name present in
  // both lists ends up with its new value. Clearing alone does not emit DeviceUpdated.
  for (const auto& name : invalidated) {
    if (name == "RSSI") d.rssi.reset();
    if (name == "TxPower") d.tx_power.reset();
    if (name == "Name") d.name.reset();
    if (name == "ManufacturerData") d.manufacturer_data.clear();
    if (name == "ServiceData") d.service_data.clear();
  }
  if (auto v = prop<std::string>(changed_props, "Name")) {
    d.name = *v;
    updated = true;
  }
  if (auto v = prop<std::int16_t>(changed_props, "RSSI")) {
    d.rssi = *v;
    updated = true;
  }
  if (auto v = prop<std::int16_t>(changed_props, "TxPower")) {
    d.tx_power = *v;
    updated = true;
  }
  if (auto v = prop<bool>(changed_props, "ServicesResolved")) d.services_resolved = *v;
  // The comparison with the stored state means a repeated Connected value produces no second
  // event.
  if (auto v = prop<bool>(changed_props, "Connected"); v && *v != d.connected) {
    d.connected = *v;
    if (*v) {
      emit(d.adapter, event::DeviceConnected{id});
    } else {
      // Cleared even if BlueZ sends no ServicesResolved change, so that a later connect() does not
      // take the old link's services as ready.
      d.services_resolved = false;
      link_down(path);
      emit(d.adapter, event::DeviceDisconnected{id});
    }
  }
  // One event covers the whole signal: a change of both Name and RSSI emits DeviceUpdated once.
  if (updated) emit(d.adapter, event::DeviceUpdated{id});
  // Each of these signals is BlueZ passing on an advertisement just heard.
  if (auto m = changed_props.find("ManufacturerData"); m != changed_props.end()) {
    ManufacturerData data = read_manufacturer_data(m->second);
    // The record keeps a copy because the event below takes the data by move.
    d.manufacturer_data = data;
    emit(d.adapter, event::ManufacturerDataAdvertisement{id, std::move(data)});
  }
  if (auto s = changed_props.find("ServiceData"); s != changed_props.end()) {
    ServiceData data = read_service_data(s->second);
    d.service_data = data;
    emit(d.adapter, event::ServiceDataAdvertisement{id, std::move(data)});
  }
  if (auto u = changed_props.find("UUIDs"); u != changed_props.end()) {
    d.uuids = read_uuids(u->second);
    emit(d.adapter, event::ServicesAdvertisement{id, d.uuids});
  }
}

void ObjectCache::update_char(const std::string& path, const VariantMap& changed_props) {
  auto it = chars.find(path);
  if (it == chars.end()) return;
  CharRec& c = it->second;
  if (auto v = prop<bool>(changed_props, "Notifying")) c.notifying = *v;
  if (auto v = prop<std::uint16_t>(changed_props, "MTU")) c.mtu = *v;
  if (auto v = prop<std::vector<std::uint8_t>>(changed_props, "Value")) {
    // The value is not stored, only passed on. Its device is found through the service, and all
    // notification streams of that device get it; the two UUIDs tell the reader which
    // characteristic it came from.
    auto s = services.find(c.service);
    if (s == services.end()) return;
    auto streams = notify_streams.find(s->second.device);
    if (streams != notify_streams.end()) send_all(streams->second, ValueNotification{c.uuid, s->second.uuid, *v});
  }
}

}  // namespace tallymere::central::bluez
