// append_device_samples through the dispatcher (JSON in) against a plain SQLite loop that inserts
// the same rows into the same schema. 1,000,000 rows per case, in batches of 20 and of 10,000.
//
// Run: build/release/bench/db/bench_append_samples
// The files go to $TALLYMERE_BENCH_DIR, else /dev/shm (so that the disk's sync time does not hide
// the code's own cost), else the temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "../common/scratch_dir.hpp"
#include "command/dispatcher.hpp"
#include "db/db_state.hpp"
#include "db/schema.hpp"
#include "lib/routes.hpp"
#include "support/test_app.hpp"

namespace {

using namespace tallymere;
using bench::bench_root;
using bench::ScratchDir;
constexpr std::int64_t kTotalRows = 1'000'000;

struct Row {
  std::string device_id;
  std::int64_t incremental, today_count;
  bool synced;
  double speed;
  std::string recorded_at;
};

// Rows as the page sends them: 16 devices, one row each per minute, times only growing; row
// `first` onwards, so every batch of a run holds new rows.
std::vector<Row> make_rows(std::int64_t first, std::int64_t n) {
  using namespace std::chrono;
  const sys_seconds start = sys_days{2024y / May / 1};
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t g = first; g < first + n; ++g) {
    auto at = start + minutes(g / 16);
    rows.push_back({fmt::format("aa:bb:cc:dd:ee:{:02x}", g % 16), g % 37, 1000 + g / 16, g % 2 == 0,
                    static_cast<double>(g % 37) * 0.5, fmt::format("{:%Y-%m-%d %H:%M:%S}", at)});
  }
  return rows;
}

Json batch_json(const std::vector<Row>& rows) {
  Json samples = Json::array();
  for (const Row& r : rows)
    samples.push_back(Json{{"deviceId", r.device_id},
                           {"incremental", r.incremental},
                           {"todayCount", r.today_count},
                           {"synced", r.synced},
                           {"speed", r.speed},
                           {"recordedAt", r.recorded_at}});
  return Json{{"samples", std::move(samples)}};
}

// Only the data directory matters.
struct BenchApp : testing::TestApp {
  explicit BenchApp(const std::filesystem::path& dir) { data_dir = dir; }
};

void check_count(const std::filesystem::path& file, benchmark::State& state) {
  auto conn = sqlite::Connection::open(file.string());
  auto st = conn->prepare("SELECT COUNT(*) FROM velmori_device_samples");
  if (!st || !st->step().value_or(false) || st->i64(0).value_or(-1) != kTotalRows)
    state.SkipWithError("the table does not hold every row");
}

// What the page's call costs on the native side: the dispatcher reads the JSON rows, checks
// them and stores them in one transaction. Building each batch's JSON value is not timed.
void BM_Dispatcher(benchmark::State& state) {
  const auto batch = state.range(0);
  ScratchDir dir;
  BenchApp app(dir.path());
  AppStates states;
  states.db = db::open_live_db(app);
  Dispatcher dispatcher(app, route_table(states));
  bool failed = false;
  std::int64_t next = 0;
  for (auto _ : state) {
    Json args = batch_json(make_rows(next, batch));
    next += batch;
    auto t0 = std::chrono::steady_clock::now();
    dispatcher.dispatch("append_device_samples", std::move(args), [&](CommandResult r) { failed |= !r; });
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * batch);
  check_count(dir.path() / "tallymere.db", state);
}

// The same, starting from the JSON text the page sends (the parse is timed too, the dump not).
void BM_DispatcherFromText(benchmark::State& state) {
  const auto batch = state.range(0);
  ScratchDir dir;
  BenchApp app(dir.path());
  AppStates states;
  states.db = db::open_live_db(app);
  Dispatcher dispatcher(app, route_table(states));
  bool failed = false;
  std::int64_t next = 0;
  for (auto _ : state) {
    const std::string text = batch_json(make_rows(next, batch)).dump();
    next += batch;
    auto t0 = std::chrono::steady_clock::now();
    dispatcher.dispatch("append_device_samples", Json::parse(text), [&](CommandResult r) { failed |= !r; });
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * batch);
  check_count(dir.path() / "tallymere.db", state);
}

// The baseline: the C API on a file with the same schema and settings, one statement prepared
// once for the whole run, one transaction per batch, values already in C++ structs (built untimed).
void BM_PlainSqlite(benchmark::State& state) {
  const auto batch = state.range(0);
  ScratchDir dir;
  auto file = dir.path() / "tallymere.db";
  auto conn = sqlite::Connection::open(file.string());
  if (!conn || !db::init_schema(*conn)) {
    state.SkipWithError("cannot create the database");
    return;
  }
  sqlite3* db = conn->raw();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO velmori_device_samples (device_id, incremental, today_count, synced, speed, "
                     "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &st, nullptr);
  bool failed = false;
  std::int64_t next = 0;
  for (auto _ : state) {
    const std::vector<Row> rows = make_rows(next, batch);
    next += batch;
    auto t0 = std::chrono::steady_clock::now();
    failed |= sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK;
    for (const Row& r : rows) {
      sqlite3_bind_text(st, 1, r.device_id.data(), static_cast<int>(r.device_id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, r.incremental);
      sqlite3_bind_int64(st, 3, r.today_count);
      sqlite3_bind_int64(st, 4, r.synced ? 1 : 0);
      sqlite3_bind_double(st, 5, r.speed);
      sqlite3_bind_text(st, 6, r.recorded_at.data(), static_cast<int>(r.recorded_at.size()), SQLITE_STATIC);
      failed |= sqlite3_step(st) != SQLITE_DONE;
      sqlite3_reset(st);
    }
    failed |= sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK;
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  sqlite3_finalize(st);
  if (failed) state.SkipWithError("an insert failed");
  state.SetItemsProcessed(state.iterations() * batch);
  check_count(file, state);
}

void register_all() {
  for (std::int64_t batch : {20, 10'000}) {
    auto iterations = static_cast<benchmark::IterationCount>(kTotalRows / batch);
    for (auto [name, fn] : {std::pair{"plain_sqlite", &BM_PlainSqlite}, std::pair{"dispatcher_json", &BM_Dispatcher},
                            std::pair{"dispatcher_json_text", &BM_DispatcherFromText}})
      benchmark::RegisterBenchmark(fmt::format("{}/batch:{}", name, batch).c_str(), fn)
          ->Arg(batch)
          ->Iterations(iterations)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  }
}

// Keeps rows per second of every run for the summary.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  std::printf("database files in %s\n", bench_root().c_str());
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-12s %18s %18s %8s %22s %8s\n", "batch", "plain rows/s", "dispatcher rows/s", "ratio",
              "dispatcher+parse rows/s", "ratio");
  for (int batch : {20, 10'000}) {
    auto get = [&](const char* name) {
      for (const auto& [k, v] : reporter.rate)
        if (k.starts_with(fmt::format("{}/batch:{}/", name, batch))) return v;
      return 0.0;
    };
    double plain = get("plain_sqlite"), disp = get("dispatcher_json"), text = get("dispatcher_json_text");
    if (plain <= 0) continue;
    std::printf("%-12d %18.0f %18.0f %8.2f %22.0f %8.2f\n", batch, plain, disp, disp / plain, text, text / plain);
  }
  benchmark::Shutdown();
}
