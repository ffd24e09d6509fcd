#pragma once
// Recent timings of the device link's GATT work: the last 64 timing samples and initialisation
// durations of the initialisation worker, and the start instants of initialisations in progress.
// Every operation only tries the lock: when it is busy a sample is dropped and a report comes out
// as zeros, so neither the UI thread nor the worker ever waits for it.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"

namespace tallymere::ble {

struct GattSample {
  std::uint64_t resolve_ms = 0;
  std::uint64_t connect_ms = 0;
  std::uint64_t discover_ms = 0;  // 0 when skipped
  std::uint64_t setup_ms = 0;     // from the characteristic lookup to the accepted name reply
  std::uint64_t total_ms = 0;     // the whole exchange
  bool discover_skipped = false;

  bool operator==(const GattSample&) const = default;
};

struct ConnectionMetricsReport {
  std::uint64_t gatt_sample_count = 0;
  std::uint64_t init_sample_count = 0;
  std::uint64_t avg_resolve_ms = 0;
  std::uint64_t avg_connect_ms = 0;
  std::uint64_t avg_discover_ms = 0;
  std::uint64_t avg_setup_ms = 0;
  std::uint64_t avg_gatt_total_ms = 0;
  std::uint64_t p95_gatt_total_ms = 0;
  std::optional<std::uint64_t> avg_init_total_ms{};  // none without durations
  std::uint8_t discover_skip_rate_pct = 0;

  bool operator==(const ConnectionMetricsReport&) const = default;
};

// Every key always, in the record's order; integers in plain decimal, null for no init average.
nlohmann::ordered_json to_json(const ConnectionMetricsReport& report);

// The index of the 95th percentile in `n` > 0 sorted values: ceil(n * 0.95) - 1, at least 0.
std::size_t p95_index(std::size_t n);

// A struct to match its forward declaration among the shared states.
struct BleConnectionMetrics {
 public:
  static constexpr std::size_t kCapacity = 64;

  void record_gatt(const GattSample& sample);
  void mark_init_started(std::string_view device_id);
  // The duration since the device's start instant, which it takes away; none without one. The
  // duration is stored too unless the lock is busy the second time.
  std::optional<std::uint64_t> record_init_finished(std::string_view device_id);
  ConnectionMetricsReport report() const;

  // Holds the lock as another user would, so that tests can see what a busy store does.
  auto hold() { return data_.lock(); }

 private:
  struct Data {
    std::deque<GattSample> samples;
    std::deque<std::uint64_t> init_ms;
    std::map<std::string, rt::Clock::time_point, std::less<>> started;
  };
  mutable rt::Mutex<Data> data_;
};

}  // namespace tallymere::ble
