#pragma once
// What the scan side of the device link works with: the shared states, the application handle,
// and the platform setup (central, time constants, advertisement key) that tests replace.
#include <cstdint>
#include <functional>
#include <memory>

#include "ble/states.hpp"
#include "ble/timing.hpp"
#include "lib/states.hpp"
#include "platform/central.hpp"
#include "velmori/velmori.hpp"

namespace tallymere {
class AppHandle;
}
namespace tallymere::app_log {
struct LogState;
}
namespace tallymere::db {
struct DbState;
}

namespace tallymere::ble {

struct LinkContext;

struct LinkSetup {
  // Each call gives a manager of its own (for BlueZ: its own bus connection).
  central::ManagerFactory central;
  LinkTiming timing;
  velmori::AdvKey key{};
  // Started detached by every scan task before it looks for an adapter; ends once `run` is over.
  std::function<void(const LinkContext&, std::uint64_t run)> init_worker;
};

// BlueZ on the system bus, the default time constants, the build's key, the initialisation worker.
std::shared_ptr<const LinkSetup> default_link_setup();

struct LinkContext {
  AppHandle* app = nullptr;  // lives for the whole process
  std::shared_ptr<ScanRunningFlag> running;
  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<BleAdapterState> adapter_state;
  std::shared_ptr<GattGate> gatt_gate;
  std::shared_ptr<GattPrewarmCoordinator> prewarm;
  std::shared_ptr<BleConnectionMetrics> metrics;
  std::shared_ptr<app_log::LogState> log;  // null: no application-log lines
  std::shared_ptr<db::DbState> db;         // null: no stored names
  std::shared_ptr<const LinkSetup> setup;  // never null

  const LinkTiming& timing() const { return setup->timing; }

  // From the registered states; AppStates::link_setup absent gives default_link_setup().
  static LinkContext from(const AppStates& states, AppHandle& app);
};

}  // namespace tallymere::ble
