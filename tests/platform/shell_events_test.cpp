// Events through the real shell into a real page (an Xvfb window): every one arrives, and the
// process's heap stays flat however many are sent. Each reference the event path takes must be
// released; one GVariant a call once leaked several hundred bytes per event.
#include <gtest/gtest.h>
#include <fcntl.h>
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

// Counts the events it hears and tells the native side when the last one of a batch arrives.
constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>events</title>
<script>
let seen = 0;
const t = window.__tallymere;
t.listen('memory-probe', (p) => {
  seen += 1;
  if (p.last) t.invoke('seen', { seen, id: p.id });
}).then(() => t.invoke('ready', {}));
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

struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  long seen = 0;
  std::string failure;
  std::size_t after_warm_up = 0, at_end = 0;
  long sent = 0;
};

TEST(ShellEvents, ManyEventsReachThePageAndTheHeapStaysFlat) {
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
  constexpr int kBatches = 20;  // 20,000 events measured

  Progress run;
  std::thread sender;
  auto send_batches = [&run] {
    long total = 0;
    auto batch = [&](int n) -> bool {
      for (int i = 0; i < n; ++i) Shell::emit("memory-probe", payload(static_cast<int>(total + i), i == n - 1));
      total += n;
      std::unique_lock lk(run.mu);
      if (!run.cv.wait_for(lk, 60s, [&] { return run.seen >= total; })) {
        run.failure = fmt::format("the page heard {} of {} events", run.seen, total);
        return false;
      }
      return true;
    };
    bool ok = true;
    for (int b = 0; ok && b < kWarmUpBatches; ++b) ok = batch(kBatch);
    run.after_warm_up = heap_in_use();
    for (int b = 0; ok && b < kBatches; ++b) ok = batch(kBatch);
    run.at_end = heap_in_use();
    run.sent = total;
    Shell::post([] { Shell::quit(0); });
  };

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

  const int status = Shell::run(config, [] {}, [&](std::string name, std::string args, ShellReply reply) {
    if (name == "ready") {
      reply(true, "null");
      std::lock_guard lk(run.mu);
      if (!run.ready) {
        run.ready = true;
        sender = std::thread(send_batches);
      }
    } else if (name == "seen") {
      reply(true, "null");
      const long n = nlohmann::json::parse(args).value("seen", 0L);
      {
        std::lock_guard lk(run.mu);
        run.seen = n;
      }
      run.cv.notify_all();
    } else {
      reply(false, "unknown command");
    }
  });
  finished = true;
  watchdog.join();
  if (sender.joinable()) sender.join();
  std::filesystem::remove_all(dir);

  ASSERT_EQ(run.failure, "");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(run.seen, run.sent);
  const long long growth = static_cast<long long>(run.at_end) - static_cast<long long>(run.after_warm_up);
  std::printf("heap in use after warm-up %zu bytes, after %d more events %zu bytes: %+lld bytes (%.1f per event)\n",
              run.after_warm_up, kBatch * kBatches, run.at_end, growth,
              static_cast<double>(growth) / (kBatch * kBatches));
  EXPECT_LT(growth, 1 << 20) << "the heap grew with the events sent";
}

}  // namespace
