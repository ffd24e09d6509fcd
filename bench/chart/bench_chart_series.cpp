// The native half of the chart reload benchmark (bench/chart/chart_reload.py):
//   --build   writes a live database of N samples of 20 devices, one per device and minute, the
//             last day being today, into the application data directory given;
//   --time    runs get_live_chart_series for every device through the dispatcher, reply written
//             as the JSON text the shell hands to the page, and prints the times as one JSON line.
//
// Run: build/release/bench/chart/bench_chart_series --data-dir DIR [--build --rows N] [--time --runs K]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "command/dispatcher.hpp"
#include "db/db_state.hpp"
#include "db/schema.hpp"
#include "lib/routes.hpp"
#include "support/test_app.hpp"

namespace {

using namespace tallymere;
constexpr int kDevices = 20;

// Only the data directory matters.
struct BenchApp : testing::TestApp {
  explicit BenchApp(const std::filesystem::path& dir) { data_dir = dir; }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_chart_series: %s\n", what.c_str());
  std::exit(1);
}

void build(const std::filesystem::path& dir, long long rows) {
  std::filesystem::create_directories(dir);
  const auto file = dir / "tallymere.db";
  std::filesystem::remove(file);
  auto conn = sqlite::Connection::open(file.string());
  if (!conn || !db::init_schema(*conn)) fail("cannot create " + file.string());
  sqlite3* db = conn->raw();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO velmori_device_samples (device_id, incremental, today_count, synced, speed, "
                     "recorded_at) VALUES (?1, ?2, ?3, 0, ?4, ?5)",
                     -1, &st, nullptr);
  // Local wall-clock minutes from the first day's midnight, so that the last sample is today.
  const long long minutes = (rows + kDevices - 1) / kDevices;
  const long long days = (minutes + 1439) / 1440;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::tm first = local;
  first.tm_mday -= static_cast<int>(days - 1);
  first.tm_hour = first.tm_min = first.tm_sec = 0;
  first.tm_isdst = -1;
  std::mktime(&first);
  for (long long g = 0; g < rows; ++g) {
    std::tm at = first;
    at.tm_min += static_cast<int>(g / kDevices);
    at.tm_isdst = -1;
    std::mktime(&at);
    const std::string id = fmt::format("aa:bb:cc:dd:ee:{:02x}", g % kDevices);
    const std::string text = fmt::format("{:%Y-%m-%d %H:%M:%S}", at);
    const long long inc = 1 + (g * 7919) % 97;
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, inc);
    sqlite3_bind_int64(st, 3, 1000 + g / kDevices);
    sqlite3_bind_double(st, 4, static_cast<double>(inc) / 60.0);
    sqlite3_bind_text(st, 5, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) fail("insert failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit failed");
}

void time_series(const std::filesystem::path& dir, int runs) {
  BenchApp app(dir);
  AppStates states;
  states.db = db::open_live_db(app);
  if (states.db->in_memory) fail("the database did not open");
  Dispatcher dispatcher(app, route_table(states));
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    dispatcher.dispatch("get_live_chart_series", Json{{"deviceIds", nullptr}}, [&](CommandResult r) {
      if (!r) return;
      ok = true;
      bytes = r->dump().size();  // the text the shell hands to the page
    });
    if (!ok) fail("get_live_chart_series failed");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("{\"median_ms\": %.1f, \"min_ms\": %.1f, \"bytes\": %zu}\n", ms[ms.size() / 2], ms.front(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  long long rows = 100'000;
  int runs = 3;
  bool do_build = false, do_time = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--data-dir") dir = next();
    else if (a == "--rows") rows = std::stoll(next());
    else if (a == "--runs") runs = std::max(1, std::stoi(next()));
    else if (a == "--build") do_build = true;
    else if (a == "--time") do_time = true;
    else fail("unknown argument " + a);
  }
  if (dir.empty() || (!do_build && !do_time)) fail("usage: --data-dir DIR [--build --rows N] [--time --runs K]");
  if (do_build) build(dir, rows);
  if (do_time) time_series(dir, runs);
}
