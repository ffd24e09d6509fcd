// The generated demo data set: the generator's output, its placement in local time, and the
// command that writes it at most once per empty demo samples table.
#include <gmock/gmock.h>

#include <map>
#include <set>

#include "db_fixture.hpp"
#include "demo_db/demo_dataset.hpp"
#include "demo_db/demo_db.hpp"
#include "demo_db/demo_views.hpp"

namespace tallymere::demo_db {
namespace {

using dbtest::InZone;
using dbtest::RawDb;
using dbtest::Rows;
using gen::DemoSample;

// Tests the demo data at three levels: the generator's samples and offset lists as plain data,
// generate_demo_dataset with a chosen now on a locked connection, and demo_ensure_dataset as the
// command that fills an empty table. Counts and rows pinned for the plain data come back as row
// positions and times in the database tests, so a change to the generator shows up in both. InZone
// has to be in force before local() runs, because the conversion to an instant depends on the
// zone. The set covers ten devices over three days, the last being the date of now.
constexpr const char* kNoMidnight = "无法解析本地子时（夏令时/边界）；请稍后重试。";

// A local wall-clock reading in the zone in force.
platform::SystemTime local(int y, int mo, int d, int h, int mi, int s) {
  // A reading can have no instant (skipped hour) or two (repeated hour), so tests must pass one
  // that occurs once. EXPECT is used because ASSERT cannot appear in a function that returns a
  // value; an empty result then falls back to the default time point.
  auto all = platform::local_instants({y, mo, d, h, mi, s});
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? platform::SystemTime{} : all.front();
}

TEST(DemoGenerator, CountsPerDeviceAndDay) {
  const auto samples = gen::demo_samples();
  ASSERT_EQ(samples.size(), 2770u);
  std::map<std::tuple<int, int, bool>, int> counts;
  for (const DemoSample& s : samples) ++counts[{s.device, s.day, s.early}];
  // Indexing with counts[] adds a zero entry for a missing group. The range check below would then
  // fail on it, as zero is under both lower bounds.
  auto of = [&](int device, bool early) {
    return std::vector<int>{counts[{device, 0, early}], counts[{device, 1, early}], counts[{device, 2, early}]};
  };
  EXPECT_EQ(of(1, true), (std::vector<int>{82, 67, 96}));
  EXPECT_EQ(of(1, false), (std::vector<int>{13, 5, 4}));
  EXPECT_EQ(of(10, true), (std::vector<int>{96, 72, 72}));
  EXPECT_EQ(of(10, false), (std::vector<int>{6, 8, 5}));
  for (const auto& [key, n] : counts) {
    auto [device, day, early] = key;
    if (early) EXPECT_TRUE(n >= 48 && n <= 96) << device << " " << day;
    else EXPECT_TRUE(n >= 4 && n <= 13) << device << " " << day;
  }
  // 10 devices x 3 days x 2 phases = 60 groups.
  EXPECT_EQ(counts.size(), 60u) << "both phases of every device and day";
}

TEST(DemoGenerator, ExactRows) {
  const auto samples = gen::demo_samples();
  // Finds the i-th sample of one device, day and phase. k grows only on samples of that group,
  // because && stops before k++ for the others. A missing index gives an empty vector, which fails
  // the comparison instead of reading past the end.
  auto row = [&](int device, int day, bool early, std::size_t i) {
    std::size_t k = 0;
    for (const DemoSample& s : samples)
      if (s.device == device && s.day == day && s.early == early && k++ == i)
        return std::vector<std::int64_t>{s.offset_ms, s.laps, s.today_count};
    return std::vector<std::int64_t>{};
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(row(1, 0, true, 0), (V{520, 195, 674}));
  // today_count is a running total that includes the sample's own laps: 674 + 227 = 901, then 901
  // + 336 = 1237.
  EXPECT_EQ(row(1, 0, true, 1), (V{2003, 227, 901}));
  EXPECT_EQ(row(1, 0, true, 2), (V{22803, 336, 1237}));
  EXPECT_EQ(row(1, 0, false, 0), (V{14680430, 48, 18964}));
  EXPECT_EQ(row(1, 0, false, 1), (V{18124276, 14, 18978}));
  EXPECT_EQ(row(1, 1, true, 0), (V{520, 328, 20013}));
  EXPECT_EQ(row(5, 2, true, 9), (V{510312, 156, 30852}));
  EXPECT_EQ(row(10, 2, false, 4), (V{69241473, 102, 47576}));
}

TEST(DemoGenerator, OrderOffsetsLapsAndRunningTotals) {
  const auto samples = gen::demo_samples();
  const DemoSample* prev = nullptr;
  for (const DemoSample& s : samples) {
    if (s.early) {
      // Early samples stay inside the first four hours of the day (14,400,000 ms) and late ones
      // between that point and the day's end at 86,400,000 ms, so the two phases cannot overlap.
      EXPECT_TRUE(s.offset_ms >= 520 && s.offset_ms <= 14'391'399) << s.offset_ms;
      EXPECT_TRUE(s.laps >= 6 && s.laps <= 380) << s.laps;
    } else {
      EXPECT_TRUE(s.offset_ms >= 14'401'600 && s.offset_ms <= 86'388'500) << s.offset_ms;
      EXPECT_TRUE(s.laps >= 4 && s.laps <= 168) << s.laps;
    }
    if (prev && prev->device == s.device) {
      // Written device by device, day by day, early before late, offsets ascending and distinct.
      auto order = [](const DemoSample& x) { return std::tuple(x.day, !x.early, x.offset_ms); };
      // !x.early is false for early samples, and false sorts before true, which puts early ahead
      // of late. The strict comparison also rejects two equal offsets within a phase.
      EXPECT_LT(order(*prev), order(s));
      // What the total gained beyond this sample's laps. Within a day it is zero, as in 901 - 674
      // - 227; the total is not reset at midnight but carries on with an extra amount.
      std::int64_t added = s.today_count - prev->today_count - s.laps;
      if (prev->day == s.day) EXPECT_EQ(added, 0);
      else EXPECT_TRUE(added >= 41 && added <= 350) << "the day-end addition: " << added;
    } else {
      // A new device must be the next number, starting from 1, and must begin on day 0, so no
      // device is skipped or split into two runs.
      EXPECT_EQ(s.device, prev ? prev->device + 1 : 1);
      EXPECT_EQ(s.day, 0);
    }
    prev = &s;
  }
}

TEST(DemoGenerator, OffsetListsAreDistinctAscendingAndAdvanceTheState) {
  std::uint64_t s = 42;
  auto early = gen::demo_early_offsets(s, 96, 1'659'000);
  EXPECT_EQ(early.size(), 96u);
  EXPECT_TRUE(std::is_sorted(early.begin(), early.end()));
  EXPECT_EQ(std::set<std::int64_t>(early.begin(), early.end()).size(), 96u);
  // The state is passed by reference and has to move on, or the next list would be drawn from the
  // same numbers.
  EXPECT_NE(s, 42u);
  std::uint64_t again = 42;
  EXPECT_EQ(gen::demo_early_offsets(again, 96, 1'659'000), early) << "deterministic";
  // The final state must match as well as the list, since later draws continue from it.
  EXPECT_EQ(again, s);
  auto late = gen::demo_late_offsets(s, 13);
  EXPECT_EQ(late.size(), 13u);
  EXPECT_EQ(std::set<std::int64_t>(late.begin(), late.end()).size(), 13u);
  EXPECT_TRUE(std::is_sorted(late.begin(), late.end()));
}

class DemoDataset : public dbtest::StoreTest {
 protected:
  // Holds the connection's lock for the whole call and passes now explicitly, which
  // demo_ensure_dataset does not allow. Tests that depend on a date go through here.
  db::StoreResult<DemoDatasetResult> generate(platform::SystemTime now) {
    auto guard = states.demo_db->conn.lock();
    EXPECT_TRUE(guard.has_value());
    return generate_demo_dataset(**guard, now);
  }
  // Puts success and failure into one string, so a single EXPECT_EQ can check either and shows the
  // error text when it fails.
  std::string dump(const db::StoreResult<DemoDatasetResult>& r) {
    if (!r) return "error: " + r.error();
    OJson j = *r;
    return j.dump();
  }
  // Ordering by sample_id gives the insertion order. The id itself is not selected, so two fills
  // can be compared although their ids differ.
  static constexpr const char* kSamplesSql =
      "SELECT device_id, incremental, today_count, synced, speed, recorded_at FROM demo_device_samples "
      "ORDER BY sample_id";
};

TEST_F(DemoDataset, WritesTheSetOnce) {
  EXPECT_EQ(ok(demo_ensure_dataset(*states.demo_db)).dump(), R"({"created":true,"rows":2770,"devices":10})");
  EXPECT_EQ(demo_rows("SELECT COUNT(*) FROM demo_device_samples")[0][0], "2770");
  Rows before = demo_rows(kSamplesSql);
  // The second call finds rows, writes nothing and reports the count it found.
  EXPECT_EQ(ok(demo_ensure_dataset(*states.demo_db)).dump(), R"({"created":false,"rows":2770,"devices":10})");
  EXPECT_EQ(demo_rows(kSamplesSql), before);
  // The devices table and the chart read the set.
  OJson rows = ok(demo_get_device_table_rows(*states.demo_db));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0]["id"], "demo-device-01");
  EXPECT_EQ(rows[0]["name"], "演示设备 #01");
  EXPECT_EQ(rows[0]["rssi"], -68);
  OJson series = ok(demo_get_chart_series(*states.demo_db, std::nullopt));
  ASSERT_EQ(series.size(), 10u);
  std::set<int> days;
  std::size_t points = 0;
  for (const auto& s : series) {
    for (const auto& p : s["samples"]) days.insert(p["dayIndex"].get<int>());
    points += s["samples"].size();
  }
  EXPECT_EQ(points, 2770u);
  EXPECT_EQ(days, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(series[9]["name"], "演示设备 #10");
}

TEST_F(DemoDataset, RowsInLocalTime) {
  InZone zone("Asia/Shanghai");
  // With now on 3 May the set starts two days earlier, at local midnight of 1 May.
  ASSERT_EQ(dump(generate(local(2024, 5, 3, 10, 0, 0))), R"({"created":true,"rows":2770,"devices":10})");
  Rows samples = demo_rows(kSamplesSql);
  ASSERT_EQ(samples.size(), 2770u);
  EXPECT_EQ(samples[0],
            (std::vector<std::string>{"demo-device-01", "195", "674", "1", "195.0", "2024-05-01 00:00:00"}));
  EXPECT_EQ(samples[1][5], "2024-05-01 00:00:02") << "2,003 ms: the milliseconds are dropped";
  // Index 82 is the first late sample, after the 82 early ones of device 1 on day 0. Its offset of
  // 14,680,430 ms is 4 h 4 min 40.43 s.
  EXPECT_EQ(samples[82],
            (std::vector<std::string>{"demo-device-01", "48", "18964", "1", "48.0", "2024-05-01 04:04:40"}));
  // The last day is filled to its end even though now is 10:00: offset 69,241,473 ms is 19 h 14
  // min 1 s. Recorded times can therefore lie after now.
  EXPECT_EQ(samples.back(),
            (std::vector<std::string>{"demo-device-10", "102", "47576", "1", "102.0", "2024-05-03 19:14:01"}));
  EXPECT_EQ(demo_rows("SELECT device_id, name, updated_at FROM demo_device_profiles ORDER BY device_id")[9],
            (std::vector<std::string>{"demo-device-10", "演示设备 #10", "2024-05-03 10:00:00"}));
  EXPECT_EQ(demo_rows("SELECT MIN(recorded_at), MAX(recorded_at) FROM demo_device_samples")[0],
            (std::vector<std::string>{"2024-05-01 00:00:00", "2024-05-03 23:37:30"}));
}

TEST_F(DemoDataset, DaysAreWholeMultiplesOfADayFromTheStartInstant) {
  // Local midnight of 31 March, then 24 hours later: 01:00 summer time on 1 April.
  InZone zone("Europe/Berlin");
  ASSERT_TRUE(generate(local(2024, 4, 2, 10, 0, 0)));
  Rows samples = demo_rows(kSamplesSql);
  EXPECT_EQ(samples[0][5], "2024-03-31 00:00:00");
  EXPECT_EQ(samples[82][5], "2024-03-31 05:04:40") << "4 h 4 min 40 s after midnight, in summer time";
  // Index 95 is the first sample of day 1, after 82 early and 13 late ones. The day before has 23
  // hours, so 24 hours from its midnight reads 01:00.
  EXPECT_EQ(samples[95][5], "2024-04-01 01:00:00");
}

TEST_F(DemoDataset, ExistingSamplesAreOnlyCounted) {
  demo_exec(
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) VALUES "
      "('x', 1, 1, 0, 1.0, 't')");
  // One foreign row is enough to stop the fill. The devices figure stays 10 although the profiles
  // table is empty, so it is not a count of stored devices.
  EXPECT_EQ(ok(demo_ensure_dataset(*states.demo_db)).dump(), R"({"created":false,"rows":1,"devices":10})");
  EXPECT_EQ(demo_rows("SELECT COUNT(*) FROM demo_device_samples")[0][0], "1");
  EXPECT_EQ(demo_rows("SELECT COUNT(*) FROM demo_device_profiles")[0][0], "0");
}

TEST_F(DemoDataset, AnEmptySampleTableIsRefilledAndStaleProfilesGo) {
  InZone zone("Asia/Shanghai");
  const auto now = local(2024, 5, 3, 10, 0, 0);
  ASSERT_TRUE(generate(now));
  Rows first = demo_rows(kSamplesSql);
  // Clearing returns the number of deleted samples. It leaves the samples table empty, which is
  // the condition for generating again.
  EXPECT_EQ(ok(demo_clear_all_devices(*states.demo_db)), OJson(2770));
  demo_exec("INSERT INTO demo_device_profiles VALUES ('stale', 'old', 't')");
  ASSERT_EQ(dump(generate(now)), R"({"created":true,"rows":2770,"devices":10})");
  EXPECT_EQ(demo_rows(kSamplesSql), first) << "the same date gives the same rows";
  EXPECT_EQ(demo_rows("SELECT COUNT(*) FROM demo_device_profiles WHERE device_id = 'stale'")[0][0], "0");
  EXPECT_EQ(demo_rows("SELECT MIN(sample_id) FROM demo_device_samples")[0][0], "2771") << "new ids";
}

TEST_F(DemoDataset, AStartMidnightWithoutOneInstantFailsAndKeepsTheOldTables) {
  demo_exec("INSERT INTO demo_device_profiles VALUES ('kept', 'old', 't')");
  InZone zone("America/Havana");
  // Havana skips midnight on 10 March 2024 and has it twice on 3 November 2024.
  for (auto now : {local(2024, 3, 12, 12, 0, 0), local(2024, 11, 5, 12, 0, 0)}) {
    EXPECT_EQ(dump(generate(now)), std::string("error: ") + kNoMidnight);
    EXPECT_EQ(demo_rows("SELECT device_id FROM demo_device_profiles"), (Rows{{"kept"}}));
    EXPECT_EQ(demo_rows("SELECT COUNT(*) FROM demo_device_samples")[0][0], "0");
  }
  // From 13 March the start is midnight of 11 March, which occurs once, so the same zone now
  // succeeds.
  EXPECT_EQ(dump(generate(local(2024, 3, 13, 12, 0, 0))), R"({"created":true,"rows":2770,"devices":10})");
}

TEST_F(DemoDataset, PoisonedLockAndDatabaseErrors) {
  demo_exec("DROP TABLE demo_device_profiles");
  EXPECT_EQ(err(demo_ensure_dataset(*states.demo_db)), "no such table: demo_device_profiles");
  EXPECT_EQ(demo_rows("SELECT COUNT(*) FROM demo_device_samples")[0][0], "0") << "rolled back";
  // The profiles table is still missing here, yet the lock error is reported, so the lock is
  // checked before any SQL runs.
  states.demo_db->conn.mark_poisoned();
  EXPECT_EQ(err(demo_ensure_dataset(*states.demo_db)), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace tallymere::demo_db
