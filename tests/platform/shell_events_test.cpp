// Events through the real shell into a real page (an Xvfb window): every one arrives, and the
// process's heap stays flat however many are sent. Each reference the event path takes must be
// released; one GVariant a call once leaked several hundred bytes per event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tallymere::platform::Shell;
using tallymere::platform::ShellAsset;
using tallymere::platform::ShellConfig;
using tallymere::platform::ShellReply;

// An X server of its own on a display number it picks (-displayfd), ended with the test.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    char buf[32] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
      ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (buf[got - 1] == '\n') break;
    }
    close(fds[0]);
    if (got > 1) display_ = ":" + std::string(buf, buf[got - 1] == '\n' ? got - 1 : got);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Counts the events it hears and tells the native side when the last one of a batch arrives; on
// "call-probe" it makes that many command calls, one after the other, and says when all replied.
constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>events</title>
<script>
let seen = 0;
const t = window.__tallymere;
t.listen('memory-probe', (p) => {
  seen += 1;
  if (p.last) t.invoke('seen', { seen });
}).then(() => t.listen('call-probe', async (p) => {
  let replied = 0;
  for (let i = 0; i < p.count; i++) {
    const r = await t.invoke('echo', { i });
    if (r && r.i === i) replied += 1;
  }
  t.invoke('calls-done', { replied });
})).then(() => t.invoke('ready', {}));
</script>)HTML";

// About the size of a device snapshot: the events the page gets most often during a scan.
std::string payload(int i, bool last) {
  nlohmann::ordered_json j = {
      {"id", fmt::format("aa:bb:cc:dd:{:02x}:{:02x}", (i / 256) % 256, i % 256)},
      {"name", fmt::format("VelmoriCounter-{:04d}", i % 100)},
      {"rssi", -60 - i % 30},
      {"deviceType", 1},
      {"firmware", 10},
      {"date", 20250114},
      {"todayLaps", i % 60000},
      {"increment", i % 13},
      {"lastSeen", fmt::format("2025-01-14T10:{:02d}:{:02d}.000Z", (i / 60) % 60, i % 60)},
      {"detail", "Velmori CID 0x07D7 | 类型=0x01 固件=0x0A 日期=20250114 当天圈数=300 广播增量=12"},
      {"last", last},
  };
  return j.dump();
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

long long grown(std::size_t from, std::size_t to) { return static_cast<long long>(to) - static_cast<long long>(from); }

// Far below what one leaked reference per message would add (several MiB here), and far above
// the noise of WebKit's own bookkeeping (a few KiB).
constexpr long long kFlat = 256 * 1024;

// What the page reported, and the heap at the points measured. Guarded by `mu`.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  long seen = 0;
  long replied = -1;
  std::string failure;
  // Calls whose replies a worker gives, as task commands do.
  std::deque<std::pair<long, ShellReply>> pending;
  bool closing = false;
};

TEST(ShellEvents, ManyEventsAndCallsLeaveTheHeapFlat) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  char dir_template[] = "/tmp/tallymere-shell-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;

  constexpr int kBatch = 1000;
  constexpr int kWarmUpBatches = 3;
  constexpr int kBatches = 20;    // 20,000 events measured
  constexpr int kCallRounds = 5;  // 5,000 calls measured

  Progress run;
  std::size_t events_from = 0, events_to = 0, calls_from = 0, calls_to = 0;
  long events_sent = 0;

  auto wait = [&run](auto done, const std::string& what) {
    std::unique_lock lk(run.mu);
    if (run.cv.wait_for(lk, 60s, [&] { return done(); })) return true;
    if (run.failure.empty()) run.failure = what;
    return false;
  };
  auto drive = [&] {
    long total = 0;
    auto events = [&](int n) {
      for (int i = 0; i < n; ++i) Shell::emit("memory-probe", payload(static_cast<int>(total + i), i == n - 1));
      total += n;
      return wait([&] { return run.seen >= total; }, fmt::format("the page did not hear all {} events", total));
    };
    auto calls = [&](int n) {
      {
        std::lock_guard lk(run.mu);
        run.replied = -1;
      }
      Shell::emit("call-probe", fmt::format("{{\"count\":{}}}", n));
      return wait([&] { return run.replied >= 0; }, "the page's calls did not all come back") &&
             wait([&] { return run.replied == n; }, fmt::format("{} of {} calls replied", run.replied, n));
    };
    bool ok = true;
    for (int b = 0; ok && b < kWarmUpBatches; ++b) ok = events(kBatch);
    events_from = heap_in_use();
    for (int b = 0; ok && b < kBatches; ++b) ok = events(kBatch);
    events_to = heap_in_use();
    events_sent = total;
    ok = ok && calls(kBatch);
    calls_from = heap_in_use();
    for (int r = 0; ok && r < kCallRounds; ++r) ok = calls(kBatch);
    calls_to = heap_in_use();
    Shell::post([] { Shell::quit(0); });
  };
  std::thread driver;
  std::thread replier([&run] {
    for (;;) {
      std::pair<long, ShellReply> call;
      {
        std::unique_lock lk(run.mu);
        run.cv.wait(lk, [&] { return run.closing || !run.pending.empty(); });
        if (run.pending.empty()) return;
        call = std::move(run.pending.front());
        run.pending.pop_front();
      }
      call.second(true, fmt::format("{{\"i\":{}}}", call.first));
    }
  });

  ShellConfig config;
  config.title = "shell events";
  config.start_page = "index.html";
  config.version = "0.0.0";
  config.website_data_dir = (dir / "data").string();
  config.website_cache_dir = (dir / "cache").string();
  config.serve = [](std::string_view path) -> std::optional<ShellAsset> {
    if (path != "/index.html") return std::nullopt;
    return ShellAsset{kPage, "text/html"};
  };
  // A watchdog, so a page that never answers fails the test instead of hanging it.
  std::atomic<bool> finished = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 1800 && !finished; ++i) std::this_thread::sleep_for(100ms);
    if (!finished) {
      {
        std::lock_guard lk(run.mu);
        if (run.failure.empty()) run.failure = "timed out";
      }
      Shell::post([] { Shell::quit(1); });
    }
  });

  const int status = Shell::run(
      config, [] {},
      [&](std::string name, std::string args, ShellReply reply) {
        const nlohmann::json a = nlohmann::json::parse(args, nullptr, false);
        if (name == "echo") {
          // Replied from another thread with the index the page sent.
          std::lock_guard lk(run.mu);
          run.pending.emplace_back(a.value("i", -1L), std::move(reply));
          run.cv.notify_all();
          return;
        }
        reply(true, "null");
        std::lock_guard lk(run.mu);
        if (name == "ready" && !run.started) {
          run.started = true;
          run.replied = 0;
          driver = std::thread(drive);
        } else if (name == "seen") {
          run.seen = a.value("seen", 0L);
        } else if (name == "calls-done") {
          run.replied = a.value("replied", 0L);
        }
        run.cv.notify_all();
      });
  finished = true;
  watchdog.join();
  if (driver.joinable()) driver.join();
  {
    std::lock_guard lk(run.mu);
    run.closing = true;
  }
  run.cv.notify_all();
  replier.join();
  std::filesystem::remove_all(dir);

  ASSERT_EQ(run.failure, "");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(run.seen, events_sent);
  std::printf("heap in use: %+lld bytes over %d events (%.2f per event), %+lld bytes over %d calls\n",
              grown(events_from, events_to), kBatch * kBatches,
              static_cast<double>(grown(events_from, events_to)) / (kBatch * kBatches), grown(calls_from, calls_to),
              kBatch * kCallRounds);
  EXPECT_LT(grown(events_from, events_to), kFlat) << "the heap grew with the events sent";
  EXPECT_LT(grown(calls_from, calls_to), kFlat) << "the heap grew with the calls replied";
}

}  // namespace
