// The demo data set generated across the autumn clock change of a zone with daylight saving time,
// then read as the demo chart: the generator writes wall-clock times of the repeated hour, and the
// chart maps each of them to its earlier instant instead of failing.
#include <gmock/gmock.h>

#include <set>

#include "db_fixture.hpp"
#include "demo_db/demo_dataset.hpp"
#include "demo_db/demo_views.hpp"

namespace tallymere::dbtest {
namespace {

class DemoClockChange : public StoreTest {};

TEST_F(DemoClockChange, TheRepeatedHourDoesNotBreakTheDemoChart) {
  // Berlin, 27 October 2024: 03:00 summer time becomes 02:00 winter time. Generated on the 28th,
  // the three days start on the 26th, and the second day's early samples cross the change.
  InZone zone("Europe/Berlin");
  const auto now = platform::local_instants({2024, 10, 28, 12, 0, 0});
  ASSERT_EQ(now.size(), 1u);
  {
    auto guard = states.demo_db->conn.lock();
    ASSERT_TRUE(guard);
    auto made = demo_db::generate_demo_dataset(**guard, now.front());
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->rows, 2770u);
  }
  const Rows repeated = demo_rows(
      "SELECT COUNT(*) FROM demo_device_samples WHERE recorded_at >= '2024-10-27 02:00:00' "
      "AND recorded_at < '2024-10-27 03:00:00'");
  ASSERT_NE(repeated[0][0], "0") << "the data set has times in the repeated hour";

  OJson series = ok(demo_db::demo_get_chart_series(*states.demo_db, std::nullopt));
  ASSERT_EQ(series.size(), 10u);
  std::size_t points = 0;
  std::set<int> days;
  for (const auto& s : series) {
    for (const auto& p : s["samples"]) {
      ++points;
      days.insert(p["dayIndex"].get<int>());
    }
  }
  EXPECT_EQ(points, 2770u);
  EXPECT_EQ(days, (std::set<int>{0, 1, 2}));
  // A stored 02:30 of that day takes the earlier of its two instants: 00:30 UTC, in summer time.
  demo_exec("DELETE FROM demo_device_samples");
  demo_exec(
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, recorded_at) VALUES "
      "('d', 1, 1, '2024-10-27 02:30:00')");
  OJson one = ok(demo_db::demo_get_chart_series(*states.demo_db, std::nullopt));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["samples"][0]["capturedAtMs"], 1729989000000);
  EXPECT_EQ(one[0]["samples"][0]["dateKey"], "2024-10-27");
}

}  // namespace
}  // namespace tallymere::dbtest
