// The connection metrics: the report's arithmetic, the bounded lists, and a busy store.
#include <gtest/gtest.h>

#include <thread>

#include "ble/metrics.hpp"

namespace tallymere::testing {
namespace {

using namespace std::chrono_literals;
namespace ble = tallymere::ble;
using OJson = nlohmann::ordered_json;

// Sets just the total and the skip flag; the other timings keep their defaults, and the tables
// expect those averages to come out as 0.
ble::GattSample total(std::uint64_t ms, bool skipped = false) {
  ble::GattSample s;
  s.total_ms = ms;
  s.discover_skipped = skipped;
  return s;
}

// Averages are integer divisions over the whole sample count. In the three-sample case connect is
// (10+20+25)/3 = 18 and discover is (5+0+6)/3 = 3: the skipped discovery counts as a 0 in the sum
// and is still divided by 3, not by 2. The skip rate is 100/3 = 33.
TEST(ConnectionMetrics, ReportArithmetic) {
  struct Case {
    const char* what;
    std::vector<ble::GattSample> samples;
    std::uint64_t inits;  // durations stored through a start and a finish (about 0 ms each)
    // The whole report is compared, so a field left out here must still hold its default; for the
    // average initialisation time that is "no value", not 0.
    ble::ConnectionMetricsReport want;
  } cases[] = {
      {"empty", {}, 0, {}},
      {"durations but no samples: GATT fields stay 0", {}, 2, {.init_sample_count = 2, .avg_init_total_ms = 0}},
      {"one sample", {total(120)}, 0, {.gatt_sample_count = 1, .avg_gatt_total_ms = 120, .p95_gatt_total_ms = 120}},
      {"four samples: k = 4",
       {total(40), total(10), total(30), total(20)},
       0,
       {.gatt_sample_count = 4, .avg_gatt_total_ms = 25, .p95_gatt_total_ms = 40}},
      {"averages drop the remainder; one skip in three is 33 %",
       {{1, 10, 5, 7, 30, false}, {2, 20, 0, 8, 31, true}, {4, 25, 6, 9, 32, false}},
       0,
       {.gatt_sample_count = 3,
        .avg_resolve_ms = 2,
        .avg_connect_ms = 18,
        .avg_discover_ms = 3,
        .avg_setup_ms = 8,
        .avg_gatt_total_ms = 31,
        .p95_gatt_total_ms = 32,
        .discover_skip_rate_pct = 33}},
      {"every discovery skipped",
       {total(1, true), total(2, true)},
       0,
       {.gatt_sample_count = 2, .avg_gatt_total_ms = 1, .p95_gatt_total_ms = 2, .discover_skip_rate_pct = 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ble::BleConnectionMetrics m;
    for (const auto& s : c.samples) m.record_gatt(s);
    // One id serves for every round because a finish takes the start instant away, leaving the id
    // free for the next start.
    for (std::uint64_t i = 0; i < c.inits; ++i) {
      m.mark_init_started("dev");
      ASSERT_TRUE(m.record_init_finished("dev"));
    }
    auto got = m.report();
    // Durations are real time: only their count and presence are fixed here.
    if (c.inits) {
      // Presence has to be asserted before the overwrite below, which would otherwise hide an
      // absent average.
      ASSERT_TRUE(got.avg_init_total_ms);
      got.avg_init_total_ms = 0;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConnectionMetrics, PercentileIndex) {
  // These pairs all fit ceil(0.95 * n) - 1: for 20 values that is 19 - 1 = 18, the second largest,
  // while for 10 it is 10 - 1 = 9, the largest itself.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 0}, {2, 1}, {4, 3}, {10, 9}, {20, 18}, {21, 19}, {64, 60}};
  for (auto [n, index] : cases) EXPECT_EQ(ble::p95_index(n), index) << "n = " << n;

  // Over 20 distinct values the 19th smallest is taken.
  ble::BleConnectionMetrics m;
  // Values go in from 200 down to 10, so arrival order cannot give the right answer: the report
  // has to order them before it takes index 18.
  for (std::uint64_t v = 20; v >= 1; --v) m.record_gatt(total(v * 10));
  EXPECT_EQ(m.report().p95_gatt_total_ms, 190u);
}

TEST(ConnectionMetrics, KeepsTheLast64) {
  ble::BleConnectionMetrics m;
  for (std::uint64_t i = 1; i <= 65; ++i) m.record_gatt(total(i == 1 ? 1'000'000 : 100));
  const auto r = m.report();
  EXPECT_EQ(r.gatt_sample_count, 64u);
  EXPECT_EQ(r.p95_gatt_total_ms, 100u) << "the first sample was pushed out";

  // Each round stores one duration, so 70 rounds overrun the list of durations, which has the same
  // bound of 64 as the samples.
  for (int i = 0; i < 70; ++i) {
    m.mark_init_started("dev");
    (void)m.record_init_finished("dev");
  }
  EXPECT_EQ(m.report().init_sample_count, 64u);
}

TEST(ConnectionMetrics, InitialisationDurations) {
  ble::BleConnectionMetrics m;
  EXPECT_EQ(m.record_init_finished("never-started"), std::nullopt);
  EXPECT_EQ(m.report().init_sample_count, 0u) << "nothing stored";

  m.mark_init_started("a");
  // The pause lies between the two starts, so only "a" must last 30 ms. Just the lower bound is
  // checked, since a sleep may overrun.
  std::this_thread::sleep_for(30ms);
  m.mark_init_started("b");
  const auto a = m.record_init_finished("a");
  ASSERT_TRUE(a);
  EXPECT_GE(*a, 30u);
  EXPECT_EQ(m.record_init_finished("a"), std::nullopt) << "the start instant was taken";
  EXPECT_TRUE(m.record_init_finished("b"));
  EXPECT_EQ(m.report().init_sample_count, 2u);
}

TEST(ConnectionMetrics, ABusyStoreDropsAndReportsZeros) {
  ble::BleConnectionMetrics m;
  m.record_gatt(total(50));
  m.mark_init_started("a");
  {
    // The store stays busy until this goes out of scope. The calls below run on the holding thread
    // itself, so they must give up at once: waiting for the store would never end.
    auto busy = m.hold();
    m.record_gatt(total(60));
    m.mark_init_started("b");
    EXPECT_EQ(m.record_init_finished("a"), std::nullopt);
    EXPECT_EQ(m.report(), ble::ConnectionMetricsReport{});
  }
  const auto r = m.report();
  EXPECT_EQ(r.gatt_sample_count, 1u) << "the sample met a busy store";
  EXPECT_EQ(m.record_init_finished("b"), std::nullopt) << "its start met a busy store";
  EXPECT_TRUE(m.record_init_finished("a")) << "a busy finish leaves the start instant";
}

TEST(ConnectionMetrics, ReportJson) {
  ble::ConnectionMetricsReport r;
  r.gatt_sample_count = 3;
  r.discover_skip_rate_pct = 33;
  // The ordered JSON type keeps insertion order, so both the key list and the dumped text pin the
  // order of the fields.
  const OJson j = ble::to_json(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gattSampleCount", "initSampleCount", "avgResolveMs", "avgConnectMs",
                                            "avgDiscoverMs", "avgSetupMs", "avgGattTotalMs", "p95GattTotalMs",
                                            "avgInitTotalMs", "discoverSkipRatePct"}));
  EXPECT_EQ(j.dump(),
            R"({"gattSampleCount":3,"initSampleCount":0,"avgResolveMs":0,"avgConnectMs":0,"avgDiscoverMs":0,)"
            R"("avgSetupMs":0,"avgGattTotalMs":0,"p95GattTotalMs":0,"avgInitTotalMs":null,"discoverSkipRatePct":33})");
  r.avg_init_total_ms = 1234;
  EXPECT_EQ(ble::to_json(r)["avgInitTotalMs"], 1234);
}

}  // namespace
}  // namespace tallymere::testing
