/*
 * Keeps bounded windows of exchange samples and initialisation durations and condenses them into
 * averages, a percentile and a skip rate. A duration takes a pair of calls: the first stores a
 * start instant under the device id, the second removes it and measures the time since. A report
 * reads both windows under one lock, so its figures belong to the same moment.
 */
#include "ble/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ble/gatt_session.hpp"

namespace tallymere::ble {

nlohmann::ordered_json to_json(const ConnectionMetricsReport& r) {
  nlohmann::ordered_json j;
  j["gattSampleCount"] = r.gatt_sample_count;
  j["initSampleCount"] = r.init_sample_count;
  j["avgResolveMs"] = r.avg_resolve_ms;
  j["avgConnectMs"] = r.avg_connect_ms;
  j["avgDiscoverMs"] = r.avg_discover_ms;
  j["avgSetupMs"] = r.avg_setup_ms;
  j["avgGattTotalMs"] = r.avg_gatt_total_ms;
  j["p95GattTotalMs"] = r.p95_gatt_total_ms;
  j["avgInitTotalMs"] = r.avg_init_total_ms ? nlohmann::ordered_json(*r.avg_init_total_ms)
                                            : nlohmann::ordered_json(nullptr);
  // A number, not a character.
  j["discoverSkipRatePct"] = static_cast<unsigned>(r.discover_skip_rate_pct);
  return j;
}

std::size_t p95_index(std::size_t n) {
  // In double precision: 20 * 0.95 is exactly 19, 21 * 0.95 rounds up to 20.
  const auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * 0.95));
  // For n = 1, k is 1 and the index 0; for n = 64, k is 61 and the index 60. An empty list has no
  // valid index, so the caller must check for samples first.
  return std::min(n - 1, std::max<std::size_t>(k, 1) - 1);
}

void BleConnectionMetrics::record_gatt(const GattSample& sample) {
  auto d = data_.try_lock();
  if (!d) return;
  // Dropping the oldest sample before adding one keeps the window at kCapacity or below.
  if ((*d)->samples.size() >= kCapacity) (*d)->samples.pop_front();
  (*d)->samples.push_back(sample);
}

// A repeated start replaces the earlier instant, so the duration counts from the latest start that
// got the lock.
void BleConnectionMetrics::mark_init_started(std::string_view device_id) {
  auto d = data_.try_lock();
  if (!d) return;
  (*d)->started.insert_or_assign(std::string(device_id), rt::Clock::now());
}

std::optional<std::uint64_t> BleConnectionMetrics::record_init_finished(std::string_view device_id) {
  rt::Clock::time_point started;
  {
    auto d = data_.try_lock();
    if (!d) return std::nullopt;
    auto it = (*d)->started.find(device_id);
    if (it == (*d)->started.end()) return std::nullopt;
    started = it->second;
    (*d)->started.erase(it);
  }
  // The block above has ended and released its lock, so the second try below does not collide with
  // this call's own hold.
  const std::uint64_t ms = whole_ms(rt::Clock::now() - started);
  auto d = data_.try_lock();
  if (!d) return ms;
  if ((*d)->init_ms.size() >= kCapacity) (*d)->init_ms.pop_front();
  (*d)->init_ms.push_back(ms);
  return ms;
}

ConnectionMetricsReport BleConnectionMetrics::report() const {
  ConnectionMetricsReport r;
  auto d = data_.try_lock();
  if (!d) return r;
  const auto& samples = (*d)->samples;
  const auto& inits = (*d)->init_ms;
  const std::uint64_t n = samples.size();
  r.gatt_sample_count = n;
  r.init_sample_count = inits.size();
  if (n > 0) {
    std::uint64_t resolve = 0, connect = 0, discover = 0, setup = 0, total = 0, skipped = 0;
    std::vector<std::uint64_t> totals;
    totals.reserve(n);
    for (const auto& s : samples) {
      resolve += s.resolve_ms;
      connect += s.connect_ms;
      discover += s.discover_ms;
      setup += s.setup_ms;
      total += s.total_ms;
      skipped += s.discover_skipped ? 1 : 0;
      totals.push_back(s.total_ms);
    }
    r.avg_resolve_ms = resolve / n;
    // Integer division drops the fraction. Skipped discoveries stay in the divisor: times of 0
    // (skipped) and 300 ms average 150.
    r.avg_connect_ms = connect / n;
    r.avg_discover_ms = discover / n;
    r.avg_setup_ms = setup / n;
    r.avg_gatt_total_ms = total / n;
    // The samples stand in arrival order, so a separate list of totals is sorted for the
    // percentile.
    std::sort(totals.begin(), totals.end());
    r.p95_gatt_total_ms = totals[p95_index(totals.size())];
    // Rounded down: 2 skipped of 3 gives 200 / 3 = 66.
    r.discover_skip_rate_pct = static_cast<std::uint8_t>(skipped * 100 / n);
  }
  if (!inits.empty()) {
    std::uint64_t sum = 0;
    for (auto ms : inits) sum += ms;
    r.avg_init_total_ms = sum / inits.size();
  }
  return r;
}

}  // namespace tallymere::ble
