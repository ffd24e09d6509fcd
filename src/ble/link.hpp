#pragma once
// What the device link works with: the shared states, the application handle, and the platform
// setup (central, time constants, advertisement key) that tests replace. The application core
// puts it together from the registered states.
#include <cstdint>
#include <functional>
#include <memory>

#include "app_log/app_log.hpp"
#include "ble/states.hpp"
#include "ble/timing.hpp"
#include "db/db_state.hpp"
#include "platform/adapter_check.hpp"
#include "platform/central.hpp"
#include "velmori/velmori.hpp"

namespace tallymere {
class AppHandle;
}

namespace tallymere::ble {

struct LinkContext;

// Runs turns until `run` is no longer current (see init_worker.hpp).
void run_device_init_worker(const LinkContext& ctx, std::uint64_t run);

struct LinkSetup {
  // Each call gives a manager of its own (for BlueZ: its own bus connection). Always set.
  central::ManagerFactory central;
  // The backend's own adapter check, which tells apart why Bluetooth cannot scan; empty: the check
  // runs over `central`.
  central::AdapterCheck check_adapter;
  LinkTiming timing;
  velmori::AdvKey key = velmori::build_key();
  // Started detached by every scan task before it looks for an adapter; ends once `run` is over.
  std::function<void(const LinkContext&, std::uint64_t run)> init_worker = run_device_init_worker;
};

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
};

}  // namespace tallymere::ble
