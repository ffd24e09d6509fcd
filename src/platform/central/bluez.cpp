// The BLE central over BlueZ on the system D-Bus. One client per manager: its own bus connection
// and event-loop thread, and a cache of BlueZ's objects that ObjectManager and PropertiesChanged
// signals keep current. Peripherals, properties and characteristics are served from that cache;
// only actions (scan, connect, write, subscribe) go to BlueZ.
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/central.hpp"

namespace tallymere::central {
namespace {

constexpr const char* kBluezName = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";

using VariantMap = std::map<std::string, sdbus::Variant>;
using InterfaceMap = std::map<std::string, VariantMap>;
using ManagedObjects = std::map<sdbus::ObjectPath, InterfaceMap>;
using Clock = std::chrono::steady_clock;

// The error name always comes first in the text. start_scan relies on that: it recognises "already
// scanning" by a text that begins with the BlueZ error name.
std::string dbus_error_text(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return fmt::format("{}: {}", e.getName(), e.getMessage());
}

template <class T>
std::optional<T> prop(const VariantMap& props, const char* key) {
  // A missing key and a value of another type give the same empty result, so callers choose one
  // default for both. The type is checked first because get throws on a mismatch.
  auto it = props.find(key);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

ManufacturerData read_manufacturer_data(const sdbus::Variant& v) {
  ManufacturerData out;
  // A value of the wrong outer shape gives an empty map rather than an exception, which would
  // otherwise make the signal handler drop the rest of the signal.
  if (!v.containsValueOfType<std::map<std::uint16_t, sdbus::Variant>>()) return out;
  for (const auto& [cid, inner] : v.get<std::map<std::uint16_t, sdbus::Variant>>()) {
    if (inner.containsValueOfType<std::vector<std::uint8_t>>()) out[cid] = inner.get<std::vector<std::uint8_t>>();
  }
  return out;
}

ServiceData read_service_data(const sdbus::Variant& v) {
  ServiceData out;
  if (!v.containsValueOfType<std::map<std::string, sdbus::Variant>>()) return out;
  for (const auto& [key, inner] : v.get<std::map<std::string, sdbus::Variant>>()) {
    // Keys that are no UUID are passed over one by one; the remaining entries are still returned.
    auto uuid = Uuid::parse(key);
    if (uuid && inner.containsValueOfType<std::vector<std::uint8_t>>()) out[*uuid] = inner.get<std::vector<std::uint8_t>>();
  }
  return out;
}

std::vector<Uuid> read_uuids(const sdbus::Variant& v) {
  std::vector<Uuid> out;
  if (!v.containsValueOfType<std::vector<std::string>>()) return out;
  for (const auto& s : v.get<std::vector<std::string>>()) {
    // Order and duplicates are kept as BlueZ lists them; only texts that do not parse drop out.
    if (auto u = Uuid::parse(s)) out.push_back(*u);
  }
  return out;
}

std::uint16_t read_char_flags(const std::vector<std::string>& flags) {
  static const std::map<std::string, std::uint16_t, std::less<>> kFlags = {
      {"broadcast", char_prop::broadcast},
      {"read", char_prop::read},
      {"write-without-response", char_prop::write_without_response},
      {"write", char_prop::write},
      {"notify", char_prop::notify},
      {"indicate", char_prop::indicate},
      {"authenticated-signed-writes", char_prop::authenticated_signed_writes},
      {"extended-properties", char_prop::extended_properties},
  };
  std::uint16_t bits = 0;
  for (const auto& f : flags) {
    // "read" with "notify" gives 2 | 16 = 18. An empty or fully unknown list gives 0, which
    // subscribe() then refuses as a characteristic that does not notify.
    if (auto it = kFlags.find(f); it != kFlags.end()) bits |= it->second;
  }
  return bits;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// "/org/bluez/hci0" gives "hci0"; a text without a slash comes back whole.
std::string basename(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Object paths sort hci2 before hci10.
bool path_less(const std::string& a, const std::string& b) {
  // Comparing lengths first makes trailing numbers sort by value as long as they have no leading
  // zeros: "/org/bluez/hci2" has 15 characters and "/org/bluez/hci10" has 16, while plain text
  // order would put hci10 first. Paths of equal length fall back to text order.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Matches both the spoken form and the run-together form found in D-Bus error names, in any case.
// The cast to unsigned char is needed because tolower is undefined for negative char values.
bool mentions_not_connected(const std::string& text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("not connected") != std::string::npos || lower.find("notconnected") != std::string::npos;
}

struct AdapterRec {
  std::string name;
  std::string address;
  std::string alias;
  bool powered = false;
  bool discovering = false;
};

// One device as last heard from BlueZ. `adapter` is the adapter's object path, not its short name,
// and serves as the key into Cache::adapters and Cache::event_streams. services_resolved is
// cleared whenever a signal takes the link down, so a later connect() waits for a fresh
// resolution.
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

// `device` is the object path of the owning device. Services point up to their device and
// characteristics up to their service; nothing points down, so listing or removing children means
// scanning the maps.
struct ServiceRec {
  std::string device;
  Uuid uuid;
  bool primary = true;
};

// `service` is the parent's object path, so reaching the device takes two look-ups: characteristic
// to service, then service to device. `mtu` stays empty while BlueZ has not given one, and write()
// then assumes the smallest packet.
struct CharRec {
  std::string service;
  Uuid uuid;
  std::uint16_t props = 0;
  bool notifying = false;
  std::optional<std::uint16_t> mtu;
};

// Everything the signals change, guarded by one mutex. Events are queued into the streams while it
// is held, so each stream sees them in signal order.
struct Cache {
  // Doubles as the "BlueZ is reachable" flag: calls and look-ups that need BlueZ test it for empty
  // before anything else.
  std::string bluez_owner;  // unique name of org.bluez; empty while it is not on the bus
  // Set for good once the bus connection is gone (the daemon ended or restarted): every call fails
  // with this text. A new manager connects afresh.
  std::optional<std::string> bus_lost;
  // These four maps are keyed by D-Bus object path.
  std::map<std::string, AdapterRec> adapters;
  std::map<std::string, DeviceRec> devices;
  std::map<std::string, ServiceRec> services;
  std::map<std::string, CharRec> chars;
  std::set<std::string> scanning;    // adapters this client started discovery on
  std::set<std::string> subscribed;  // characteristics this client holds a notify session on
  // Weak pointers leave ownership with the reader: a stream its reader has let go of is not kept
  // alive by the cache.
  std::map<std::string, std::vector<std::weak_ptr<EventStream>>> event_streams;         // by adapter
  std::map<std::string, std::vector<std::weak_ptr<NotificationStream>>> notify_streams;  // by device
};

using rt::close_all;
using rt::send_all;

// The D-Bus side shared by the manager, its adapters and their peripherals through shared_ptr, so
// it lives until the last of them is gone. The event-loop thread applies signals to `cache` and
// then notifies `changed`; threads calling the central read `cache` under `mu`, send their actions
// through call() and, where an action completes later, wait on `changed` until a signal shows the
// result.
class Client {
 public:
  static Result<std::shared_ptr<Client>> open(const BluezOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const BluezOptions& options() const { return options_; }

  // Calls a BlueZ method; the reply, or the D-Bus error as text.
  Result<sdbus::MethodReply> call(const std::string& path, const char* iface, const char* method,
                                  const std::function<void(sdbus::MethodCall&)>& args,
                                  std::chrono::milliseconds timeout);

  // Not recursive, and call() takes it itself, so it must be released before call(). Holding it
  // across a blocking D-Bus call would also stop the event loop from applying the very signals a
  // caller waits for.
  std::mutex mu;
  // It does not say what changed or for which device, so waiters must test their own condition in
  // a predicate.
  std::condition_variable changed;  // notified after every applied signal
  Cache cache;

 private:
  explicit Client(const BluezOptions& options) : options_(options) {}
  void on_interfaces_added(sdbus::Message& msg);
  void on_interfaces_removed(sdbus::Message& msg);
  void on_properties_changed(sdbus::Message& msg);
  void on_name_owner_changed(sdbus::Message& msg);
  // Reads cache.bluez_owner, so mu must be held.
  bool from_bluez(const sdbus::Message& msg);
  void load_objects(const ManagedObjects& objects);  // mu held

  // All with mu held.
  void add_interfaces(const std::string& path, const InterfaceMap& ifaces, bool live);
  void remove_device(const std::string& path);
  void update_adapter(const std::string& path, const VariantMap& changed, const std::vector<std::string>& invalidated);
  void update_device(const std::string& path, const VariantMap& changed, const std::vector<std::string>& invalidated);
  void update_char(const std::string& path, const VariantMap& changed);
  void emit(const std::string& adapter, const CentralEvent& ev);
  // Ends what lives only as long as the device's link: its notification streams and this client's
  // notify sessions on it. It emits no event; the callers do that.
  void link_down(const std::string& device_path);
  void forget_everything();
  // The event-loop thread. A lost bus connection ends the loop with an exception; it becomes the
  // failure of every later call and the end of every stream, never an abort of the process.
  void run_event_loop();

  // A copy, because the caller's options need not outlive the client.
  BluezOptions options_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::vector<sdbus::Slot> slots_;
  std::thread loop_;
};

// With mu held: why BlueZ cannot be reached, for calls that need it.
std::string unavailable_text(const Cache& cache, std::string_view without_bluez) {
  if (cache.bus_lost) return fmt::format("D-Bus system bus connection lost (disconnected): {}", *cache.bus_lost);
  return std::string(without_bluez);
}

Result<std::shared_ptr<Client>> Client::open(const BluezOptions& options) {
  // Plain new because the constructor is private and make_shared could not reach it. From here
  // each early return destroys the half-built client, whose destructor copes with a missing
  // connection and a thread that was never started.
  std::shared_ptr<Client> c(new Client(options));
  try {
    c->conn_ = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return std::unexpected(fmt::format("D-Bus system bus unavailable: {}", dbus_error_text(e)));
  }
  // The handlers capture a raw pointer. A shared_ptr stored in the client's own slots would be a
  // cycle that keeps the client alive for good.
  Client* self = c.get();
  // Wraps a member handler so that no exception leaves it. The handlers unpack the whole message
  // before they lock or change anything, which is why a message that fails to unpack leaves the
  // cache untouched.
  auto guarded = [self](void (Client::*fn)(sdbus::Message&)) {
    return [self, fn](sdbus::Message& msg) {
      try {
        (self->*fn)(msg);
      } catch (const std::exception&) {
        // A malformed signal is dropped; the cache stays as it was.
      }
    };
  };
  try {
    // Matches go in before the snapshot so nothing between the two is missed.
    c->slots_.push_back(c->conn_->addMatch(
        "type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        guarded(&Client::on_interfaces_added)));
    c->slots_.push_back(c->conn_->addMatch(
        "type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        guarded(&Client::on_interfaces_removed)));
    c->slots_.push_back(c->conn_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        guarded(&Client::on_properties_changed)));
    c->slots_.push_back(c->conn_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        guarded(&Client::on_name_owner_changed)));

    auto bus = sdbus::createProxy(*c->conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // The bus stamps signals with the sender's unique name, in the form ":1.42", not with
    // "org.bluez". The owner is therefore looked up here for from_bluez() to compare against.
    auto owner_call = bus->createMethodCall("org.freedesktop.DBus", "GetNameOwner");
    owner_call << std::string(kBluezName);
    std::string owner;
    try {
      auto reply = bus->callMethod(owner_call, options.call_timeout);
      reply >> owner;
    } catch (const sdbus::Error& e) {
      // Having no owner simply means that BlueZ is not running, so it gets a plain text of its
      // own. Other errors, a timeout among them, keep their D-Bus name and message.
      if (e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return std::unexpected(std::string("Bluetooth service unavailable: org.bluez is not running on the system bus"));
      return std::unexpected(fmt::format("Bluetooth service unavailable: {}", dbus_error_text(e)));
    }

    // Asks for the whole object tree in one reply. After this the cache changes only through
    // signals, so this reply is the state they build on.
    auto root = sdbus::createProxy(*c->conn_, kBluezName, "/");
    auto objects_call = root->createMethodCall(kObjectManagerIface, "GetManagedObjects");
    ManagedObjects objects;
    try {
      auto reply = root->callMethod(objects_call, options.call_timeout);
      reply >> objects;
    } catch (const sdbus::Error& e) {
      return std::unexpected(fmt::format("Bluetooth service unavailable: {}", dbus_error_text(e)));
    }
    {
      // The loop thread does not exist yet, but load_objects() is written to run with mu held and
      // on_name_owner_changed() calls it that way too.
      std::lock_guard lk(c->mu);
      c->cache.bluez_owner = owner;
      c->load_objects(objects);
    }
    // Started last on purpose. Signals that arrive during the snapshot wait in the connection's
    // queue and are applied on top of it; if the loop ran earlier, an older snapshot could
    // overwrite newer signals, and from_bluez() would reject them for want of an owner.
    c->loop_ = std::thread([self] { self->run_event_loop(); });
  } catch (const sdbus::Error& e) {
    return std::unexpected(fmt::format("D-Bus system bus unavailable: {}", dbus_error_text(e)));
  }
  return c;
}

Client::~Client() {
  // The connection is missing when open() failed to reach the bus; then there is no loop to stop
  // either.
  if (conn_) {
    try {
      conn_->leaveEventLoop();
    } catch (const sdbus::Error&) {
      // The loop has already ended with the bus.
    }
  }
  if (loop_.joinable()) {
    // The last reference can be dropped on the loop thread itself. A thread cannot join itself, as
    // join would throw, so it is detached in that case.
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
  // The matches go once the loop has been told to stop. The streams are closed after that, so
  // readers still waiting on one see it end instead of waiting on a client that no longer exists.
  slots_.clear();
  std::lock_guard lk(mu);
  for (auto& [_, streams] : cache.event_streams) close_all(streams);
  for (auto& [_, streams] : cache.notify_streams) close_all(streams);
}

Result<sdbus::MethodReply> Client::call(const std::string& path, const char* iface, const char* method,
                                        const std::function<void(sdbus::MethodCall&)>& args,
                                        std::chrono::milliseconds timeout) {
  {
    std::lock_guard lk(mu);
    // Fails at once while BlueZ is away instead of sending a call that could only time out or
    // fail. The lock is released before the blocking call, so BlueZ may still leave in between;
    // that then shows up as a D-Bus error below.
    if (cache.bluez_owner.empty())
      return std::unexpected(unavailable_text(cache, "Bluetooth service unavailable: org.bluez left the system bus"));
  }
  try {
    auto proxy = sdbus::createProxy(*conn_, kBluezName, path);
    auto msg = proxy->createMethodCall(iface, method);
    // Methods without arguments are called with nullptr, which makes an empty std::function;
    // calling that would throw.
    if (args) args(msg);
    return proxy->callMethod(msg, timeout);
  } catch (const sdbus::Error& e) {
    // A call in flight when the bus connection goes gets sd-bus's own "Connection terminated";
    // it may come back before the loop has noted the loss.
    const bool lost = e.getName() == "org.freedesktop.DBus.Error.Disconnected" ||
                      (e.getName() == "org.freedesktop.DBus.Error.NoReply" && e.getMessage() == "Connection terminated");
    // The word "disconnected" marks this as a lost link for callers. Checking the error here
    // covers the short time in which cache.bus_lost is not yet set.
    if (lost) return std::unexpected(fmt::format("D-Bus system bus connection lost (disconnected): {}", dbus_error_text(e)));
    return std::unexpected(dbus_error_text(e));
  }
}

bool Client::from_bluez(const sdbus::Message& msg) {
  // Signals are accepted only from the current owner of org.bluez, never from another client.
  return !cache.bluez_owner.empty() && msg.getSender() == cache.bluez_owner;
}

void Client::load_objects(const ManagedObjects& objects) {
  // Adapters first, then devices, then GATT objects, so every child finds its parent.
  for (const char* iface : {kAdapterIface, kDeviceIface, kServiceIface, kCharIface}) {
    // One pass per interface over all objects, since the map's path order says nothing about
    // kinds. Each pass hands over a map with just that interface; passing all of them would let a
    // later kind in before its turn. live is false, so objects that already existed raise no
    // events.
    for (const auto& [path, ifaces] : objects) {
      auto it = ifaces.find(iface);
      if (it != ifaces.end()) add_interfaces(path, InterfaceMap{{iface, it->second}}, false);
    }
  }
}

void Client::on_interfaces_added(sdbus::Message& msg) {
  sdbus::ObjectPath path;
  InterfaceMap ifaces;
  msg >> path >> ifaces;
  {
    // The message is unpacked before the lock is taken, and waiters are notified after it is
    // released so that they do not wake only to block on mu.
    std::lock_guard lk(mu);
    if (!from_bluez(msg)) return;
    add_interfaces(path, ifaces, true);
  }
  changed.notify_all();
}

void Client::on_interfaces_removed(sdbus::Message& msg) {
  sdbus::ObjectPath path;
  std::vector<std::string> ifaces;
  msg >> path >> ifaces;
  {
    std::lock_guard lk(mu);
    if (!from_bluez(msg)) return;
    // One signal can name several interfaces of the same path, so these are separate tests and not
    // alternatives. They run from child to parent.
    if (contains(ifaces, kCharIface)) {
      cache.chars.erase(path);
      cache.subscribed.erase(path);
    }
    if (contains(ifaces, kServiceIface)) {
      cache.services.erase(path);
      // A characteristic without its service can no longer be traced to a device, so it goes with
      // the service even if its own removal signal has not come yet.
      std::erase_if(cache.chars, [&](const auto& kv) { return kv.second.service == path; });
    }
    if (contains(ifaces, kDeviceIface)) remove_device(path);
    if (contains(ifaces, kAdapterIface)) {
      // The paths are collected first because remove_device() erases from cache.devices, which
      // must not happen while that map is being walked.
      std::vector<std::string> gone;
      for (const auto& [dpath, d] : cache.devices)
        if (d.adapter == path) gone.push_back(dpath);
      for (const auto& d : gone) remove_device(d);
      cache.adapters.erase(path);
      cache.scanning.erase(path);
      // Done after the devices are removed, so that the DeviceDisconnected events of devices that
      // were connected still enter the streams before these end.
      if (auto it = cache.event_streams.find(path); it != cache.event_streams.end()) {
        close_all(it->second);
        cache.event_streams.erase(it);
      }
    }
  }
  changed.notify_all();
}

void Client::on_properties_changed(sdbus::Message& msg) {
  std::string iface;
  VariantMap changed_props;
  std::vector<std::string> invalidated;
  msg >> iface >> changed_props >> invalidated;
  // The body names only the interface; which object changed is given by the path in the message
  // header.
  const std::string path = msg.getPath();
  {
    std::lock_guard lk(mu);
    if (!from_bluez(msg)) return;
    if (iface == kDeviceIface) {
      update_device(path, changed_props, invalidated);
    } else if (iface == kCharIface) {
      update_char(path, changed_props);
    } else if (iface == kAdapterIface) {
      update_adapter(path, changed_props, invalidated);
    }
  }
  // Sent even when nothing relevant changed. Waiters test their predicate again, so an extra
  // wake-up costs little and does no harm.
  changed.notify_all();
}

void Client::on_name_owner_changed(sdbus::Message& msg) {
  std::string name, old_owner, new_owner;
  msg >> name >> old_owner >> new_owner;
  if (name != kBluezName) return;
  {
    std::lock_guard lk(mu);
    // Runs for every change of owner, whether BlueZ left, started or was replaced, because cached
    // paths and notify sessions belong to the old process. The owner is now empty, so calls are
    // refused until the new objects are loaded, and waiters in connect() or disconnect() find
    // their device gone.
    forget_everything();
  }
  changed.notify_all();
  if (new_owner.empty()) return;
  // A restarted bluetoothd: take its objects afresh. Nothing of it is reported as an event; the
  // streams of the old one have ended.
  try {
    // Fetched without mu held, so other threads can go on reading the emptied cache and fail at
    // once rather than block for up to call_timeout.
    auto root = sdbus::createProxy(*conn_, kBluezName, "/");
    auto call = root->createMethodCall(kObjectManagerIface, "GetManagedObjects");
    ManagedObjects objects;
    auto reply = root->callMethod(call, options_.call_timeout);
    reply >> objects;
    std::lock_guard lk(mu);
    // Owner and objects are set under one lock, so no thread sees BlueZ as present while its
    // adapters are still being filled in.
    cache.bluez_owner = new_owner;
    load_objects(objects);
  } catch (const sdbus::Error&) {
    std::lock_guard lk(mu);
    // Even without an object list the new owner is recorded, so that from_bluez() accepts its
    // later signals and these can fill the cache.
    cache.bluez_owner = new_owner;
  }
  changed.notify_all();
}

// Body of loop_. enterEventLoop() returns normally after the destructor's leaveEventLoop(); an
// exception means that the connection failed, and its text becomes the lasting reason in
// cache.bus_lost.
void Client::run_event_loop() {
  std::string why;
  try {
    conn_->enterEventLoop();
    return;  // left on purpose
  } catch (const sdbus::Error& e) {
    why = dbus_error_text(e);
  } catch (const std::exception& e) {
    why = e.what();
  }
  {
    std::lock_guard lk(mu);
    // Must come before bus_lost is set: forget_everything() replaces the whole cache and would
    // wipe the reason again. Both happen under one lock, so nobody sees an empty cache without the
    // reason.
    forget_everything();
    cache.bus_lost = std::move(why);
  }
  changed.notify_all();
}

// Closes the streams before dropping them, because their readers hold them too and would otherwise
// wait for items that cannot come. The reset also empties the owner, `scanning` and `subscribed`.
void Client::forget_everything() {
  for (auto& [_, streams] : cache.event_streams) close_all(streams);
  for (auto& [_, streams] : cache.notify_streams) close_all(streams);
  cache = Cache{};
}

// An event for an adapter nobody listens to is dropped and not kept for a later stream, which is
// how events() can promise only what happens from then on.
void Client::emit(const std::string& adapter, const CentralEvent& ev) {
  auto it = cache.event_streams.find(adapter);
  if (it != cache.event_streams.end()) send_all(it->second, ev);
}

// Enters new objects into the cache, from the snapshot (live false) or from a signal (live true).
// Only live devices raise events. An adapter, service or characteristic already known is
// overwritten, while a known device goes through update_device().
void Client::add_interfaces(const std::string& path, const InterfaceMap& ifaces, bool live) {
  if (auto it = ifaces.find(kAdapterIface); it != ifaces.end()) {
    const auto& p = it->second;
    AdapterRec& a = cache.adapters[path];
    a.name = basename(path);
    a.address = prop<std::string>(p, "Address").value_or("");
    // Alias is preferred, then Name, then an empty text.
    a.alias = prop<std::string>(p, "Alias").value_or(prop<std::string>(p, "Name").value_or(""));
    a.powered = prop<bool>(p, "Powered").value_or(false);
    a.discovering = prop<bool>(p, "Discovering").value_or(false);
  }
  if (auto it = ifaces.find(kDeviceIface); it != ifaces.end()) {
    const auto& p = it->second;
    auto address = prop<std::string>(p, "Address");
    if (!address) return;  // no id without an address
    const bool known = cache.devices.contains(path);
    if (known) {
      // Only possible for a signal queued before the snapshot: treat it as an update.
      update_device(path, p, {});
    } else {
      DeviceRec d;
      auto adapter = prop<sdbus::ObjectPath>(p, "Adapter");
      // Without an Adapter property the parent path serves: "/org/bluez/hci0/dev_X" gives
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
      // `d` has been moved from, so the events below read the stored record. References into a
      // std::map stay valid while other entries come and go.
      const DeviceRec& rec = cache.devices.emplace(path, std::move(d)).first->second;
      if (live) {
        const PeripheralId id = peripheral_id_from_address(rec.address);
        // Discovery is announced first, so that a reader knows the id before its advertisement or
        // connection events arrive.
        emit(rec.adapter, event::DeviceDiscovered{id});
        // BlueZ adds a device when it hears it; during a scan its data is that advertisement.
        // Outside a scan it may be an old record, so its data is not an advertisement.
        auto a = cache.adapters.find(rec.adapter);
        // cache.scanning covers this client's own scan even before the Discovering signal has
        // come; `discovering` also covers scans started by other programs.
        const bool scanning = cache.scanning.contains(rec.adapter) || (a != cache.adapters.end() && a->second.discovering);
        if (scanning) {
          if (!rec.manufacturer_data.empty()) emit(rec.adapter, event::ManufacturerDataAdvertisement{id, rec.manufacturer_data});
          if (!rec.service_data.empty()) emit(rec.adapter, event::ServiceDataAdvertisement{id, rec.service_data});
          if (!rec.uuids.empty()) emit(rec.adapter, event::ServicesAdvertisement{id, rec.uuids});
        }
        // A device can appear already connected. Since its record starts out as connected,
        // update_device() would see no change later and would not report the link.
        if (rec.connected) emit(rec.adapter, event::DeviceConnected{id});
      }
    }
  }
  if (auto it = ifaces.find(kServiceIface); it != ifaces.end()) {
    const auto& p = it->second;
    auto device = prop<sdbus::ObjectPath>(p, "Device");
    auto uuid = prop<std::string>(p, "UUID");
    // A service needs both its device and a readable UUID. One that is left out also hides its
    // characteristics, since services() reaches them only through a cached service.
    if (device && uuid && Uuid::parse(*uuid)) {
      cache.services[path] = ServiceRec{std::string(*device), *Uuid::parse(*uuid), prop<bool>(p, "Primary").value_or(true)};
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
      // Missing flags count as none, so no bit is set and subscribe() refuses the characteristic.
      c.props = read_char_flags(prop<std::vector<std::string>>(p, "Flags").value_or(std::vector<std::string>{}));
      c.notifying = prop<bool>(p, "Notifying").value_or(false);
      c.mtu = prop<std::uint16_t>(p, "MTU");
      cache.chars[path] = std::move(c);
    }
  }
}

// The caller's path must not be a reference to the key in cache.devices, as that key dies in the
// last line. Callers therefore pass a path from the message or a copied list. An unknown path does
// nothing.
void Client::remove_device(const std::string& path) {
  auto it = cache.devices.find(path);
  if (it == cache.devices.end()) return;
  // Reported while the record still exists, since adapter path and address come from it. A device
  // that was not connected leaves without an event.
  if (it->second.connected) emit(it->second.adapter, event::DeviceDisconnected{peripheral_id_from_address(it->second.address)});
  link_down(path);
  std::set<std::string> services;
  // Characteristics name only their service, so the device's service paths are gathered first and
  // used to erase both maps.
  for (const auto& [spath, s] : cache.services)
    if (s.device == path) services.insert(spath);
  std::erase_if(cache.chars, [&](const auto& kv) { return services.contains(kv.second.service); });
  std::erase_if(cache.services, [&](const auto& kv) { return services.contains(kv.first); });
  cache.devices.erase(it);
}

void Client::link_down(const std::string& device_path) {
  if (auto it = cache.notify_streams.find(device_path); it != cache.notify_streams.end()) {
    close_all(it->second);
    cache.notify_streams.erase(it);
  }
  // BlueZ ends a client's notify sessions with the link.
  std::erase_if(cache.subscribed, [&](const std::string& cpath) {
    auto c = cache.chars.find(cpath);
    if (c == cache.chars.end()) return true;
    auto s = cache.services.find(c->second.service);
    return s == cache.services.end() || s->second.device == device_path;
  });
}

void Client::update_adapter(const std::string& path, const VariantMap& changed_props,
                            const std::vector<std::string>& invalidated) {
  auto it = cache.adapters.find(path);
  if (it == cache.adapters.end()) return;
  AdapterRec& a = it->second;
  if (auto v = prop<std::string>(changed_props, "Alias")) a.alias = *v;
  // When discovery stops for any reason, this client's scan counts as over too; start_scan() has
  // to be called again.
  if (auto v = prop<bool>(changed_props, "Discovering")) {
    a.discovering = *v;
    if (!*v) cache.scanning.erase(path);
  }
  if (auto v = prop<bool>(changed_props, "Powered")) {
    const bool was = a.powered;
    a.powered = *v;
    if (!*v) cache.scanning.erase(path);
    // Reported only on a real change, so a repeated value gives no second StateUpdate.
    if (was != *v) emit(path, event::StateUpdate{*v ? AdapterState::powered_on : AdapterState::powered_off});
  }
  (void)invalidated;
}

// Applies one PropertiesChanged signal to a known device and turns it into events. mu is held
// throughout, so a reader that reacts to the first event by calling properties() sees the signal
// fully applied, not half of it.
void Client::update_device(const std::string& path, const VariantMap& changed_props,
                           const std::vector<std::string>& invalidated) {
  auto it = cache.devices.find(path);
  if (it == cache.devices.end()) return;
  DeviceRec& d = it->second;
  const PeripheralId id = peripheral_id_from_address(d.address);
  bool updated = false;

  // Invalidated names come without a value, so the cached one is dropped. This runs before the new
  // values are stored and raises no event by itself.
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
  // Handled before Connected, so that a signal carrying ServicesResolved true together with
  // Connected false still ends with the services unresolved.
  if (auto v = prop<bool>(changed_props, "ServicesResolved")) d.services_resolved = *v;
  // Compared with the cached state, so a repeated value gives no second event and does not end the
  // streams again.
  if (auto v = prop<bool>(changed_props, "Connected"); v && *v != d.connected) {
    d.connected = *v;
    if (*v) {
      emit(d.adapter, event::DeviceConnected{id});
    } else {
      d.services_resolved = false;
      // The notification streams end before the disconnect is announced, so a reader that acts on
      // the event does not find them still open.
      link_down(path);
      emit(d.adapter, event::DeviceDisconnected{id});
    }
  }
  // At most one DeviceUpdated per signal, even if name, RSSI and TX power all changed, and only
  // for those three. Advertisement data is reported by its own events below.
  if (updated) emit(d.adapter, event::DeviceUpdated{id});
  // Each of these signals is BlueZ passing on an advertisement just heard.
  if (auto m = changed_props.find("ManufacturerData"); m != changed_props.end()) {
    ManufacturerData data = read_manufacturer_data(m->second);
    d.manufacturer_data = data;
    // Sent for each signal, even if the data equals what was cached, because every repetition is a
    // fresh advertisement. A value of the wrong shape is stored and sent as an empty map.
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

void Client::update_char(const std::string& path, const VariantMap& changed_props) {
  auto it = cache.chars.find(path);
  if (it == cache.chars.end()) return;
  CharRec& c = it->second;
  if (auto v = prop<bool>(changed_props, "Notifying")) c.notifying = *v;
  if (auto v = prop<std::uint16_t>(changed_props, "MTU")) c.mtu = *v;
  // Values are passed on and not cached. They go to each open stream of the owning device,
  // whichever characteristic sent them, so readers tell them apart by the two UUIDs.
  if (auto v = prop<std::vector<std::uint8_t>>(changed_props, "Value")) {
    auto s = cache.services.find(c.service);
    if (s == cache.services.end()) return;
    auto streams = cache.notify_streams.find(s->second.device);
    if (streams != cache.notify_streams.end()) send_all(streams->second, ValueNotification{c.uuid, s->second.uuid, *v});
  }
}

// ---------------------------------------------------------------------------------------------

class BluezPeripheral : public Peripheral {
 public:
  // Holds no device state, only the path into the shared cache. Methods look it up anew when
  // called, so an object kept after BlueZ dropped the device reports it as unknown instead of
  // reading a dead record.
  BluezPeripheral(std::shared_ptr<Client> client, std::string adapter_name, std::string path, PeripheralId id)
      : client_(std::move(client)), adapter_name_(std::move(adapter_name)), path_(std::move(path)), id_(std::move(id)) {}

  PeripheralId id() const override { return id_; }

  // Copies the record under the lock, so the result stays as it was however the cache changes. An
  // unknown device, also after BlueZ or the bus has gone, is a success without properties and not
  // a failure.
  Result<std::optional<PeripheralProperties>> properties() override {
    std::lock_guard lk(client_->mu);
    auto it = client_->cache.devices.find(path_);
    if (it == client_->cache.devices.end()) return std::optional<PeripheralProperties>();
    const DeviceRec& d = it->second;
    PeripheralProperties p;
    p.address = d.address;
    p.local_name = d.name;
    p.rssi = d.rssi;
    p.tx_power = d.tx_power;
    p.manufacturer_data = d.manufacturer_data;
    p.service_data = d.service_data;
    p.services = d.uuids;
    return std::optional<PeripheralProperties>(std::move(p));
  }

  Result<bool> is_connected() override {
    std::lock_guard lk(client_->mu);
    auto it = client_->cache.devices.find(path_);
    // An unknown device counts as not connected; this does not fail.
    return it != client_->cache.devices.end() && it->second.connected;
  }

  // Brings the link up in two stages: BlueZ's Connect, unless the link is already up, then a wait
  // until the event loop has seen the services resolved. At worst it blocks for connect_timeout
  // plus services_resolved_timeout, plus call_timeout for the closing Disconnect.
  Result<void> connect() override {
    const BluezOptions& opt = client_->options();
    bool up = false;
    {
      std::lock_guard lk(client_->mu);
      if (auto e = device_usable_locked(false); !e) return e;
      const DeviceRec& d = client_->cache.devices.at(path_);
      // Already usable, so nothing is sent. With the link up but the services still open, Connect
      // is skipped and only the wait is done.
      if (d.connected && d.services_resolved) return {};
      up = d.connected;
    }
    if (!up) {
      auto r = client_->call(path_, kDeviceIface, "Connect", nullptr, opt.connect_timeout);
      if (!r) return std::unexpected(fmt::format("connect to {} failed: {}", id_.text, r.error()));
    }
    // BlueZ resolves the services on its own once the link is up; only then is the link usable.
    std::unique_lock lk(client_->mu);
    // The reply to Connect can get here before the loop thread has applied Connected = true. A
    // cached "not connected" therefore counts as a lost link only after the link has been seen up
    // during this wait; without the flag a good connect could fail at once.
    bool seen_up = false;
    const bool done = client_->changed.wait_for(lk, opt.services_resolved_timeout, [&] {
      auto it = client_->cache.devices.find(path_);
      if (it == client_->cache.devices.end()) return true;
      if (it->second.connected) seen_up = true;
      return it->second.services_resolved || (seen_up && !it->second.connected);
    });
    auto it = client_->cache.devices.find(path_);
    if (it == client_->cache.devices.end())
      return std::unexpected(fmt::format("connect to {} failed: the peripheral vanished (disconnected)", id_.text));
    // The predicate held without resolved services, and the vanished device is already dealt with,
    // so the link came up and dropped again.
    if (done && !it->second.services_resolved)
      return std::unexpected(fmt::format("connect to {} failed: the link went down (disconnected)", id_.text));
    if (!done) {
      const bool link = it->second.connected;
      // call() locks mu itself, so keeping it here would deadlock. `link` is read beforehand
      // because `it` must not be used once the lock is gone.
      lk.unlock();
      // A link without services is of no use; drop it rather than leave it half open.
      (void)client_->call(path_, kDeviceIface, "Disconnect", nullptr, opt.call_timeout);
      if (!link) return std::unexpected(fmt::format("connect to {} failed: the link did not come up (disconnected)", id_.text));
      return std::unexpected(fmt::format("connect to {} failed: services not resolved within {} ms", id_.text,
                                         opt.services_resolved_timeout.count()));
    }
    return {};
  }

  Result<void> disconnect() override {
    {
      std::lock_guard lk(client_->mu);
      auto it = client_->cache.devices.find(path_);
      // Asking for a link that is already down to end is a success, also for a device that is no
      // longer known.
      if (it == client_->cache.devices.end() || !it->second.connected) return {};
    }
    auto r = client_->call(path_, kDeviceIface, "Disconnect", nullptr, client_->options().call_timeout);
    if (!r) return std::unexpected(fmt::format("disconnect from {} failed: {}", id_.text, r.error()));
    std::unique_lock lk(client_->mu);
    // Waits for the cache to show the link down, so that is_connected() normally agrees right
    // after the return. The result is ignored: BlueZ has accepted the request, and a late signal
    // is not a failure.
    client_->changed.wait_for(lk, client_->options().disconnect_wait, [&] {
      auto it = client_->cache.devices.find(path_);
      return it == client_->cache.devices.end() || !it->second.connected;
    });
    return {};
  }

  // Sends nothing to BlueZ, which resolves services by itself after a connect; this only waits for
  // the cache to say so.
  Result<void> discover_services() override {
    std::unique_lock lk(client_->mu);
    if (auto e = device_usable_locked(true); !e) return e;
    const auto limit = client_->options().services_resolved_timeout;
    const bool done = client_->changed.wait_for(lk, limit, [&] {
      auto it = client_->cache.devices.find(path_);
      return it == client_->cache.devices.end() || !it->second.connected || it->second.services_resolved;
    });
    // The wait also ends when the link or the device goes, and then this second check gives the
    // precise reason. Only when it passes is running out of time the cause left to report.
    if (auto e = device_usable_locked(true); !e) return e;
    if (!done) return std::unexpected(fmt::format("services of {} not resolved within {} ms", id_.text, limit.count()));
    return {};
  }

  // Builds the list from the cache by joining services to their characteristics by path. It is
  // empty when the device is unknown or its services have not arrived, with no error in either
  // case.
  std::vector<Service> services() override {
    std::lock_guard lk(client_->mu);
    std::vector<std::pair<std::string, Service>> found;
    for (const auto& [spath, s] : client_->cache.services) {
      if (s.device != path_) continue;
      Service svc{s.uuid, s.primary, {}};
      for (const auto& [cpath, c] : client_->cache.chars)
        if (c.service == spath) svc.characteristics.push_back(Characteristic{c.uuid, s.uuid, c.props, cpath});
      std::sort(svc.characteristics.begin(), svc.characteristics.end(),
                [](const Characteristic& a, const Characteristic& b) { return path_less(a.handle, b.handle); });
      found.emplace_back(spath, std::move(svc));
    }
    // Sorted by path length and then text, because the Service objects do not carry their path;
    // that is why it travels beside them in the pair.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return path_less(a.first, b.first); });
    std::vector<Service> out;
    for (auto& [_, s] : found) out.push_back(std::move(s));
    return out;
  }

  std::vector<Characteristic> characteristics() override {
    std::vector<Characteristic> out;
    // services() takes the lock itself, so it must not be held here.
    for (auto& s : services())
      for (auto& c : s.characteristics) out.push_back(std::move(c));
    return out;
  }

  Result<void> write(const Characteristic& ch, std::span<const std::uint8_t> value, WriteType type) override {
    std::optional<std::uint16_t> mtu;
    {
      std::lock_guard lk(client_->mu);
      auto c = char_locked(ch);
      if (!c) return std::unexpected(c.error());
      // Copied out because the record pointer is valid only while mu is held.
      mtu = (*c)->mtu;
    }
    std::vector<std::span<const std::uint8_t>> pieces;
    // A write command must fit one packet (MTU less 3; 20 bytes when BlueZ does not say). The
    // counter reads its command up to the '/', so the pieces in order make the same command.
    const std::size_t step = mtu && *mtu > 3 ? *mtu - 3u : 20u;
    if (type == WriteType::without_response && value.size() > step) {
      // 50 bytes with a step of 20 go out as 20, 20 and 10. Writes with response, short values and
      // empty ones take the other branch and stay in one piece.
      for (std::size_t off = 0; off < value.size(); off += step) pieces.push_back(value.subspan(off, std::min(step, value.size() - off)));
    } else {
      pieces.push_back(value);
    }
    const char* kind = type == WriteType::with_response ? "request" : "command";
    // Each piece is sent only after BlueZ has answered the one before, which keeps them in order.
    // The first failure stops the loop, so earlier pieces may already have reached the device.
    for (auto piece : pieces) {
      auto r = client_->call(
          ch.handle, kCharIface, "WriteValue",
          [&](sdbus::MethodCall& m) {
            m << std::vector<std::uint8_t>(piece.begin(), piece.end());
            m << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string(kind))}};
          },
          client_->options().call_timeout);
      if (!r) return std::unexpected(fmt::format("write to {} failed: {}", ch.uuid.to_string(), with_link_state(r.error())));
    }
    return {};
  }

  Result<void> subscribe(const Characteristic& ch) override {
    {
      std::lock_guard lk(client_->mu);
      auto c = char_locked(ch);
      if (!c) return std::unexpected(c.error());
      if (((*c)->props & (char_prop::notify | char_prop::indicate)) == 0)
        return std::unexpected(fmt::format("subscribe to {} failed: the characteristic does not notify", ch.uuid.to_string()));
      // BlueZ is asked once per characteristic and link; link_down() clears the entry, so after a
      // reconnect the call goes out again.
      if (client_->cache.subscribed.contains(ch.handle)) return {};
    }
    auto r = client_->call(ch.handle, kCharIface, "StartNotify", nullptr, client_->options().call_timeout);
    if (!r) return std::unexpected(fmt::format("subscribe to {} failed: {}", ch.uuid.to_string(), with_link_state(r.error())));
    std::lock_guard lk(client_->mu);
    // Looked up again because the lock was free during the call. If the link or the characteristic
    // went away meanwhile, an entry made now would outlive the link_down() that should have
    // cleared it.
    if (auto c = char_locked(ch); c) client_->cache.subscribed.insert(ch.handle);
    return {};
  }

  Result<void> unsubscribe(const Characteristic& ch) override {
    {
      std::lock_guard lk(client_->mu);
      auto c = char_locked(ch);
      if (!c) return std::unexpected(c.error());
      if (!client_->cache.subscribed.contains(ch.handle)) return {};
      // Erased before the call, so that even when StopNotify fails a later subscribe() asks BlueZ
      // again instead of trusting an uncertain session.
      client_->cache.subscribed.erase(ch.handle);
    }
    auto r = client_->call(ch.handle, kCharIface, "StopNotify", nullptr, client_->options().call_timeout);
    if (!r) return std::unexpected(fmt::format("unsubscribe from {} failed: {}", ch.uuid.to_string(), with_link_state(r.error())));
    return {};
  }

  // Opens the receiving end only; values flow once subscribe() has started a characteristic.
  // Taking the stream first avoids missing the earliest ones. Several streams can be open at once,
  // and the caller must keep the pointer, as the cache holds only a weak one.
  Result<std::shared_ptr<NotificationStream>> notifications() override {
    std::lock_guard lk(client_->mu);
    if (auto e = device_usable_locked(true); !e) return std::unexpected(e.error());
    auto stream = std::make_shared<NotificationStream>();
    client_->cache.notify_streams[path_].push_back(stream);
    return stream;
  }

 private:
  // With mu held: the device is known (and connected, when asked) and its adapter is powered.
  Result<void> device_usable_locked(bool need_link) {
    // The checks go from the widest cause to the narrowest, so the text names the service or the
    // adapter rather than a link that is down because of it. With need_link the texts contain
    // "disconnected", as callers expect for a lost link.
    if (client_->cache.bluez_owner.empty())
      return std::unexpected(unavailable_text(
          client_->cache, "Bluetooth service unavailable: org.bluez left the system bus (disconnected)"));
    auto it = client_->cache.devices.find(path_);
    if (it == client_->cache.devices.end())
      return std::unexpected(fmt::format("peripheral {} is no longer known to adapter {}{}", id_.text, adapter_name_,
                                         need_link ? " (disconnected)" : ""));
    auto a = client_->cache.adapters.find(it->second.adapter);
    // An adapter missing from the cache does not block the call; only one known to be off does.
    if (a != client_->cache.adapters.end() && !a->second.powered)
      return std::unexpected(fmt::format("Bluetooth adapter {} is powered off{}", adapter_name_, need_link ? " (disconnected)" : ""));
    if (need_link && !it->second.connected) return std::unexpected(fmt::format("peripheral {} is disconnected", id_.text));
    return {};
  }

  // With mu held: the characteristic as this peripheral knows it. The handle is only ever looked
  // up among this device's characteristics, never used as given.
  Result<const CharRec*> char_locked(const Characteristic& ch) {
    // The returned pointer leads into the cache, so callers copy what they need before they
    // release mu.
    if (auto e = device_usable_locked(true); !e) return std::unexpected(e.error());
    auto c = client_->cache.chars.find(ch.handle);
    if (c != client_->cache.chars.end()) {
      auto s = client_->cache.services.find(c->second.service);
      // The UUID must match as well as the owner, so a handle whose path BlueZ has since given to
      // another characteristic is refused.
      if (s != client_->cache.services.end() && s->second.device == path_ && c->second.uuid == ch.uuid) return &c->second;
    }
    return std::unexpected(fmt::format("characteristic {} is not known for peripheral {}", ch.uuid.to_string(), id_.text));
  }

  // Adds the link state to a BlueZ failure, so that a failure caused by a lost link says so.
  std::string with_link_state(const std::string& error) {
    // Either source is enough: BlueZ's text may report the loss before the signal has been
    // applied, and the cache may know it while the text is vague. This takes mu itself, so the
    // caller must not hold it.
    bool down = mentions_not_connected(error);
    {
      std::lock_guard lk(client_->mu);
      auto it = client_->cache.devices.find(path_);
      if (it == client_->cache.devices.end() || !it->second.connected) down = true;
    }
    return down ? error + " (peripheral disconnected)" : error;
  }

  std::shared_ptr<Client> client_;
  std::string adapter_name_;
  std::string path_;
  PeripheralId id_;
};

class BluezAdapter : public Adapter {
 public:
  // name_ is computed from path_, which works because path_ is declared, and so initialised,
  // first. Swapping the two members would read an unset path.
  BluezAdapter(std::shared_ptr<Client> client, std::string path)
      : client_(std::move(client)), path_(std::move(path)), name_(basename(path_)) {}

  // Gives a text such as: hci0 AA:BB:CC:DD:EE:FF "desk" powered on, discovering.
  Result<std::string> adapter_info() override {
    std::lock_guard lk(client_->mu);
    auto a = adapter_locked();
    if (!a) return std::unexpected(a.error());
    return fmt::format("{} {} \"{}\" powered {}{}", name_, (*a)->address, (*a)->alias, (*a)->powered ? "on" : "off",
                       (*a)->discovering ? ", discovering" : "");
  }

  Result<void> start_scan(const ScanFilter& filter) override {
    {
      std::lock_guard lk(client_->mu);
      auto a = adapter_locked();
      if (!a) return std::unexpected(a.error());
      if (!(*a)->powered) return std::unexpected(fmt::format("Bluetooth adapter {} is powered off", name_));
    }
    const auto timeout = client_->options().call_timeout;
    // The filter goes in before discovery starts, so that the scan runs with it from the first
    // advertisement. DuplicateData asks BlueZ to report repeated data too, which update_device()
    // passes on as fresh advertisements.
    auto f = client_->call(
        path_, kAdapterIface, "SetDiscoveryFilter",
        [&](sdbus::MethodCall& m) {
          std::map<std::string, sdbus::Variant> args{{"Transport", sdbus::Variant(std::string("le"))},
                                                     {"DuplicateData", sdbus::Variant(true)}};
          // Left out when empty, which is how "every advertisement" is asked for.
          if (!filter.services.empty()) {
            std::vector<std::string> uuids;
            for (const auto& u : filter.services) uuids.push_back(u.to_string());
            args.emplace("UUIDs", sdbus::Variant(uuids));
          }
          m << args;
        },
        timeout);
    if (!f) return std::unexpected(fmt::format("start scan on {} failed: {}", name_, f.error()));
    auto r = client_->call(path_, kAdapterIface, "StartDiscovery", nullptr, timeout);
    // Discovery sessions are per D-Bus client: "in progress" means this client already scans.
    if (!r && r.error().find("org.bluez.Error.InProgress") != 0)
      return std::unexpected(fmt::format("start scan on {} failed: {}", name_, r.error()));
    std::lock_guard lk(client_->mu);
    // Recorded only after BlueZ has agreed. From now on add_interfaces() takes the data of newly
    // added devices as advertisements.
    client_->cache.scanning.insert(path_);
    return {};
  }

  Result<void> stop_scan() override {
    {
      std::lock_guard lk(client_->mu);
      // Cleared before the call and not restored on failure, so this client stops claiming a scan
      // it no longer wants. The adapter's own `discovering` flag still follows BlueZ's signals.
      client_->cache.scanning.erase(path_);
    }
    auto r = client_->call(path_, kAdapterIface, "StopDiscovery", nullptr, client_->options().call_timeout);
    if (!r) return std::unexpected(fmt::format("stop scan on {} failed: {}", name_, r.error()));
    return {};
  }

  Result<std::shared_ptr<EventStream>> events() override {
    std::lock_guard lk(client_->mu);
    auto a = adapter_locked();
    if (!a) return std::unexpected(a.error());
    auto stream = std::make_shared<EventStream>();
    // Filed under the adapter's path, the same key emit() uses. Nothing cached is replayed into
    // the new stream.
    client_->cache.event_streams[path_].push_back(stream);
    return stream;
  }

  Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() override {
    std::vector<std::pair<std::string, std::string>> found;  // (address, path)
    {
      std::lock_guard lk(client_->mu);
      auto a = adapter_locked();
      if (!a) return std::unexpected(a.error());
      for (const auto& [dpath, d] : client_->cache.devices)
        if (d.adapter == path_) found.emplace_back(d.address, dpath);
    }
    // Sorts by address and then by path, so the order does not depend on when devices were found.
    // The objects are built after the lock is released, from the copied pairs.
    std::sort(found.begin(), found.end());
    std::vector<std::shared_ptr<Peripheral>> out;
    for (auto& [address, dpath] : found)
      out.push_back(std::make_shared<BluezPeripheral>(client_, name_, dpath, peripheral_id_from_address(address)));
    return out;
  }

 private:
  // With mu held: the adapter's record, or why there is none. The pointer is valid only until mu
  // is released.
  Result<const AdapterRec*> adapter_locked() {
    if (client_->cache.bluez_owner.empty())
      return std::unexpected(
          unavailable_text(client_->cache, "Bluetooth service unavailable: org.bluez left the system bus"));
    auto it = client_->cache.adapters.find(path_);
    if (it == client_->cache.adapters.end()) return std::unexpected(fmt::format("Bluetooth adapter {} is gone", name_));
    return &it->second;
  }

  std::shared_ptr<Client> client_;
  std::string path_;
  std::string name_;
};

class BluezManager : public Manager {
 public:
  explicit BluezManager(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  Result<std::vector<std::shared_ptr<Adapter>>> adapters() override {
    std::vector<std::string> paths;
    {
      std::lock_guard lk(client_->mu);
      if (client_->cache.bluez_owner.empty())
        return std::unexpected(unavailable_text(
            client_->cache, "Bluetooth service unavailable: org.bluez is not running on the system bus"));
      for (const auto& [path, _] : client_->cache.adapters) paths.push_back(path);
    }
    // The map is in plain text order, which puts hci10 before hci2, so the paths are sorted again.
    std::sort(paths.begin(), paths.end(), path_less);
    std::vector<std::shared_ptr<Adapter>> out;
    // New objects on every call, all on the same client. Scans and streams live in the shared
    // cache, so two Adapter objects for one path act on the same state.
    for (auto& p : paths) out.push_back(std::make_shared<BluezAdapter>(client_, p));
    return out;
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

// Fails when the bus or BlueZ cannot be reached at the start. Once a manager exists, BlueZ may
// leave and return and the same client follows it; after the bus connection is lost, only a new
// manager helps.
Result<std::shared_ptr<Manager>> bluez_manager(const BluezOptions& options) {
  auto client = Client::open(options);
  if (!client) return std::unexpected(client.error());
  return std::make_shared<BluezManager>(std::move(*client));
}

}  // namespace tallymere::central
