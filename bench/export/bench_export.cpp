// The CSV export and the chart series through the dispatcher, each against the sqlite3 shell
// producing the same rows from the same file in the same run:
//   export_devices_save_as (detail and merged by hour) to a file  vs  sqlite3 -csv > file
//   get_live_chart_series, reply written as JSON text           vs  sqlite3 -json > file
// 1,000,000 samples of 20 devices, one per device and minute from 15 March 2024 (so the series
// crosses a clock change in TZ=Europe/Berlin, which the run uses).
//
// Run: build/release/bench/export/bench_export
// Files go to $TALLYMERE_BENCH_DIR, else /dev/shm, else the temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "../common/call.hpp"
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
// A whole multiple of kDevices, so every device gets 50,000 consecutive minutes, from 15 March
// 00:00 to 18 April 17:19.
constexpr std::int64_t kRows = 1'000'000;
constexpr int kDevices = 20;
// Fixed, so the library does not choose its own repeat count for cases that each handle the whole
// table.
constexpr int kIterations = 3;

// The statements the shell runs: exactly those of the commands.
constexpr const char* kDetailSql =
    "SELECT s.recorded_at, s.device_id, COALESCE(p.name, s.device_id), s.incremental, s.today_count, s.speed\n"
    "FROM velmori_device_samples s\n"
    "LEFT JOIN velmori_device_profiles p ON p.device_id = s.device_id ORDER BY s.recorded_at ASC, s.device_id ASC";
// The first 13 characters of a stamp are its date and hour, so 2024-03-15 07:42:00 is grouped
// under 2024-03-15 07:00:00. The 50,000 minutes of a device fall into 834 hours, which gives
// 16,680 rows for 20 devices.
constexpr const char* kMergedSql =
    "SELECT substr(s.recorded_at, 1, 13) || ':00:00', s.device_id, COALESCE(p.name, s.device_id),\n"
    "  SUM(s.incremental), MAX(s.today_count), CAST(SUM(s.incremental) AS REAL) / 60.0\n"
    "FROM velmori_device_samples s\n"
    "LEFT JOIN velmori_device_profiles p ON p.device_id = s.device_id"
    " GROUP BY substr(s.recorded_at, 1, 13) || ':00:00', s.device_id"
    " ORDER BY substr(s.recorded_at, 1, 13) || ':00:00' ASC, s.device_id ASC";
constexpr const char* kSeriesSql =
    "SELECT s.device_id, s.incremental, s.recorded_at FROM velmori_device_samples s "
    "ORDER BY s.device_id ASC, s.recorded_at ASC";

// Only the data directory and the save dialog matter: the dialog answers a fixed path at once.
struct BenchApp : testing::TestApp {
  BenchApp(const std::filesystem::path& dir, const std::filesystem::path& out) {
    data_dir = dir;
    save_answer = out;
  }
};

// The live database with the rows, built once with the plain C API.
struct Fixture {
  // The order of the members matters: the paths and app are initialised from dir, and destruction
  // runs in reverse, so states goes before app and the directory.
  ScratchDir dir{"tallymere-bench-export"};
  std::filesystem::path db_file = dir.path() / "tallymere.db";
  std::filesystem::path out_file = dir.path() / "out.txt";
  BenchApp app{dir.path(), out_file};
  AppStates states;

  Fixture() {
    {
      // The inner block ends this connection's life before open_live_db runs below.
      auto conn = sqlite::Connection::open(db_file.string());
      if (!conn || !db::init_schema(*conn)) std::abort();
      sqlite3* db = conn->raw();
      // One transaction spans all the inserts; without it SQLite would commit each of the million
      // rows separately.
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db,
                         "INSERT INTO velmori_device_samples (device_id, incremental, today_count, synced, speed, "
                         "recorded_at) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
                         -1, &st, nullptr);
      using namespace std::chrono;
      const sys_seconds start = sys_days{2024y / March / 15};
      for (std::int64_t g = 0; g < kRows; ++g) {
        // Row g belongs to device g % 20 and minute g / 20. Row 45 is device aa:bb:cc:dd:ee:05 at
        // 00:02:00, with increment 74 and a today_count of 1002.
        const std::string id = fmt::format("aa:bb:cc:dd:ee:{:02x}", g % kDevices);
        // Formatted from system time, which has no clock change, so the stamps run on minute by
        // minute through 31 March, including the hour from 02:00 that Berlin's local time skips.
        const std::string at = fmt::format("{:%Y-%m-%d %H:%M:%S}", start + minutes(g / kDevices));
        // Spreads the values over 0 to 96 without a random generator, so every run stores the same
        // rows.
        const std::int64_t inc = (g * 7919) % 97;
        // SQLITE_TRANSIENT makes SQLite copy the text, as the string is gone at the end of this
        // pass.
        sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, inc);
        sqlite3_bind_int64(st, 3, 1000 + g / kDevices);
        sqlite3_bind_double(st, 4, static_cast<double>(inc) / 60.0);
        sqlite3_bind_text(st, 5, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) std::abort();
        // A stepped statement must be reset before it can take new bindings.
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      // Only the even devices get a profile, so the odd ones exercise the COALESCE fallback to the
      // id. The comma in the name forces CSV quoting. The id is hexadecimal and the name decimal:
      // device 10 is ...:0a and 'Wheel, 10'.
      for (int d = 0; d < kDevices; d += 2) {
        std::string sql = fmt::format(
            "INSERT INTO velmori_device_profiles VALUES ('aa:bb:cc:dd:ee:{:02x}', 'Wheel, {}', 't')", d, d);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      }
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    states.db = db::open_live_db(app);
    // A database in memory would lack the rows just written, while the shell reads them from
    // db_file.
    if (states.db->in_memory) std::abort();
  }
};

// Built on the first call and shared by all cases; main makes that call before the benchmarks
// start, so no measurement includes the build.
Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Export(benchmark::State& state, bool merged) {
  Fixture& f = fixture();
  Dispatcher dispatcher(f.app, route_table(f.states));
  bool failed = false;
  for (auto _ : state) {
    // Built before the clock starts. All rows and no device list match the shell's statements,
    // which have no WHERE clause.
    Json args{{"args", {{"filter", {{"kind", "all"}}}, {"deviceIds", nullptr}, {"mergeByHour", merged}}}};
    auto t0 = std::chrono::steady_clock::now();
    // One failed reply marks the whole case as failed, even if later iterations succeed.
    dispatcher.dispatch("export_devices_save_as", std::move(args), [&](CommandResult r) { failed |= !r; });
    state.SetIterationTime(seconds_since(t0));
  }
  if (failed) state.SkipWithError("the export failed");
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(f.out_file));
}

void BM_Series(benchmark::State& state) {
  Fixture& f = fixture();
  Dispatcher dispatcher(f.app, route_table(f.states));
  bool failed = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The timed span includes dump(), because sqlite3 -json has to produce its text as well.
    auto t0 = std::chrono::steady_clock::now();
    CommandResult r = bench::call(dispatcher, "get_live_chart_series", Json::object());
    if (r) bytes = r->dump().size();  // the text the shell hands to the page
    else failed = true;
    state.SetIterationTime(seconds_since(t0));
  }
  if (failed) state.SkipWithError("the series failed");
  state.counters["bytes"] = static_cast<double>(bytes);
}

// sqlite3 {mode} {file} {sql} > {out}, started without a shell; true when it exits with 0.
bool run_sqlite3(const char* mode, const std::string& file, const char* sql, const std::string& out) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // O_CLOEXEC closes fd at exec, but the copy that dup2 puts on standard output does not inherit
    // the flag and stays open for sqlite3.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    // The statement travels as a single argument, so its quotes and line breaks need no escaping.
    // execlp returns only if it fails.
    execlp("sqlite3", "sqlite3", mode, file.c_str(), sql, static_cast<char*>(nullptr));
    // _exit skips the exit handlers and static destructors inherited from the parent, which would
    // otherwise destroy the child's copy of the fixture and flush stdio buffers twice.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The time covers starting the process, opening the database and writing the output. The exports
// use the same out_file, so its size is read before another case overwrites it.
void BM_Shell(benchmark::State& state, const char* mode, const char* sql) {
  Fixture& f = fixture();
  bool failed = false;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    failed |= !run_sqlite3(mode, f.db_file.string(), sql, f.out_file.string());
    state.SetIterationTime(seconds_since(t0));
  }
  if (failed) state.SkipWithError("sqlite3 failed");
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(f.out_file));
}

class Collect : public benchmark::ConsoleReporter {
 public:
  // Keeps the normal console table and also records the plain runs, not aggregates. The key is the
  // registered name without the suffixes the library adds for iterations and manual time, so main
  // can look it up unchanged.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / 1e3;
  }
  std::map<std::string, double> seconds;  // per iteration (the unit is milliseconds)
};

}  // namespace

int main(int argc, char** argv) {
  // Set before the fixture and dispatchers exist; the sqlite3 child processes inherit it.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  // Manual time means that only the spans passed to SetIterationTime count. The names registered
  // here must match those in the table at the end.
  auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  reg("csv_detail/export_devices_save_as", [](benchmark::State& s) { BM_Export(s, false); });
  reg("csv_detail/sqlite3_csv", [](benchmark::State& s) { BM_Shell(s, "-csv", kDetailSql); });
  reg("csv_merged/export_devices_save_as", [](benchmark::State& s) { BM_Export(s, true); });
  reg("csv_merged/sqlite3_csv", [](benchmark::State& s) { BM_Shell(s, "-csv", kMergedSql); });
  reg("series/get_live_chart_series", [](benchmark::State& s) { BM_Series(s); });
  reg("series/sqlite3_json", [](benchmark::State& s) { BM_Shell(s, "-json", kSeriesSql); });

  std::printf("building %lld samples of %d devices in %s ...\n", static_cast<long long>(kRows), kDevices,
              bench_root().c_str());
  fixture();
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-12s %14s %14s %8s\n", "case", "ours s", "sqlite3 s", "ratio");
  for (auto [label, ours, shell] :
       {std::tuple{"csv_detail", "csv_detail/export_devices_save_as", "csv_detail/sqlite3_csv"},
        std::tuple{"csv_merged", "csv_merged/export_devices_save_as", "csv_merged/sqlite3_csv"},
        std::tuple{"series", "series/get_live_chart_series", "series/sqlite3_json"}}) {
    // A benchmark filter on the command line can leave out either half of a pair; that row is then
    // omitted.
    auto a = reporter.seconds.find(ours), b = reporter.seconds.find(shell);
    if (a == reporter.seconds.end() || b == reporter.seconds.end()) continue;
    // A ratio below 1 means the application was faster: 1.5 s against 3.0 s prints 0.50.
    std::printf("%-12s %14.3f %14.3f %8.2f\n", label, a->second, b->second, a->second / b->second);
  }
  benchmark::Shutdown();
}
