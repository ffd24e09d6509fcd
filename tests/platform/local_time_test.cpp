/*
 * Checks the conversion between local wall times and instants, in both directions, and the text
 * forms built on it. The functions take no zone argument and use the zone in force, so an InZone
 * object has to be alive while they are called. Expected instants are fixed epoch seconds.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/local_time.hpp"
#include "support/in_zone.hpp"

namespace tallymere::platform {
namespace {

using testing::InZone;

std::int64_t epoch_s(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// local_instants lists the matches earliest first, while resolve_local has to pick one even when
// there is none. For the repeated 02:30 in Berlin the two instants lie 3600 seconds apart and the
// earlier, still on summer time, is chosen.
TEST(LocalTime, WallTimesMapToZeroOneOrTwoInstants) {
  struct Case {
    const char* zone;
    WallTime wall;
    std::vector<std::int64_t> instants;  // epoch seconds
    std::int64_t resolved;
  } cases[] = {
      // Berlin, spring forward on 2024-03-31 at 02:00 -> 03:00.
      {"Europe/Berlin", {2024, 3, 31, 1, 59, 59}, {1711846799}, 1711846799},
      {"Europe/Berlin", {2024, 3, 31, 2, 30, 0}, {}, 1711848600},  // moved forward by the gap: 03:30 CEST
      {"Europe/Berlin", {2024, 3, 31, 3, 0, 0}, {1711846800}, 1711846800},
      // Berlin, fall back on 2024-10-27 at 03:00 -> 02:00: 02:30 happens twice.
      {"Europe/Berlin", {2024, 10, 27, 2, 30, 0}, {1729989000, 1729992600}, 1729989000},
      {"Europe/Berlin", {2024, 7, 1, 12, 0, 0}, {1719828000}, 1719828000},
      // Shanghai keeps one offset all year.
      {"Asia/Shanghai", {2024, 3, 31, 2, 30, 0}, {1711823400}, 1711823400},
      {"Asia/Shanghai", {2024, 10, 27, 2, 30, 0}, {1729967400}, 1729967400},
  };
  for (const auto& c : cases) {
    InZone zone(c.zone);
    std::vector<std::int64_t> got;
    for (auto t : local_instants(c.wall)) got.push_back(epoch_s(t));
    EXPECT_EQ(got, c.instants) << c.zone << " " << c.wall.month << "-" << c.wall.day << " " << c.wall.hour;
    EXPECT_EQ(epoch_s(resolve_local(c.wall)), c.resolved) << c.zone;
  }
}

TEST(LocalTime, FormatsWithMilliseconds) {
  InZone zone("Asia/Shanghai");
  // This is 18:30 UTC on the day before, eight hours behind Shanghai. The format has no point
  // before %.3f because that specifier writes its own, and 45 ms must be padded to .045.
  SystemTime t = std::chrono::system_clock::from_time_t(1711823400) + std::chrono::milliseconds(45);
  EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M:%S%.3f"), "2024-03-31 02:30:00.045");
  EXPECT_EQ(format_local(t, "%Y%m%d%H%M%S"), "20240331023000");
}

TEST(LocalTime, TimeStampText) {
  // The tests run with TZ=UTC; the milliseconds are dropped, not rounded.
  using namespace std::chrono;
  auto t = sys_days{2024y / March / 7} + 9h + 5min + 3s + 999ms;
  EXPECT_EQ(local_time_string(t), "2024-03-07 09:05:03");
  // Half a second before the epoch the count is negative. Rounding down gives 23:59:59; cutting
  // towards zero would give midnight of 1970.
  EXPECT_EQ(local_time_string(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms), "1969-12-31 23:59:59");
  {
    InZone zone("Asia/Shanghai");
    EXPECT_EQ(local_time_string(t), "2024-03-07 17:05:03");
  }
  const std::string now = local_now_string();
  EXPECT_EQ(now.size(), 19u);
  EXPECT_EQ(now.substr(4, 1) + now.substr(7, 1) + now.substr(10, 1) + now.substr(13, 1) + now.substr(16, 1), "-- ::");
}

}  // namespace
}  // namespace tallymere::platform
