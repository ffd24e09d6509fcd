#pragma once
// The shared states, registered once at start-up and kept until the process ends.
#include <memory>

#include "app_log/app_log.hpp"
#include "ble/link.hpp"
#include "ble/states.hpp"
#include "db/db_state.hpp"
#include "lib/reply_bytes.hpp"

namespace tallymere {

using ScanRunningFlag = ble::ScanRunningFlag;

struct AppStates {
  // Created by run, before the event loop.
  std::shared_ptr<ScanRunningFlag> running;
  std::shared_ptr<ble::DeviceRegistry> registry;
  // Registered by setup_app.
  std::shared_ptr<app_log::LogState> log_state;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<db::DemoDbState> demo_db;
  std::shared_ptr<ble::BleAdapterState> adapter;
  std::shared_ptr<ble::GattGate> gatt_gate;
  std::shared_ptr<ble::GattPrewarmCoordinator> prewarm;
  std::shared_ptr<ble::BleConnectionMetrics> metrics;
  // The device link's central, time constants and advertisement key; absent gives BlueZ on the
  // system bus, the default waits and the build's key. Tests put in a simulated central.
  std::shared_ptr<const ble::LinkSetup> link_setup;
  // Binary replies until the page fetches them from the application's scheme.
  std::shared_ptr<ReplyBytes> reply_bytes = std::make_shared<ReplyBytes>();

  bool all_registered() const {
    return running && registry && log_state && db && demo_db && adapter && gatt_gate && prewarm && metrics;
  }
};

// BlueZ on the system bus, the default time constants, the build's key, the initialisation worker.
std::shared_ptr<const ble::LinkSetup> default_link_setup();

// What the device link works with, from the registered states.
ble::LinkContext link_context(const AppStates& states, AppHandle& app);

}  // namespace tallymere
