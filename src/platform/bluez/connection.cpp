/*
 * Holds one connection to the system bus and a cache of BlueZ's objects that signals keep current.
 * open subscribes, loads a snapshot and then starts the loop thread; from there the handlers run
 * on that thread, change the cache under mu and notify `changed`. Method calls go out through call
 * on the caller's thread. When org.bluez or the bus goes, the cache is emptied and call refuses
 * until an owner is known again.
 */
#include "platform/bluez/connection.hpp"

#include <fmt/format.h>

namespace tallymere::central::bluez {
namespace {

// The name must stay first: BluezAdapter::start_scan recognises an error by the beginning of this
// text.
std::string dbus_error_text(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return fmt::format("{}: {}", e.getName(), e.getMessage());
}

}  // namespace

Result<std::shared_ptr<BusConnection>> BusConnection::open(const BluezOptions& options) {
  // An early return below destroys this object, so the destructor has to cope with a null conn_
  // and a thread that was never started.
  std::shared_ptr<BusConnection> c(new BusConnection(options));
  try {
    c->conn_ = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return std::unexpected(fmt::format("D-Bus system bus unavailable: {}", dbus_error_text(e)));
  }
  // A raw pointer on purpose: a shared_ptr kept in the object's own slots and thread would hold it
  // alive for good.
  BusConnection* self = c.get();
  auto guarded = [self](void (BusConnection::*fn)(sdbus::Message&)) {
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
        guarded(&BusConnection::on_interfaces_added)));
    c->slots_.push_back(c->conn_->addMatch(
        "type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        guarded(&BusConnection::on_interfaces_removed)));
    c->slots_.push_back(c->conn_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        guarded(&BusConnection::on_properties_changed)));
    // This signal comes from the bus itself, so its handler does not use from_bluez. The arg0
    // match keeps out the owner changes of other names.
    c->slots_.push_back(c->conn_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        guarded(&BusConnection::on_name_owner_changed)));

    auto bus = sdbus::createProxy(*c->conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto owner_call = bus->createMethodCall("org.freedesktop.DBus", "GetNameOwner");
    owner_call << std::string(kBluezName);
    // Receives the unique name, such as ":1.7", which from_bluez compares with the sender of each
    // signal.
    std::string owner;
    try {
      auto reply = bus->callMethod(owner_call, options.call_timeout);
      reply >> owner;
    } catch (const sdbus::Error& e) {
      if (e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return std::unexpected(
            std::string("Bluetooth service unavailable: org.bluez is not running on the system bus"));
      return std::unexpected(fmt::format("Bluetooth service unavailable: {}", dbus_error_text(e)));
    }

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
      std::lock_guard lk(c->mu);
      c->cache.bluez_owner = owner;
      c->cache.load_objects(objects);
    }
    // Started last, so signals queued since the matches were added are applied on top of the
    // snapshot, and with the owner already set; without it from_bluez would drop them.
    c->loop_ = std::thread([self] { self->run_event_loop(); });
  } catch (const sdbus::Error& e) {
    return std::unexpected(fmt::format("D-Bus system bus unavailable: {}", dbus_error_text(e)));
  }
  return c;
}

BusConnection::~BusConnection() {
  if (conn_) {
    try {
      conn_->leaveEventLoop();
    } catch (const sdbus::Error&) {
      // The loop has already ended with the bus.
    }
  }
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
  // After a join no handler can be running any more, so the matches can be removed.
  slots_.clear();
  std::lock_guard lk(mu);
  // A stream handed out by an adapter's events() is shared with its reader and can outlive this
  // object, so it is closed here.
  cache.close_streams();
}

Result<sdbus::MethodReply> BusConnection::call(const std::string& path, const char* iface, const char* method,
                                               const std::function<void(sdbus::MethodCall&)>& args,
                                               std::chrono::milliseconds timeout) {
  {
    // mu is held for the owner check alone and not during the D-Bus call, so a slow reply does not
    // hold up the signal handlers. Callers must not hold mu themselves.
    std::lock_guard lk(mu);
    if (cache.bluez_owner.empty())
      return std::unexpected(unavailable_text(cache, "Bluetooth service unavailable: org.bluez left the system bus"));
  }
  try {
    auto proxy = sdbus::createProxy(*conn_, kBluezName, path);
    auto msg = proxy->createMethodCall(iface, method);
    // Null for methods without arguments, such as StartDiscovery.
    if (args) args(msg);
    return proxy->callMethod(msg, timeout);
  } catch (const sdbus::Error& e) {
    // A call in flight when the bus connection goes gets sd-bus's own "Connection terminated", or
    // the socket's error when it was closed under the call; either may come back before the loop
    // has noted the loss.
    const std::string& name = e.getName();
    // NoReply alone does not prove a loss, because a call that runs out of time gets it too; only
    // together with this message does it count as one. A timeout thus keeps its plain error text.
    const bool lost = name == "org.freedesktop.DBus.Error.Disconnected" ||
                      (name == "org.freedesktop.DBus.Error.NoReply" && e.getMessage() == "Connection terminated") ||
                      name == "System.Error.ENOTCONN" || name == "System.Error.ECONNRESET" ||
                      name == "System.Error.EPIPE";
    if (lost)
      return std::unexpected(fmt::format("D-Bus system bus connection lost (disconnected): {}", dbus_error_text(e)));
    return std::unexpected(dbus_error_text(e));
  }
}

// Reads the owner from the cache, so the caller must hold mu. While there is no owner, every
// signal is refused.
bool BusConnection::from_bluez(const sdbus::Message& msg) {
  // Signals are accepted only from the current owner of org.bluez, never from another client.
  return !cache.bluez_owner.empty() && msg.getSender() == cache.bluez_owner;
}

void BusConnection::on_interfaces_added(sdbus::Message& msg) {
  sdbus::ObjectPath path;
  InterfaceMap ifaces;
  // Read in full before the lock is taken, so a malformed message throws before it can change the
  // cache. The other handlers keep the same order.
  msg >> path >> ifaces;
  {
    std::lock_guard lk(mu);
    if (!from_bluez(msg)) return;
    cache.add_interfaces(path, ifaces, true);
  }
  // Notified after the lock is released, so a woken waiter can take mu at once.
  changed.notify_all();
}

void BusConnection::on_interfaces_removed(sdbus::Message& msg) {
  sdbus::ObjectPath path;
  std::vector<std::string> ifaces;
  msg >> path >> ifaces;
  {
    std::lock_guard lk(mu);
    if (!from_bluez(msg)) return;
    cache.remove_interfaces(path, ifaces);
  }
  changed.notify_all();
}

void BusConnection::on_properties_changed(sdbus::Message& msg) {
  std::string iface;
  VariantMap changed_props;
  std::vector<std::string> invalidated;
  // The order follows the signal's signature: the interface, the properties with new values, then
  // the names of those whose value was not sent.
  msg >> iface >> changed_props >> invalidated;
  const std::string path = msg.getPath();
  {
    std::lock_guard lk(mu);
    if (!from_bluez(msg)) return;
    cache.apply_properties(path, iface, changed_props, invalidated);
  }
  changed.notify_all();
}

// A stop arrives as ":1.7" to "", which empties the cache and ends here; a start arrives as "" to
// ":1.12", which goes on to load the new objects. Until the new owner is stored, call refuses.
void BusConnection::on_name_owner_changed(sdbus::Message& msg) {
  std::string name, old_owner, new_owner;
  msg >> name >> old_owner >> new_owner;
  if (name != kBluezName) return;
  {
    std::lock_guard lk(mu);
    cache.forget_everything();
  }
  changed.notify_all();
  if (new_owner.empty()) return;
  // A restarted bluetoothd: take its objects afresh. Nothing of it is reported as an event; the
  // streams of the old one have ended.
  try {
    auto root = sdbus::createProxy(*conn_, kBluezName, "/");
    auto call = root->createMethodCall(kObjectManagerIface, "GetManagedObjects");
    ManagedObjects objects;
    // Blocks the loop thread for up to call_timeout. Signals that arrive meanwhile wait in the
    // queue and are handled after the snapshot is in.
    auto reply = root->callMethod(call, options_.call_timeout);
    reply >> objects;
    std::lock_guard lk(mu);
    cache.bluez_owner = new_owner;
    cache.load_objects(objects);
  } catch (const sdbus::Error&) {
    // The service is there although its objects could not be read. With the owner set, calls go
    // out again and later signals are accepted, so the cache can still fill.
    std::lock_guard lk(mu);
    cache.bluez_owner = new_owner;
  }
  changed.notify_all();
}

// Body of the loop thread. A normal return means the destructor asked the loop to end; an
// exception means the bus connection failed, and its text is kept as the reason.
void BusConnection::run_event_loop() {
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
    // Waiters and later calls find no owner any more, and unavailable_text is given the cache with
    // the reason in it.
    std::lock_guard lk(mu);
    cache.forget_everything();
    cache.bus_lost = std::move(why);
  }
  changed.notify_all();
}

}  // namespace tallymere::central::bluez
