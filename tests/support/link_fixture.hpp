#pragma once
// Shared helpers of the device-link tests: the device-link states over a simulated central, with
// the application handle whose events can be waited for.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app_log/app_log.hpp"
#include "ble/link.hpp"
#include "ble/scan.hpp"
#include "db/db_state.hpp"
#include "support/counter_block.hpp"
#include "support/eventually.hpp"
#include "support/sim_central.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace tallymere::testing {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

inline std::string hex_of(const c::Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

// Short pauses; reply limits long enough for a loaded machine, since an answered wait ends early.
// Tests of a missing reply shorten the limit they need.
inline ble::LinkTiming fast_timing() {
  ble::LinkTiming t;
  t.scan_event_wait = 20ms;
  t.init_pause = 5ms;
  t.prewarm_wait = 5s;
  t.resolve_pause = 2ms;
  t.discover_retry_pause = 5ms;
  t.reconnect_pause = 5ms;
  t.session_recovery_pause = 5ms;
  t.flash_led_reply = t.set_name_reply = t.sync_time_reply = t.init_set_date_reply = t.get_name_reply = 5s;
  return t;
}

// The first adapter of the world, as the scan task would store it.
inline std::shared_ptr<c::Adapter> first_adapter(SimWorld& world) {
  auto manager = world.manager();
  if (!manager) return nullptr;
  auto adapters = (*manager)->adapters();
  return adapters && !adapters->empty() ? adapters->front() : nullptr;
}

// The worker's turns without their device work, for tests of the scan side that look at the
// initialisation queue that the loop fills.
inline void idle_init_worker(const ble::LinkContext& ctx, std::uint64_t run) {
  while (ctx.running->is_current(run)) rt::sleep_for(ctx.timing().init_pause);
}

// The device-link states over a simulated central, with short waits unless a test asks for the
// real ones. Every scan is stopped and its task waited for before the fixture goes.
struct LinkFixture {
  // The device link's share of the application's states.
  struct States {
    std::shared_ptr<ble::ScanRunningFlag> running;
    std::shared_ptr<ble::DeviceRegistry> registry;
    std::shared_ptr<app_log::LogState> log_state;
    std::shared_ptr<db::DbState> db;
    std::shared_ptr<ble::BleAdapterState> adapter;
    std::shared_ptr<ble::GattGate> gatt_gate;
    std::shared_ptr<ble::GattPrewarmCoordinator> prewarm;
    std::shared_ptr<ble::BleConnectionMetrics> metrics;
  };

  std::shared_ptr<SimWorld> world = SimWorld::create();
  TestApp app;
  TempDir tmp;
  States states;
  std::shared_ptr<ble::LinkSetup> setup = std::make_shared<ble::LinkSetup>();

  explicit LinkFixture(bool real_waits = false) {
    app_log::LOG_ENABLED = true;
    states.running = std::make_shared<ble::ScanRunningFlag>();
    states.registry = std::make_shared<ble::DeviceRegistry>();
    states.log_state = std::make_shared<app_log::LogState>(tmp.path() / "logs");
    states.db = std::make_shared<db::DbState>(db::open_live_db_in_memory(), true);
    states.adapter = std::make_shared<ble::BleAdapterState>();
    states.gatt_gate = std::make_shared<ble::GattGate>();
    states.prewarm = std::make_shared<ble::GattPrewarmCoordinator>();
    states.metrics = std::make_shared<ble::BleConnectionMetrics>();
    setup->central = world->factory();
    setup->key = kTestKey;
    if (!real_waits) setup->timing = fast_timing();
  }
  ~LinkFixture() {
    stop();
    wait_idle();
    // The stored adapter keeps its central (for BlueZ its bus connection) alive; let it go with
    // the fixture, before a test's private bus does.
    states.adapter->lock()->adapter.reset();
  }

  ble::LinkContext ctx() {
    return ble::LinkContext{&app,           states.running, states.registry,  states.adapter, states.gatt_gate,
                            states.prewarm, states.metrics, states.log_state, states.db,      setup};
  }
  void start() { ble::ble_start_scan(ctx()); }
  void stop() { ble::ble_stop_scan(app, *states.running, states.log_state.get()); }
  // The scan task and the initialisation worker have ended.
  bool wait_idle(std::chrono::milliseconds limit = 5s) {
    const auto end = rt::Clock::now() + limit;
    return states.running->scan_tasks.wait_none_until(end) && states.running->init_workers.wait_none_until(end);
  }
  // Starts a scan and waits until its loop reads events from `adapter`.
  bool start_and_listen(SimAdapter& adapter, std::size_t streams = 1) {
    start();
    return eventually([&] { return adapter.open_streams() >= streams; }, 5s);
  }

  // Every application-log line written so far (the message after the level).
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(tmp.path() / "logs", ec)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        auto at = line.find("] [INFO] ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 9));
      }
    }
    return out;
  }
};

}  // namespace tallymere::testing
