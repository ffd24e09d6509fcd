#pragma once
// Shared helpers of the device-link tests: an application handle whose events can be waited for,
// counter advertisement blocks under the suite's key, and the device-link states over a
// simulated central.
#include <openssl/evp.h>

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
#include "support/test_app.hpp"
#include "db/db_state.hpp"
#include "support/sim_central.hpp"

namespace tallymere::testing {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// The FIPS-197 appendix B key stands in for the counters' key.
inline const velmori::AdvKey kTestKey = *velmori::parse_key_hex("2b7e151628aed2a6abf7158809cf4f3c");

// One encrypted block: type, firmware, date (yyyymmdd) and today's laps, then `extra` bytes.
inline c::Bytes counter_block(std::uint16_t laps, std::uint32_t date = 20250114, std::uint8_t type = 1,
                              std::uint8_t firmware = 10, std::size_t extra = 0) {
  std::uint8_t plain[16] = {type, firmware};
  for (int i = 0; i < 4; ++i) plain[2 + i] = static_cast<std::uint8_t>(date >> (8 * i));
  plain[6] = static_cast<std::uint8_t>(laps);
  plain[7] = static_cast<std::uint8_t>(laps >> 8);
  c::Bytes out(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kTestKey.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), extra, 0xEE);
  return out;
}

inline std::string hex_of(const c::Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

// Records events like FakeApp and lets a test wait for them.
class EventApp : public FakeApp {
 public:
  void emit(std::string_view event, const OJson& payload) override {
    FakeApp::emit(event, payload);
    cv_.notify_all();
  }

  using Events = std::vector<std::pair<std::string, OJson>>;
  // Waits until `pred` holds for the events so far; false after `limit`.
  bool wait_until(const std::function<bool(const Events&)>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(m);
    return cv_.wait_for(lk, limit, [&] { return pred(events); });
  }
  Events snapshot() {
    std::lock_guard lk(m);
    return events;
  }
  // Payloads of one event name, in order.
  std::vector<OJson> payloads(std::string_view event) {
    std::vector<OJson> out;
    for (auto& [name, p] : snapshot())
      if (name == event) out.push_back(p);
    return out;
  }
  // Scan-log lines, optionally only those of one trace kind.
  std::vector<OJson> lines(std::string_view trace = {}) {
    std::vector<OJson> out;
    for (auto& p : payloads("ble-debug-log"))
      if (trace.empty() || p["trace"] == trace) out.push_back(p);
    return out;
  }
  std::vector<std::string> traces() {
    std::vector<std::string> out;
    for (auto& p : lines()) out.push_back(p["trace"]);
    return out;
  }
  static std::size_t count_line(const Events& evs, std::string_view trace) {
    std::size_t n = 0;
    for (auto& [name, p] : evs)
      if (name == "ble-debug-log" && p["trace"] == trace) ++n;
    return n;
  }
  bool wait_lines(std::string_view trace, std::size_t n, std::chrono::milliseconds limit = 5s) {
    return wait_until([&](const Events& evs) { return count_line(evs, trace) >= n; }, limit);
  }
  void clear() {
    std::lock_guard lk(m);
    events.clear();
  }

 private:
  std::condition_variable cv_;
};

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
  std::shared_ptr<SimWorld> world = SimWorld::create();
  EventApp app;
  TempDir tmp;
  AppStates states;
  std::shared_ptr<ble::LinkSetup> setup = std::make_shared<ble::LinkSetup>();

  explicit LinkFixture(bool real_waits = false) {
    app_log::LOG_ENABLED = true;
    states.running = std::make_shared<ScanRunningFlag>();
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
    states.link_setup = setup;
  }
  ~LinkFixture() {
    stop();
    wait_idle();
    // The stored adapter keeps its central (for BlueZ its bus connection) alive; let it go with
    // the fixture, before a test's private bus does.
    states.adapter->lock()->adapter.reset();
  }

  ble::LinkContext ctx() { return ble::LinkContext::from(states, app); }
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
    const auto end = rt::Clock::now() + 5s;
    while (adapter.open_streams() < streams) {
      if (rt::Clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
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
