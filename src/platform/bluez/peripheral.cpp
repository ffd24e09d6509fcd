/*
 * Carries out operations on one BLE device by combining D-Bus calls with the shared object cache.
 * State is read from the cache under the connection's mutex, while calls to BlueZ are made with
 * the mutex released, since the event loop needs it to apply signals. Operations that must see an
 * effect, such as connecting, then wait on the condition variable until the signals have changed
 * the cache. Characteristic operations first check the handle against the cache, and their
 * failures note when the link is down.
 */
#include "platform/bluez/peripheral.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tallymere::central::bluez {
namespace {

// Recognises a lost link from the error text alone. Lower-casing lets both "Not Connected" and a
// D-Bus error name ending in "NotConnected" match.
bool mentions_not_connected(const std::string& text) {
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("not connected") != std::string::npos || lower.find("notconnected") != std::string::npos;
}

class BluezPeripheral : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<BusConnection> bus, std::string adapter_name, std::string path, PeripheralId id)
      : bus_(std::move(bus)), adapter_name_(std::move(adapter_name)), path_(std::move(path)), id_(std::move(id)) {}

  PeripheralId id() const override { return id_; }

  Result<std::optional<PeripheralProperties>> properties() override {
    std::lock_guard lk(bus_->mu);
    auto it = bus_->cache.devices.find(path_);
    // An unknown device gives an empty optional, not an error.
    if (it == bus_->cache.devices.end()) return std::optional<PeripheralProperties>();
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
    std::lock_guard lk(bus_->mu);
    auto it = bus_->cache.devices.find(path_);
    return it != bus_->cache.devices.end() && it->second.connected;
  }

  // Succeeds only when the link is up and the services are resolved. It returns at once if both
  // already hold, skips the Connect call if only the link is up, and otherwise asks BlueZ to
  // connect before waiting.
  Result<void> connect() override {
    const BluezOptions& opt = bus_->options();
    bool up = false;
    {
      std::lock_guard lk(bus_->mu);
      if (auto e = device_usable_locked(false); !e) return e;
      const DeviceRec& d = bus_->cache.devices.at(path_);
      if (d.connected && d.services_resolved) return {};
      // Copied out because the record may change or vanish as soon as the mutex is released.
      up = d.connected;
    }
    if (!up) {
      auto r = bus_->call(path_, kDeviceIface, "Connect", nullptr, opt.connect_timeout);
      if (!r) return std::unexpected(fmt::format("connect to {} failed: {}", id_.text, r.error()));
    }
    // BlueZ resolves the services on its own once the link is up; only then is the link usable.
    std::unique_lock lk(bus_->mu);
    // The reply to Connect can arrive before the Connected signal has been applied, so a link
    // shown as down is not yet a failure. It counts as one only after this wait has seen the link
    // up.
    bool seen_up = false;
    const bool done = bus_->changed.wait_for(lk, opt.services_resolved_timeout, [&] {
      auto it = bus_->cache.devices.find(path_);
      if (it == bus_->cache.devices.end()) return true;
      if (it->second.connected) seen_up = true;
      return it->second.services_resolved || (seen_up && !it->second.connected);
    });
    auto it = bus_->cache.devices.find(path_);
    if (it == bus_->cache.devices.end())
      return std::unexpected(fmt::format("connect to {} failed: the peripheral vanished (disconnected)", id_.text));
    // With the device still present, a finished wait without resolved services can only mean that
    // the link was seen up and then dropped.
    if (done && !it->second.services_resolved)
      return std::unexpected(fmt::format("connect to {} failed: the link went down (disconnected)", id_.text));
    if (!done) {
      // The link state is read before unlocking, since the iterator must not be used once signals
      // can change the cache again.
      const bool link = it->second.connected;
      lk.unlock();
      // A link without services is of no use; drop it rather than leave it half open.
      (void)bus_->call(path_, kDeviceIface, "Disconnect", nullptr, opt.call_timeout);
      if (!link)
        return std::unexpected(fmt::format("connect to {} failed: the link did not come up (disconnected)", id_.text));
      return std::unexpected(fmt::format("connect to {} failed: services not resolved within {} ms", id_.text,
                                         opt.services_resolved_timeout.count()));
    }
    return {};
  }

  Result<void> disconnect() override {
    {
      std::lock_guard lk(bus_->mu);
      auto it = bus_->cache.devices.find(path_);
      // An unknown or already disconnected device counts as success, so calling this twice is
      // harmless.
      if (it == bus_->cache.devices.end() || !it->second.connected) return {};
    }
    auto r = bus_->call(path_, kDeviceIface, "Disconnect", nullptr, bus_->options().call_timeout);
    if (!r) return std::unexpected(fmt::format("disconnect from {} failed: {}", id_.text, r.error()));
    std::unique_lock lk(bus_->mu);
    // This gives the cache time to catch up, so that is_connected() normally reads false
    // afterwards. The outcome of the wait is not checked: after disconnect_wait the method returns
    // success either way.
    bus_->changed.wait_for(lk, bus_->options().disconnect_wait, [&] {
      auto it = bus_->cache.devices.find(path_);
      return it == bus_->cache.devices.end() || !it->second.connected;
    });
    return {};
  }

  // Sends no request of its own; it waits for BlueZ to finish resolving the services of an
  // existing link.
  Result<void> discover_services() override {
    std::unique_lock lk(bus_->mu);
    if (auto e = device_usable_locked(true); !e) return e;
    const auto limit = bus_->options().services_resolved_timeout;
    const bool done = bus_->changed.wait_for(lk, limit, [&] {
      auto it = bus_->cache.devices.find(path_);
      return it == bus_->cache.devices.end() || !it->second.connected || it->second.services_resolved;
    });
    // The wait also ends when the device vanishes or the link drops, so the state is checked
    // again. Doing this before the timeout test reports the real cause instead of a timeout.
    if (auto e = device_usable_locked(true); !e) return e;
    if (!done) return std::unexpected(fmt::format("services of {} not resolved within {} ms", id_.text, limit.count()));
    return {};
  }

  std::vector<Service> services() override {
    std::lock_guard lk(bus_->mu);
    std::vector<std::pair<std::string, Service>> found;
    for (const auto& [spath, s] : bus_->cache.services) {
      if (s.device != path_) continue;
      Service svc{s.uuid, s.primary, {}};
      // The object path becomes the handle, by which write, subscribe and unsubscribe later find
      // the characteristic again.
      for (const auto& [cpath, c] : bus_->cache.chars)
        if (c.service == spath) svc.characteristics.push_back(Characteristic{c.uuid, s.uuid, c.props, cpath});
      std::sort(svc.characteristics.begin(), svc.characteristics.end(),
                [](const Characteristic& a, const Characteristic& b) { return path_less(a.handle, b.handle); });
      found.emplace_back(spath, std::move(svc));
    }
    // Sorting by path gives the same order on each call as long as the objects stay the same.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return path_less(a.first, b.first); });
    std::vector<Service> out;
    for (auto& [_, s] : found) out.push_back(std::move(s));
    return out;
  }

  std::vector<Characteristic> characteristics() override {
    std::vector<Characteristic> out;
    for (auto& s : services())
      for (auto& c : s.characteristics) out.push_back(std::move(c));
    return out;
  }

  Result<void> write(const Characteristic& ch, std::span<const std::uint8_t> value, WriteType type) override {
    std::optional<std::uint16_t> mtu;
    {
      std::lock_guard lk(bus_->mu);
      auto c = char_locked(ch);
      if (!c) return std::unexpected(c.error());
      // Only the MTU is copied out, because the record pointer is valid only while the mutex is
      // held.
      mtu = (*c)->mtu;
    }
    std::vector<std::span<const std::uint8_t>> pieces;
    // A write command must fit one packet (MTU less 3; 20 bytes when BlueZ does not say). The
    // counter reads its command up to the '/', so the pieces in order make the same command.
    const std::size_t step = mtu && *mtu > 3 ? *mtu - 3u : 20u;
    if (type == WriteType::without_response && value.size() > step) {
      for (std::size_t off = 0; off < value.size(); off += step)
        pieces.push_back(value.subspan(off, std::min(step, value.size() - off)));
    } else {
      // Requests are passed whole whatever their length, and an empty value still makes one write.
      pieces.push_back(value);
    }
    const char* kind = type == WriteType::with_response ? "request" : "command";
    // Each piece waits for its reply before the next is sent, which keeps them in order. The first
    // failure stops the loop, and pieces already sent are not undone.
    for (auto piece : pieces) {
      auto r = bus_->call(
          ch.handle, kCharIface, "WriteValue",
          [&](sdbus::MethodCall& m) {
            // WriteValue takes the bytes first and then a dictionary of options, so the order of
            // these two matters.
            m << std::vector<std::uint8_t>(piece.begin(), piece.end());
            m << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string(kind))}};
          },
          bus_->options().call_timeout);
      if (!r)
        return std::unexpected(fmt::format("write to {} failed: {}", ch.uuid.to_string(), with_link_state(r.error())));
    }
    return {};
  }

  Result<void> subscribe(const Characteristic& ch) override {
    {
      std::lock_guard lk(bus_->mu);
      auto c = char_locked(ch);
      if (!c) return std::unexpected(c.error());
      if (((*c)->props & (char_prop::notify | char_prop::indicate)) == 0)
        return std::unexpected(
            fmt::format("subscribe to {} failed: the characteristic does not notify", ch.uuid.to_string()));
      // This client already holds a session, so a second subscribe succeeds without a call.
      if (bus_->cache.subscribed.contains(ch.handle)) return {};
    }
    auto r = bus_->call(ch.handle, kCharIface, "StartNotify", nullptr, bus_->options().call_timeout);
    if (!r)
      return std::unexpected(
          fmt::format("subscribe to {} failed: {}", ch.uuid.to_string(), with_link_state(r.error())));
    std::lock_guard lk(bus_->mu);
    // The link may have dropped during the call. The session is recorded only if the
    // characteristic is still usable; a stale entry would make the next subscribe return early
    // without StartNotify.
    if (auto c = char_locked(ch); c) bus_->cache.subscribed.insert(ch.handle);
    return {};
  }

  Result<void> unsubscribe(const Characteristic& ch) override {
    {
      std::lock_guard lk(bus_->mu);
      auto c = char_locked(ch);
      if (!c) return std::unexpected(c.error());
      if (!bus_->cache.subscribed.contains(ch.handle)) return {};
      // Erased before the call, so even if StopNotify fails a later subscribe sends StartNotify
      // again.
      bus_->cache.subscribed.erase(ch.handle);
    }
    auto r = bus_->call(ch.handle, kCharIface, "StopNotify", nullptr, bus_->options().call_timeout);
    if (!r)
      return std::unexpected(
          fmt::format("unsubscribe from {} failed: {}", ch.uuid.to_string(), with_link_state(r.error())));
    return {};
  }

  // Opens a stream for values from all of the device's characteristics, but starts no
  // notifications itself; that is what subscribe() does. The cache keeps only a weak reference, so
  // the caller has to hold on to the stream.
  Result<std::shared_ptr<NotificationStream>> notifications() override {
    std::lock_guard lk(bus_->mu);
    if (auto e = device_usable_locked(true); !e) return std::unexpected(e.error());
    auto stream = std::make_shared<NotificationStream>();
    bus_->cache.notify_streams[path_].push_back(stream);
    return stream;
  }

 private:
  // With mu held: the device is known (and connected, when asked) and its adapter is powered.
  Result<void> device_usable_locked(bool need_link) {
    // The checks run from the widest cause to the narrowest: service, device, adapter, link. The
    // error therefore names the underlying reason, such as a powered-off adapter rather than just
    // a missing link.
    if (bus_->cache.bluez_owner.empty())
      return std::unexpected(
          unavailable_text(bus_->cache, "Bluetooth service unavailable: org.bluez left the system bus (disconnected)"));
    auto it = bus_->cache.devices.find(path_);
    if (it == bus_->cache.devices.end())
      return std::unexpected(fmt::format("peripheral {} is no longer known to adapter {}{}", id_.text, adapter_name_,
                                         need_link ? " (disconnected)" : ""));
    auto a = bus_->cache.adapters.find(it->second.adapter);
    if (a != bus_->cache.adapters.end() && !a->second.powered)
      return std::unexpected(
          fmt::format("Bluetooth adapter {} is powered off{}", adapter_name_, need_link ? " (disconnected)" : ""));
    if (need_link && !it->second.connected)
      return std::unexpected(fmt::format("peripheral {} is disconnected", id_.text));
    return {};
  }

  // With mu held: the characteristic as this peripheral knows it. The handle is only ever looked
  // up among this device's characteristics, never used as given.
  Result<const CharRec*> char_locked(const Characteristic& ch) {
    if (auto e = device_usable_locked(true); !e) return std::unexpected(e.error());
    auto c = bus_->cache.chars.find(ch.handle);
    if (c != bus_->cache.chars.end()) {
      auto s = bus_->cache.services.find(c->second.service);
      // The UUID must match as well as the path, so an old handle whose path now belongs to a
      // different characteristic is refused. The returned pointer refers into the cache and must
      // not be used after mu is released.
      if (s != bus_->cache.services.end() && s->second.device == path_ && c->second.uuid == ch.uuid) return &c->second;
    }
    return std::unexpected(
        fmt::format("characteristic {} is not known for peripheral {}", ch.uuid.to_string(), id_.text));
  }

  // Adds the link state to a BlueZ failure, so that a failure caused by a lost link says so.
  std::string with_link_state(const std::string& error) {
    bool down = mentions_not_connected(error);
    {
      std::lock_guard lk(bus_->mu);
      auto it = bus_->cache.devices.find(path_);
      if (it == bus_->cache.devices.end() || !it->second.connected) down = true;
    }
    return down ? error + " (peripheral disconnected)" : error;
  }

  std::shared_ptr<BusConnection> bus_;
  std::string adapter_name_;
  std::string path_;
  PeripheralId id_;
};

}  // namespace

std::shared_ptr<Peripheral> make_peripheral(std::shared_ptr<BusConnection> bus, std::string adapter_name,
                                            std::string path, PeripheralId id) {
  return std::make_shared<BluezPeripheral>(std::move(bus), std::move(adapter_name), std::move(path), std::move(id));
}

}  // namespace tallymere::central::bluez
