#pragma once
// Whether a scan runs, and which one. Every successful start opens a new run with a generation of
// its own; the scan task, its central-event loop and its initialisation worker only look at their
// own run. So after a stop and a quick new start, the old loop and worker end at their next check
// (they see a newer run, not "running"), and the old task's final clear cannot end the new scan.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tallymere::ble {

class ScanRunningFlag {
 public:
  // `running` true opens run 0 (for tests that need a running flag without a start).
  explicit ScanRunningFlag(bool running = false) : word_(running ? 1 : 0) {}
  ScanRunningFlag(const ScanRunningFlag&) = delete;
  ScanRunningFlag& operator=(const ScanRunningFlag&) = delete;

  // Compare-and-set from "not running" to a new run; its generation, or none while a run is on.
  std::optional<std::uint64_t> try_start() {
    std::uint64_t w = word_.load();
    do {
      if (w & 1) return std::nullopt;
    } while (!word_.compare_exchange_weak(w, w + 3));  // next generation, running bit set
    return (w + 3) >> 1;
  }
  // Swap to "not running"; whether a run was on.
  bool request_stop() { return (word_.fetch_and(~std::uint64_t{1}) & 1) != 0; }
  // The end of run `run`'s task: clears the flag only while that run is still the current one.
  void finish(std::uint64_t run) {
    std::uint64_t expected = run << 1 | 1;
    word_.compare_exchange_strong(expected, run << 1);
  }

  bool running() const { return (word_.load() & 1) != 0; }
  // True while `run` is the current run and not stopped: the one test of every loop and worker.
  bool is_current(std::uint64_t run) const { return word_.load() == (run << 1 | 1); }
  std::uint64_t generation() const { return word_.load() >> 1; }

  // Scan tasks that have not ended yet. A start waits for them (bounded) before it empties the
  // registry, so an old loop never writes into the new scan's registry.
  class TaskCount {
   public:
    void add() {
      std::lock_guard lk(m_);
      ++live_;
    }
    void done() {
      {
        std::lock_guard lk(m_);
        --live_;
      }
      cv_.notify_all();
    }
    // True when none is left before `deadline`.
    template <class Clock, class Duration>
    bool wait_none_until(std::chrono::time_point<Clock, Duration> deadline) {
      std::unique_lock lk(m_);
      return cv_.wait_until(lk, deadline, [&] { return live_ == 0; });
    }
    int live() const {
      std::lock_guard lk(m_);
      return live_;
    }

   private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int live_ = 0;
  };
  TaskCount scan_tasks;
  // Initialisation workers that have not ended yet (each ends at its first check after its run).
  TaskCount init_workers;
  // Held by a start from its wait for the older task to its spawn of the new one, so two starts
  // never empty and fill the registry at the same time.
  std::mutex starts;

 private:
  std::atomic<std::uint64_t> word_;  // generation << 1 | running
};

}  // namespace tallymere::ble
