// The native side of the chart series.
//
// Modes used by bench/chart/chart_reload.py (the window's benchmark):
//   --build   writes a live database of N samples of D devices (default 20), one per device and
//             minute, the last day being today, into the application data directory given;
//   --time    runs one series command (default get_live_chart_series; --command
//             get_live_chart_bytes, or get_live_chart_columns with --after-id N for a read after a
//             sample id) for every
//             device through the dispatcher, the reply written as the JSON text the shell hands to
//             the page, and prints the times as one JSON line; with --tick, each run is a sampling
//             tick instead: one new sample per stored device stored through the dispatcher, then
//             the columns after the last sample id (append_median_ms: the storing alone).
//
// --compare builds 1,000,000 samples (100 devices, 7 days) and 4,320,000 samples (100 devices,
// 30 days) in a scratch directory and prints, for each, on the same data:
//   - the SQL read of the series alone: today's query on the index on device and time (before)
//     against the query on the index that also holds the laps (after);
//   - get_live_chart_series (one JSON object per point) on either index;
//   - get_live_chart_columns, the columns as JSON text (time and reply bytes);
//   - get_live_chart_bytes, the full load the page makes now: a JSON head and the bytes it names;
//   - a sampling tick: 100 new samples stored through the dispatcher, then the columns after the
//     last id the page holds, against the full reload every tick made before.
//
// Run: build/release/bench/chart/bench_chart_series --data-dir DIR [--build --rows N [--devices D]]
//                                                   [--time --runs K [--command C] [--after-id N] [--tick]]
//      build/release/bench/chart/bench_chart_series --compare [--runs K] [--before-bench PATH]
// --before-bench names another build's bench_chart_series (of the code before), whose --time runs
// on the same file while it has the earlier index, for a before figure of the whole command.
// --compare's files go to $TALLYMERE_BENCH_DIR, else /dev/shm, else the temporary directory.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "../common/call.hpp"
#include "../common/scratch_dir.hpp"
#include "command/dispatcher.hpp"
#include "db/chart_series.hpp"
#include "db/db_state.hpp"
#include "db/schema.hpp"
#include "lib/routes.hpp"
#include "support/test_app.hpp"

namespace {

using namespace tallymere;
using Clock = std::chrono::steady_clock;

// Only the data directory matters.
struct BenchApp : testing::TestApp {
  explicit BenchApp(const std::filesystem::path& dir) { data_dir = dir; }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_chart_series: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string device_id(long long d) { return fmt::format("aa:bb:cc:dd:ee:{:02x}", d); }

// The local midnight `days - 1` days before today.
std::tm first_midnight(long long days) {
  std::time_t now = std::time(nullptr);
  std::tm first{};
  localtime_r(&now, &first);
  first.tm_mday -= static_cast<int>(days - 1);
  first.tm_hour = first.tm_min = first.tm_sec = 0;
  first.tm_isdst = -1;
  std::mktime(&first);
  return first;
}

// The local wall-clock text `minute` minutes after `first`.
std::string minute_text(const std::tm& first, long long minute) {
  std::tm at = first;
  at.tm_min += static_cast<int>(minute);
  at.tm_isdst = -1;
  std::mktime(&at);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", at);
}

void build(const std::filesystem::path& dir, long long rows, int devices) {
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
  const long long minutes = (rows + devices - 1) / devices;
  const std::tm first = first_midnight((minutes + 1439) / 1440);
  std::vector<std::string> ids;
  for (int d = 0; d < devices; ++d) ids.push_back(device_id(d));
  std::string text;
  for (long long g = 0; g < rows; ++g) {
    if (g % devices == 0) text = minute_text(first, g / devices);
    const std::string& id = ids[static_cast<std::size_t>(g % devices)];
    const long long inc = 1 + (g * 7919) % 97;
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, inc);
    sqlite3_bind_int64(st, 3, 1000 + g / devices);
    sqlite3_bind_double(st, 4, static_cast<double>(inc) / 60.0);
    sqlite3_bind_text(st, 5, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) fail("insert failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit failed");
}

struct Timing {
  double median_ms = 0, min_ms = 0;
  std::size_t bytes = 0;
};

// `runs` calls of `fn`, which returns the reply's size.
Timing timed(int runs, const std::function<std::size_t()>& fn) {
  std::vector<double> ms;
  Timing t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    t.bytes = fn();
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  t.median_ms = ms[ms.size() / 2];
  t.min_ms = ms.front();
  return t;
}

// One command through the dispatcher; the size of what the shell hands to the page: the reply
// text, and the bytes it names, taken as the page's fetch takes them.
std::size_t reply_bytes(Dispatcher& dispatcher, ReplyBytes& store, const std::string& command, Json args) {
  CommandResult r = bench::call(dispatcher, command, std::move(args));
  if (!r) fail(command + " failed: " + r.error());
  std::size_t n = r->dump().size();
  if (r->is_object() && r->contains("bytesPath")) {
    auto bytes = store.take((*r)["bytesPath"].get<std::string>());
    if (!bytes) fail(command + " left no bytes");
    n += bytes->size();
  }
  return n;
}

Json series_args(const std::string& command, std::optional<long long> after_id) {
  Json args{{"deviceIds", nullptr}};
  if (command == "get_live_chart_columns") args["afterId"] = after_id ? Json(*after_id) : Json(nullptr);
  return args;
}

constexpr int kTicks = 20;

struct Ticks {
  Timing read;              // the columns after the last id the page holds
  double append_median_ms;  // storing the new samples (an inline command, on the UI thread)
};

// `runs` sampling ticks: one sample per stored device a minute after the latest stored time,
// stored through the dispatcher, then the columns after the last id read before, as the page
// asks for them. Each read must bring exactly the new samples.
Ticks ticks(Dispatcher& dispatcher, const std::filesystem::path& file, int runs) {
  std::vector<std::string> devices;
  std::string latest;
  long long last_id = 0;
  {
    auto conn = sqlite::Connection::open(file.string());
    if (!conn) fail("cannot open " + file.string());
    sqlite3* db = conn->raw();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT DISTINCT device_id FROM velmori_device_samples", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      devices.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT MAX(recorded_at), MAX(sample_id) FROM velmori_device_samples", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT) {
      latest = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      last_id = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
  }
  std::tm base{};
  if (devices.empty() || !strptime(latest.c_str(), "%Y-%m-%d %H:%M:%S", &base)) fail("no stored samples to follow");
  base.tm_isdst = -1;
  std::vector<double> read_ms, append_ms;
  Ticks t{};
  for (int i = 1; i <= runs; ++i) {
    Json samples = Json::array();
    const std::string at = minute_text(base, i);
    for (const std::string& id : devices)
      samples.push_back(Json{{"deviceId", id},
                             {"incremental", 5},
                             {"todayCount", 1000 + i},
                             {"synced", false},
                             {"speed", 0.1},
                             {"recordedAt", at}});
    auto t0 = Clock::now();
    CommandResult appended = bench::call(dispatcher, "append_device_samples", Json{{"samples", samples}});
    append_ms.push_back(ms_since(t0));
    if (!appended) fail(appended.error());
    t0 = Clock::now();
    CommandResult tick = bench::call(dispatcher, "get_live_chart_columns", Json{{"afterId", last_id}});
    if (!tick) fail(tick.error());
    t.read.bytes = tick->dump().size();
    read_ms.push_back(ms_since(t0));
    std::size_t points = 0;
    for (const auto& series : (*tick)["series"]) points += series["laps"].size();
    if (points != devices.size()) fail(fmt::format("a tick brought {} points", points));
    last_id = (*tick)["lastId"].get<long long>();
  }
  std::sort(read_ms.begin(), read_ms.end());
  std::sort(append_ms.begin(), append_ms.end());
  t.read.median_ms = read_ms[read_ms.size() / 2];
  t.read.min_ms = read_ms.front();
  t.append_median_ms = append_ms[append_ms.size() / 2];
  return t;
}

void time_series(const std::filesystem::path& dir, int runs, const std::string& command,
                 std::optional<long long> after_id, bool tick) {
  BenchApp app(dir);
  AppStates states;
  states.db = db::open_live_db(app);
  if (states.db->in_memory) fail("the database did not open");
  Dispatcher dispatcher(app, route_table(states));
  if (tick) {
    Ticks t = ticks(dispatcher, dir / "tallymere.db", runs);
    std::printf("{\"median_ms\": %.1f, \"min_ms\": %.1f, \"bytes\": %zu, \"append_median_ms\": %.1f}\n",
                t.read.median_ms, t.read.min_ms, t.read.bytes, t.append_median_ms);
    return;
  }
  Timing t = timed(
      runs, [&] { return reply_bytes(dispatcher, *states.reply_bytes, command, series_args(command, after_id)); });
  std::printf("{\"median_ms\": %.1f, \"min_ms\": %.1f, \"bytes\": %zu}\n", t.median_ms, t.min_ms, t.bytes);
}

// --compare ---------------------------------------------------------------------------------

constexpr int kDevices = 100;

// Today's query and index, for the figures before.
constexpr const char* kEarlierRowsSql =
    "SELECT s.device_id, s.incremental, s.recorded_at FROM velmori_device_samples s "
    "ORDER BY s.device_id ASC, s.recorded_at ASC";
constexpr const char* kEarlierIndex =
    "CREATE INDEX idx_velmori_samples_dev_time ON velmori_device_samples(device_id, recorded_at)";
constexpr const char* kCoveringIndex =
    "CREATE INDEX idx_velmori_samples_dev_time_inc ON velmori_device_samples(device_id, recorded_at, incremental)";

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) fail(std::string(sql) + ": " + (err ? err : ""));
}

// Steps through a statement reading the three series columns, as the command reads them.
std::size_t read_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    (void)sqlite3_column_text(st, 0);
    (void)sqlite3_column_int64(st, 1);
    (void)sqlite3_column_text(st, 2);
    ++n;
  }
  sqlite3_finalize(st);
  return n;
}

// The median of `runs` of another build's --time on the same file (a build of the code before),
// started without a shell.
double other_build_ms(const std::string& tool, const std::filesystem::path& dir, int runs) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe failed");
  const std::string dir_text = dir.string(), runs_text = std::to_string(runs);
  pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(tool.c_str(), tool.c_str(), "--data-dir", dir_text.c_str(), "--time", "--runs", runs_text.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(tool + " failed");
  auto line = out.substr(out.rfind('{'));
  return Json::parse(line).at("median_ms").get<double>();
}

struct Sizes {
  double before_sql, after_sql;
  std::optional<double> other_build_before;
  Timing series_before, series_after, columns, bytes, tick_before;
  Ticks ticks;
  double file_mb_before, file_mb_after;
};

Sizes compare_size(long long days, int runs, const std::string& before_bench) {
  bench::ScratchDir dir("tallymere-bench-chart");
  const long long rows = kDevices * 1440 * days;
  std::printf("building %lld samples of %d devices over %lld days in %s ...\n", rows, kDevices, days,
              dir.path().c_str());
  std::fflush(stdout);
  build(dir.path(), rows, kDevices);
  BenchApp app(dir.path());
  AppStates states;
  states.db = db::open_live_db(app);
  if (states.db->in_memory) fail("the database did not open");
  Dispatcher dispatcher(app, route_table(states));
  sqlite3* db = (*states.db->conn.lock())->raw();  // used only while no command runs
  const auto file = dir.path() / "tallymere.db";
  const std::string sql = db::chart_statements(db::kLiveSeries, std::nullopt).rows;
  Sizes s{};

  // Before: the index on device and time only, as the file had it.
  exec(db, "DROP INDEX idx_velmori_samples_dev_time_inc");
  exec(db, kEarlierIndex);
  exec(db, "VACUUM");
  s.file_mb_before = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  s.before_sql = timed(runs, [&] { return read_rows(db, kEarlierRowsSql); }).median_ms;
  s.series_before = timed(
      runs, [&] { return reply_bytes(dispatcher, *states.reply_bytes, "get_live_chart_series", Json::object()); });
  if (!before_bench.empty()) s.other_build_before = other_build_ms(before_bench, dir.path(), runs);

  exec(db, "DROP INDEX idx_velmori_samples_dev_time");
  exec(db, kCoveringIndex);
  exec(db, "VACUUM");
  s.file_mb_after = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  s.after_sql = timed(runs, [&] { return read_rows(db, sql); }).median_ms;
  s.series_after = timed(
      runs, [&] { return reply_bytes(dispatcher, *states.reply_bytes, "get_live_chart_series", Json::object()); });
  s.columns = timed(
      runs, [&] { return reply_bytes(dispatcher, *states.reply_bytes, "get_live_chart_columns", Json::object()); });
  s.bytes = timed(runs,
                  [&] { return reply_bytes(dispatcher, *states.reply_bytes, "get_live_chart_bytes", Json::object()); });
  s.tick_before = s.series_before;  // every tick reloaded the whole series

  s.ticks = ticks(dispatcher, file, std::max(runs, kTicks));
  return s;
}

void compare(int runs, const std::string& before_bench) {
  std::vector<std::pair<const char*, Sizes>> sizes;
  sizes.emplace_back("1M (7 days)", compare_size(7, runs, before_bench));
  sizes.emplace_back("4.3M (30 days)", compare_size(30, runs, before_bench));
  std::printf("\nmedian of %d runs (ms; bytes of the reply text)\n", runs);
  std::printf("%-16s %-34s %12s %12s %8s\n", "samples", "case", "before", "after", "ratio");
  auto line = [](const char* size, const char* what, double before, double after) {
    std::printf("%-16s %-34s %12.1f %12.1f %8.2f\n", size, what, before, after, after / before);
  };
  for (const auto& [size, s] : sizes) {
    line(size, "SQL read of the series", s.before_sql, s.after_sql);
    line(size, "file size (MB)", s.file_mb_before, s.file_mb_after);
    line(size, "get_live_chart_series", s.series_before.median_ms, s.series_after.median_ms);
    if (s.other_build_before) line(size, "  the build before, inline", *s.other_build_before, s.series_after.median_ms);
    line(size, "full load: series vs columns", s.series_after.median_ms, s.columns.median_ms);
    line(size, "  reply bytes", static_cast<double>(s.series_after.bytes), static_cast<double>(s.columns.bytes));
    line(size, "full load: columns vs bytes", s.columns.median_ms, s.bytes.median_ms);
    line(size, "  reply bytes", static_cast<double>(s.columns.bytes), static_cast<double>(s.bytes.bytes));
    line(size, "tick: full reload vs 100 new", s.tick_before.median_ms, s.ticks.read.median_ms);
    line(size, "  reply bytes", static_cast<double>(s.tick_before.bytes), static_cast<double>(s.ticks.read.bytes));
    std::printf("%-16s %-34s %12s %12.1f\n", size, "  append of the 100 (inline)", "", s.ticks.append_median_ms);
  }
  const Ticks &small = sizes[0].second.ticks, &large = sizes[1].second.ticks;
  std::printf("%-16s %-34s %12.2f %12.2f %8.2f\n", "4.3M vs 1M", "tick read (ms)", small.read.median_ms,
              large.read.median_ms, large.read.median_ms / small.read.median_ms);
  std::printf("%-16s %-34s %12.2f %12.2f %8.2f\n", "4.3M vs 1M", "tick append (ms)", small.append_median_ms,
              large.append_median_ms, large.append_median_ms / small.append_median_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  long long rows = 100'000;
  int devices = 20, runs = 3;
  std::string command = "get_live_chart_series";
  std::optional<long long> after_id;
  std::string before_bench;
  bool do_build = false, do_time = false, do_compare = false, tick = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--data-dir") dir = next();
    else if (a == "--rows") rows = std::stoll(next());
    else if (a == "--devices") devices = std::clamp(std::stoi(next()), 1, 256);
    else if (a == "--runs") runs = std::max(1, std::stoi(next()));
    else if (a == "--command") command = next();
    else if (a == "--after-id") after_id = std::stoll(next());
    else if (a == "--tick") tick = true;
    else if (a == "--build") do_build = true;
    else if (a == "--time") do_time = true;
    else if (a == "--compare") do_compare = true;
    else if (a == "--before-bench") before_bench = next();
    else fail("unknown argument " + a);
  }
  if (command != "get_live_chart_series" && command != "get_live_chart_columns" && command != "get_live_chart_bytes")
    fail("unknown command " + command);
  if (do_compare) {
    compare(runs, before_bench);
    return 0;
  }
  if (dir.empty() || (!do_build && !do_time))
    fail(
        "usage: --data-dir DIR [--build --rows N [--devices D]] [--time --runs K [--command C] [--after-id N] [--tick]] "
        "| --compare [--runs K] [--before-bench PATH]");
  if (do_build) build(dir, rows, devices);
  if (do_time) time_series(dir, runs, command, after_id, tick);
}
