/*
 * Lists the Bluetooth adapters that BlueZ has published and wraps each path in an adapter object.
 * The factory at the end opens a bus connection when it is called, and the manager shares that
 * connection with the adapters it makes. Listing reads the connection's cache under its mutex
 * rather than asking BlueZ.
 */
#include <algorithm>

#include "platform/bluez/adapter.hpp"
#include "platform/bluez/bluez.hpp"
#include "platform/bluez/connection.hpp"

namespace tallymere::central {
namespace {

using bluez::BusConnection;
using bluez::path_less;
using bluez::unavailable_text;

class BluezManager : public Manager {
 public:
  explicit BluezManager(std::shared_ptr<BusConnection> bus) : bus_(std::move(bus)) {}

  Result<std::vector<std::shared_ptr<Adapter>>> adapters() override {
    std::vector<std::string> paths;
    {
      std::lock_guard lk(bus_->mu);
      if (bus_->cache.bluez_owner.empty())
        return std::unexpected(
            unavailable_text(bus_->cache, "Bluetooth service unavailable: org.bluez is not running on the system bus"));
      for (const auto& [path, _] : bus_->cache.adapters) paths.push_back(path);
    }
    // The cache's map is in plain string order, which would list hci10 before hci2.
    std::sort(paths.begin(), paths.end(), path_less);
    std::vector<std::shared_ptr<Adapter>> out;
    for (auto& p : paths) out.push_back(bluez::make_adapter(bus_, p));
    return out;
  }

  std::optional<std::string> connection_lost() override {
    std::lock_guard lk(bus_->mu);
    // BlueZ leaving a bus that still works is not a lost connection, so this returns nothing then.
    if (!bus_->cache.bus_lost) return std::nullopt;
    return unavailable_text(bus_->cache, {});
  }

 private:
  std::shared_ptr<BusConnection> bus_;
};

}  // namespace

Result<std::shared_ptr<Manager>> bluez_manager(const BluezOptions& options) {
  auto bus = BusConnection::open(options);
  if (!bus) return std::unexpected(bus.error());
  return std::make_shared<BluezManager>(std::move(*bus));
}

ManagerFactory bluez_manager_factory(BluezOptions options) {
  return [options] { return bluez_manager(options); };
}

}  // namespace tallymere::central
