/*
 * Checks how local wall times turn into instants and how instants are printed, with the zone set
 * for the length of a scope by InZone. A wall time can have no instant, one or two, and a separate
 * call always settles on one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/local_time.hpp"
#include "support/test_app.hpp"

namespace tallymere::platform {
namespace {

using testing::InZone;

std::int64_t epoch_s(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(LocalTime, WallTimesMapToZeroOneOrTwoInstants) {
  struct Case {
    const char* zone;
    WallTime wall;
    std::vector<std::int64_t> instants;  // epoch seconds
    // The sole instant, the earlier of two, or for a gap the time moved forward: 1711848600 is
    // 1800 seconds after the change at 1711846800, hence 03:30.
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
    // Compared as a list, so the two instants of an overlap must come earlier first.
    for (auto t : local_instants(c.wall)) got.push_back(epoch_s(t));
    EXPECT_EQ(got, c.instants) << c.zone << " " << c.wall.month << "-" << c.wall.day << " " << c.wall.hour;
    EXPECT_EQ(epoch_s(resolve_local(c.wall)), c.resolved) << c.zone;
  }
}

TEST(LocalTime, FormatsWithMilliseconds) {
  InZone zone("Asia/Shanghai");
  SystemTime t = std::chrono::system_clock::from_time_t(1711823400) + std::chrono::milliseconds(45);
  // "%.3f" brings its own dot and pads to three digits, so 45 ms prints as ".045".
  EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M:%S%.3f"), "2024-03-31 02:30:00.045");
  EXPECT_EQ(format_local(t, "%Y%m%d%H%M%S"), "20240331023000");
}

}  // namespace
}  // namespace tallymere::platform
