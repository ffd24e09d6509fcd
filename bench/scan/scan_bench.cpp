// The scan side of the device link under load and at rest.
//
// Throughput: counter advertisements of 100 devices through the central-event loop into
// `velmori-device` events (simulated central), against the simulated central's event stream read
// with no handling at all (the floor the loop sits on) and against the bare per-advertisement work
// (decrypt, both texts, both payloads) without registry, look-ups or store. Two variants: the
// names are advertised (the store is asked once per device and scan run, then not again until a
// name is saved) or stored (preloaded at the start). Goal: at least 100,000 advertisements a
// second in both. The CPU column is the whole process's (the loop runs on a thread of its own),
// so a loop that waited instead of working would show as real time far above CPU time.
//
// Idle: process CPU time per minute of a scan with nothing in range, on the simulated central and
// on the BlueZ backend over the mock BlueZ, against the process doing nothing for as long.
//
// Run: build/release/bench/scan/scan_bench   (TALLYMERE_IDLE_SECONDS sets the idle interval, 10)
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app_log/app_log.hpp"
#include "ble/debug_log.hpp"
#include "ble/link.hpp"
#include "ble/scan.hpp"
#include "db/db_state.hpp"
#include "db/profiles.hpp"
#include "platform/bluez/bluez.hpp"
#include "platform/local_time.hpp"
#include "support/counter_block.hpp"
#include "support/mock_bluez.hpp"
#include "support/sim_central.hpp"
#include "support/test_app.hpp"

namespace {

using namespace tallymere;
using namespace std::chrono_literals;
namespace c = tallymere::central;
using OJson = nlohmann::ordered_json;

constexpr int kDevices = 100;
constexpr int kBatch = 2000;
const velmori::AdvKey& kKey = testing::kTestKey;

std::string device_id(int i) { return fmt::format("aa:bb:cc:dd:{:02x}:{:02x}", i / 256, i % 256); }

// Counts the events and serialises them as the shell would, so that cost is in the figure.
class CountingApp : public testing::TestApp {
 public:
  void emit(std::string_view event, const OJson& payload) override {
    bytes_.fetch_add(payload.dump().size(), std::memory_order_relaxed);
    if (event == "velmori-device") {
      std::lock_guard lk(m_);
      // Wake the benchmark only when its batch is through, so waking it costs the loop nothing.
      if (++snapshots_ == target_) cv_.notify_all();
    }
  }
  void wait_snapshots(std::uint64_t n) {
    std::unique_lock lk(m_);
    target_ = n;
    cv_.wait(lk, [&] { return snapshots_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t snapshots_ = 0;
  std::uint64_t target_ = 0;
  std::atomic<std::uint64_t> bytes_{0};
};

// The device-link states over `central`, with the waits the application runs with.
struct Link {
  CountingApp app;
  ble::LinkContext ctx;

  explicit Link(c::ManagerFactory central) {
    auto setup = std::make_shared<ble::LinkSetup>();
    setup->central = std::move(central);
    setup->key = kKey;
    // The loop alone: the initialisation worker's exchanges would add snapshots of their own.
    setup->init_worker = [](const ble::LinkContext& c, std::uint64_t run) {
      while (c.running->is_current(run)) rt::sleep_for(c.timing().init_pause);
    };
    ctx.app = &app;
    ctx.running = std::make_shared<ble::ScanRunningFlag>();
    ctx.registry = std::make_shared<ble::DeviceRegistry>();
    ctx.db = std::make_shared<db::DbState>(db::open_live_db_in_memory(), true);
    ctx.adapter_state = std::make_shared<ble::BleAdapterState>();
    ctx.gatt_gate = std::make_shared<ble::GattGate>();
    ctx.prewarm = std::make_shared<ble::GattPrewarmCoordinator>();
    ctx.metrics = std::make_shared<ble::BleConnectionMetrics>();
    ctx.setup = setup;
  }
  ~Link() { stop(); }
  void start() { ble::ble_start_scan(ctx); }
  void stop() {
    ble::ble_stop_scan(app, *ctx.running, nullptr);
    const auto end = rt::Clock::now() + 10s;
    ctx.running->scan_tasks.wait_none_until(end);
    ctx.running->init_workers.wait_none_until(end);
    ctx.adapter_state->lock()->adapter.reset();
  }
};

struct World {
  std::shared_ptr<testing::SimWorld> world = testing::SimWorld::create();
  testing::SimAdapter& hci0 = world->add_adapter();
  std::vector<c::PeripheralId> ids;
  std::vector<c::Bytes> blocks;

  World() {
    world->record_calls(false);  // a long run would only fill the timeline
    for (int i = 0; i < kDevices; ++i) {
      auto& d = world->add_device(device_id(i));
      d.set_local_name(fmt::format("VelmoriCounter-{:03}", i));
      d.set_rssi(static_cast<std::int16_t>(-40 - i % 50));
      ids.push_back(d.id());
    }
    for (int laps = 0; laps < 64; ++laps)
      blocks.push_back(testing::counter_block(static_cast<std::uint16_t>(100 + laps)));
  }
  void wait_streams(std::size_t n) {
    while (hci0.open_streams() < n) std::this_thread::sleep_for(1ms);
  }
  // One batch of advertisements, round-robin over the devices, laps rising.
  void push_batch(std::uint64_t& seq) {
    for (int i = 0; i < kBatch; ++i, ++seq)
      hci0.advertise(ids[seq % kDevices], {{velmori::kCompanyId, blocks[(seq / kDevices) % blocks.size()]}});
  }
};

void BM_LoopIntoEvents(benchmark::State& state) {
  const bool stored_names = state.range(0) == 1;
  World w;
  Link link(w.world->factory());
  if (stored_names)
    for (int i = 0; i < kDevices; ++i)
      (void)db::persist_device_display_name(*link.ctx.db, device_id(i), fmt::format("Wheel {}", i));
  link.start();
  w.wait_streams(1);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    w.push_batch(seq);
    link.app.wait_snapshots(seq);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(seq));
  state.SetLabel(stored_names ? "stored names" : "advertised names");
}
BENCHMARK(BM_LoopIntoEvents)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// Floor: the same advertisements through the simulated central's stream, read and dropped.
void BM_BaselineStreamOnly(benchmark::State& state) {
  World w;
  auto adapter = (*(*w.world->factory()())->adapters()).front();
  auto stream = *adapter->events();
  std::atomic<std::uint64_t> read{0};
  std::thread reader([&] {
    while (!stream->receive().ended()) read.fetch_add(1, std::memory_order_release);
  });
  std::uint64_t seq = 0;
  for (auto _ : state) {
    w.push_batch(seq);
    while (read.load(std::memory_order_acquire) < seq) std::this_thread::yield();
  }
  stream->close();
  reader.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(seq));
}
BENCHMARK(BM_BaselineStreamOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare work per advertisement: decrypt, the line's and the snapshot's texts and payloads,
// serialised, with a fixed name and no registry, peripheral look-ups or store.
void BM_BaselineBareWork(benchmark::State& state) {
  World w;
  std::uint64_t seq = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i, ++seq) {
      const auto& b = w.blocks[(seq / kDevices) % w.blocks.size()];
      auto adv = velmori::try_parse_encrypted_blob(b, kKey);
      ble::BleDebugLogEntry line{
          platform::local_now_string(),
          "mfg_data",
          w.ids[seq % kDevices].text,
          "VelmoriCounter-000",
          std::int16_t{-50},
          fmt::format("Velmori CID 0x{:04X} | {}", velmori::kCompanyId, velmori::format_parsed_adv(*adv, true, 1))};
      bytes += ble::to_json(line).dump().size();
      OJson snap;
      snap["id"] = w.ids[seq % kDevices].text;
      snap["name"] = "VelmoriCounter-000";
      snap["incremental"] = 1;
      snap["todayCount"] = adv->today_laps;
      snap["broadcastDateYyyymmdd"] = adv->date;
      snap["updatedAt"] = platform::local_now_string();
      snap["synced"] = false;
      snap["initReady"] = false;
      snap["rssi"] = -50;
      bytes += snap.dump().size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(seq));
}
BENCHMARK(BM_BaselineBareWork)->Unit(benchmark::kMillisecond);

// --- idle -----------------------------------------------------------------------------------------

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::chrono::seconds idle_interval() {
  if (const char* s = std::getenv("TALLYMERE_IDLE_SECONDS")) return std::chrono::seconds(std::max(1, std::atoi(s)));
  return 10s;
}

// Process CPU per minute while `running` is true for the idle interval.
void measure_idle(benchmark::State& state) {
  const auto interval = idle_interval();
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(interval);
    const double used = process_cpu_seconds() - before;
    state.SetIterationTime(static_cast<double>(interval.count()));
    state.counters["cpu_ms_per_min"] = used * 1000.0 * 60.0 / static_cast<double>(interval.count());
  }
}

void BM_IdleScanSimulated(benchmark::State& state) {
  World w;
  Link link(w.world->factory());
  link.start();
  w.wait_streams(1);
  measure_idle(state);
}
BENCHMARK(BM_IdleScanSimulated)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_IdleScanBluez(benchmark::State& state) {
  std::optional<testing::MockBluez> mock;
  try {
    mock.emplace();
    mock->add_adapter();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  {
    Link link(c::bluez_manager_factory());
    link.start();
    const auto end = rt::Clock::now() + 10s;
    while (!mock->adapter_state()["discovering"] && rt::Clock::now() < end) std::this_thread::sleep_for(5ms);
    measure_idle(state);
  }
}
BENCHMARK(BM_IdleScanBluez)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Floor: the process with nothing running.
void BM_BaselineIdleProcess(benchmark::State& state) { measure_idle(state); }
BENCHMARK(BM_BaselineIdleProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
