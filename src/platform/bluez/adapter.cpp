/*
 * Presents one BlueZ adapter over the shared bus connection: lookups and event streams work on the
 * connection's object cache, while starting and stopping a scan are D-Bus calls. Cache access
 * happens under bus_->mu, and most methods begin with adapter_locked, which turns a vanished
 * service or adapter into an error. The lock is released before bus_->call, because call takes the
 * same mutex itself.
 */
#include "platform/bluez/adapter.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/bluez/peripheral.hpp"

namespace tallymere::central::bluez {
namespace {

// The id made from `address` would be `id` (ids are addresses in lower case).
bool names(const std::string& address, const PeripheralId& id) {
  // The lengths must match first, as std::equal reads id.text for as many characters as address
  // has. Only the address is lowered: "AA:01" matches the id "aa:01", but no address matches the
  // id "AA:01". The cast keeps std::tolower defined for negative char values.
  return address.size() == id.text.size() &&
         std::equal(address.begin(), address.end(), id.text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

class BluezAdapter : public Adapter {
 public:
  // name_ is made from the member path_, as the parameter has been moved from; path_ must
  // therefore stay declared before name_.
  BluezAdapter(std::shared_ptr<BusConnection> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)), name_(basename(path_)) {}

  Result<std::string> adapter_info() override {
    std::lock_guard lk(bus_->mu);
    auto a = adapter_locked();
    if (!a) return std::unexpected(a.error());
    return fmt::format("{} {} \"{}\" powered {}{}", name_, (*a)->address, (*a)->alias, (*a)->powered ? "on" : "off",
                       (*a)->discovering ? ", discovering" : "");
  }

  Result<void> start_scan(const ScanFilter& filter) override {
    {
      // An adapter known to be off is refused here with a plain text. Its power can still change
      // once the lock is released, and then the calls below report the failure.
      std::lock_guard lk(bus_->mu);
      auto a = adapter_locked();
      if (!a) return std::unexpected(a.error());
      if (!(*a)->powered) return std::unexpected(fmt::format("Bluetooth adapter {} is powered off", name_));
    }
    const auto timeout = bus_->options().call_timeout;
    // The filter goes in before StartDiscovery, so the scan starts with it. The lambda may capture
    // by reference, because call runs it before returning.
    auto f = bus_->call(
        path_, kAdapterIface, "SetDiscoveryFilter",
        [&](sdbus::MethodCall& m) {
          std::map<std::string, sdbus::Variant> args{{"Transport", sdbus::Variant(std::string("le"))},
                                                     {"DuplicateData", sdbus::Variant(true)}};
          // An empty service list leaves the UUIDs key out, so the scan is not narrowed by
          // service.
          if (!filter.services.empty()) {
            std::vector<std::string> uuids;
            for (const auto& u : filter.services) uuids.push_back(u.to_string());
            args.emplace("UUIDs", sdbus::Variant(uuids));
          }
          m << args;
        },
        timeout);
    if (!f) return std::unexpected(fmt::format("start scan on {} failed: {}", name_, f.error()));
    // One error counts as success below. The text from call begins with the D-Bus error name, so
    // InProgress is looked for at position 0.
    auto r = bus_->call(path_, kAdapterIface, "StartDiscovery", nullptr, timeout);
    // Discovery sessions are per D-Bus client: "in progress" means this client already scans.
    if (!r && r.error().find("org.bluez.Error.InProgress") != 0)
      return std::unexpected(fmt::format("start scan on {} failed: {}", name_, r.error()));
    // Reached only when BlueZ has started the scan or already had it running, so a failed start
    // leaves no mark in the cache.
    std::lock_guard lk(bus_->mu);
    bus_->cache.scanning.insert(path_);
    return {};
  }

  // The mark is removed before the call, so it is gone even when StopDiscovery fails or times out.
  Result<void> stop_scan() override {
    {
      std::lock_guard lk(bus_->mu);
      bus_->cache.scanning.erase(path_);
    }
    auto r = bus_->call(path_, kAdapterIface, "StopDiscovery", nullptr, bus_->options().call_timeout);
    if (!r) return std::unexpected(fmt::format("stop scan on {} failed: {}", name_, r.error()));
    return {};
  }

  Result<std::shared_ptr<EventStream>> events() override {
    std::lock_guard lk(bus_->mu);
    auto a = adapter_locked();
    if (!a) return std::unexpected(a.error());
    // The cache and the caller share the stream. Each call adds another one beside those already
    // there, and no running scan is needed, so a caller can open it before start_scan.
    auto stream = std::make_shared<EventStream>();
    bus_->cache.event_streams[path_].push_back(stream);
    return stream;
  }

  Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() override {
    // Addresses and paths are copied under the lock and the peripherals built after it is
    // released. Sorting the pairs orders the result by address, then by path.
    std::vector<std::pair<std::string, std::string>> found;  // (address, path)
    {
      std::lock_guard lk(bus_->mu);
      auto a = adapter_locked();
      if (!a) return std::unexpected(a.error());
      for (const auto& [dpath, d] : bus_->cache.devices)
        if (d.adapter == path_) found.emplace_back(d.address, dpath);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::shared_ptr<Peripheral>> out;
    for (auto& [address, dpath] : found)
      out.push_back(make_peripheral(bus_, name_, dpath, peripheral_id_from_address(address)));
    return out;
  }

  // Straight from the cache: the scan loop looks a peripheral up for every advertisement.
  Result<std::shared_ptr<Peripheral>> find_peripheral(const PeripheralId& id) override {
    std::string path, address;
    {
      std::lock_guard lk(bus_->mu);
      auto a = adapter_locked();
      if (!a) return std::unexpected(a.error());
      for (const auto& [dpath, d] : bus_->cache.devices) {
        if (d.adapter == path_ && names(d.address, id)) {
          path = dpath;
          address = d.address;
          break;
        }
      }
    }
    // Not finding the device is no error: the result holds a null pointer, so callers must test
    // both the result and the pointer.
    if (path.empty()) return std::shared_ptr<Peripheral>();
    return make_peripheral(bus_, name_, std::move(path), peripheral_id_from_address(address));
  }

 private:
  // The caller must hold bus_->mu and keep it while using the pointer, which points into the
  // cache. The owner is tested first, so a stopped bluetoothd reads as an unavailable service and
  // not as one missing adapter.
  Result<const AdapterRec*> adapter_locked() {
    if (bus_->cache.bluez_owner.empty())
      return std::unexpected(
          unavailable_text(bus_->cache, "Bluetooth service unavailable: org.bluez left the system bus"));
    auto it = bus_->cache.adapters.find(path_);
    if (it == bus_->cache.adapters.end()) return std::unexpected(fmt::format("Bluetooth adapter {} is gone", name_));
    return &it->second;
  }

  std::shared_ptr<BusConnection> bus_;
  std::string path_;
  std::string name_;
};

}  // namespace

// The path is not checked here; an unknown one shows as "gone" in the first method that calls
// adapter_locked.
std::shared_ptr<Adapter> make_adapter(std::shared_ptr<BusConnection> bus, std::string path) {
  return std::make_shared<BluezAdapter>(std::move(bus), std::move(path));
}

}  // namespace tallymere::central::bluez
