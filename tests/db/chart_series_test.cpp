// Chart series, live and demo: the reply's exact form, the first day,
// the filters, the time texts and their local instants across clock changes.
#include <gmock/gmock.h>

#include "db/chart_series.hpp"
#include "db/device_lists.hpp"
#include "db/profiles.hpp"
#include "db/wall_clock.hpp"
#include "db_fixture.hpp"
#include "demo_db/demo_views.hpp"

namespace tallymere::db {
namespace {

using dbtest::InZone;
using dbtest::RawDb;

using Ids = std::optional<std::vector<std::string>>;

// Puts the same rows into the live and the demo database and compares whole replies as text, so
// key order and number form count as well.
class ChartSeriesTest : public dbtest::StoreTest {
 protected:
  // Rows written directly, so that any stored text and value can be given.
  void live_rows(const std::string& values) {
    // The values are pasted into the statement as they are, so callers pass complete SQL tuples
    // with their quotes.
    RawDb raw(live_file());
    raw.exec(
        "INSERT INTO velmori_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) "
        "VALUES " +
        values);
  }
  void demo_rows(const std::string& values) {
    RawDb raw(demo_file());
    raw.exec(
        "INSERT INTO demo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) "
        "VALUES " +
        values);
  }
  void both(const std::string& values) {
    live_rows(values);
    demo_rows(values);
  }
  // The reply as the page gets it, or the failure text after "error: ".
  static std::string text(const StoreResult<std::vector<ChartSeries>>& r) {
    return r ? OJson(*r).dump() : "error: " + r.error();
  }
  std::string live(const Ids& ids = std::nullopt) { return text(get_live_chart_series(*states.db, ids)); }
  std::string demo(const Ids& ids = std::nullopt) { return text(demo_db::demo_get_chart_series(*states.demo_db, ids)); }
};

// Days count from 2024-05-01, so 2024-05-03 is day 2. The live series raises -2 laps to 0. A
// trailing space after the time is accepted, and the date key is written anew from the parsed
// date: "2024-4-30" becomes "2024-04-30".
TEST_F(ChartSeriesTest, ReplyFormLiveAndDemo) {
  // TZ=UTC: capturedAtMs is the wall time read as UTC. "2024-4-30" sorts after the first day as
  // text but lies before it, so its day number is held at 0.
  both(
      "('b', 7, 0, 1, 0, '2024-05-03 10:00:00'), ('a', -2, 0, 1, 0, '2024-05-01 00:00:01'), "
      "('a', 5, 0, 1, 0, '2024-05-04 23:59:59 '), ('c', 1, 0, 1, 0, '2024-4-30 08:00:00')");
  ASSERT_TRUE(persist_device_display_name(*states.db, "a", "Wheel A"));
  // An empty stored name is still a name and is shown as such; the device id stands in only where
  // there is no profile, as for b.
  ASSERT_TRUE(persist_device_display_name(*states.db, "c", ""));
  {
    RawDb raw(demo_file());
    raw.exec("INSERT INTO demo_device_profiles VALUES ('b', '演示设备 #02', 't')");
  }
  EXPECT_EQ(live(), R"([{"deviceId":"a","name":"Wheel A","samples":[)"
                    R"({"capturedAtMs":1714521601000,"dateKey":"2024-05-01","dayIndex":0,"laps":0},)"
                    R"({"capturedAtMs":1714867199000,"dateKey":"2024-05-04","dayIndex":3,"laps":5}]},)"
                    R"({"deviceId":"b","name":"b","samples":[)"
                    R"({"capturedAtMs":1714730400000,"dateKey":"2024-05-03","dayIndex":2,"laps":7}]},)"
                    R"({"deviceId":"c","name":"","samples":[)"
                    R"({"capturedAtMs":1714464000000,"dateKey":"2024-04-30","dayIndex":0,"laps":1}]}])");
  // The demo passes negative laps through and stops day numbers at 2.
  EXPECT_EQ(demo(Ids({"a", "b"})), R"([{"deviceId":"a","name":"a","samples":[)"
                                   R"({"capturedAtMs":1714521601000,"dateKey":"2024-05-01","dayIndex":0,"laps":-2},)"
                                   R"({"capturedAtMs":1714867199000,"dateKey":"2024-05-04","dayIndex":2,"laps":5}]},)"
                                   R"({"deviceId":"b","name":"演示设备 #02","samples":[)"
                                   R"({"capturedAtMs":1714730400000,"dateKey":"2024-05-03","dayIndex":2,"laps":7}]}])");
}

// Day 0 belongs to the table, not to the selection: A's sample of 2024-05-01 makes B's samples of
// 2024-05-03 day 2 even when B alone is asked for.
TEST_F(ChartSeriesTest, DeviceListsAndTheFirstDay) {
  live_rows(
      "('A', 1, 0, 1, 0, '2024-05-01 10:00:00'), ('B', 2, 0, 1, 0, '2024-05-03 09:00:00'), "
      "('B', 3, 0, 1, 0, '2024-05-03 08:00:00')");
  ASSERT_EQ(ok(hide_device_from_list(*states.db, "B")), OJson(nullptr));
  const std::string all = live();
  EXPECT_EQ(live(std::nullopt), all);
  // An empty list means no filter, whereas a list with an unknown id is a filter that matches
  // nothing.
  EXPECT_EQ(live(Ids(std::vector<std::string>{})), all);
  EXPECT_EQ(live(Ids({"nobody"})), "[]");
  // Counted from the first day of the whole table; hidden devices appear; ordered by time.
  EXPECT_EQ(live(Ids({"B"})), R"([{"deviceId":"B","name":"B","samples":[)"
                              R"({"capturedAtMs":1714723200000,"dateKey":"2024-05-03","dayIndex":2,"laps":3},)"
                              R"({"capturedAtMs":1714726800000,"dateKey":"2024-05-03","dayIndex":2,"laps":2}]}])");
}

// The first time is the smallest as text. "2024-05" is a prefix of "2024-05-01 10:00:00" and sorts
// before it, and being too short to hold a date it empties the whole reply, the well-formed row
// included.
TEST_F(ChartSeriesTest, EmptyOrShortFirstTimeGivesNoSeries) {
  {
    // Neither names nor rows are read then: a missing profiles table goes unnoticed.
    RawDb live(live_file()), demo(demo_file());
    // With the table gone, reading the names would fail, so an empty list shows that the call
    // returned before that step.
    live.exec("DROP TABLE velmori_device_profiles");
    demo.exec("DROP TABLE demo_device_profiles");
  }
  EXPECT_EQ(live(), "[]");
  EXPECT_EQ(demo(), "[]");
  both("('a', 1, 0, 1, 0, '2024-05'), ('a', 1, 0, 1, 0, '2024-05-01 10:00:00')");
  EXPECT_EQ(live(), "[]");
  EXPECT_EQ(demo(), "[]");
}

// "2024-13-01" has the length of a date but no valid month, so it is an error and not an empty
// reply. The filter "nobody" would give an empty list by itself, which shows that the first day is
// checked before the filter matters.
TEST_F(ChartSeriesTest, BadFirstDayFailsBeforeTheFilter) {
  both("('a', 1, 0, 1, 0, '2024-13-01 10:00:00')");
  EXPECT_EQ(live(Ids({"nobody"})), "error: 实盘库起始日解析失败：2024-13-01");
  EXPECT_EQ(demo(), "error: 演示库起始日解析失败。");
}

// The day is the first ten bytes of the time. "2024-05-0" takes nine and é needs two, so the cut
// falls inside é, and the message leaves out the half character to stay valid text.
TEST_F(ChartSeriesTest, FirstDayCutInsideACharacterQuotesTheWholeCharacters) {
  live_rows("('a', 1, 0, 1, 0, '2024-05-0é 10:00:00')");  // é takes bytes 10 and 11
  EXPECT_EQ(live(), "error: 实盘库起始日解析失败：2024-05-0");
}

// The fault tells how the reading failed: text that ends early, text left over, a character that
// does not belong, or a well-formed number with no such date or time, such as 30 February.
// Trailing white space is trimmed first and so is not left-over input, but the message quotes the
// text as stored.
TEST_F(ChartSeriesTest, SampleTimeFaultsQuoteTheStoredText) {
  struct Case {
    const char* stored;
    const char* fault;
  } cases[] = {
      {"2024-05-01 10:00", "premature end of input"},
      {"2024-05-01 10:00:00x", "trailing input"},
      {"2024-05-01T10:00:00", "input contains invalid characters"},
      {"2024-05-01 10:00: 0", "input contains invalid characters"},
      {"2024-02-30 10:00:00", "input is out of range"},
      {"2024-05-01 24:00:00", "input is out of range"},
      {"2024-05-01 10:61:00 \t", "input is out of range"},  // trimmed, quoted untrimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Both databases are emptied for each case, or the bad row of the case before would fail the
    // read first.
    ok(clear_all_devices(*states.db));
    {
      RawDb raw(demo_file());
      raw.exec("DELETE FROM demo_device_samples");
    }
    // A well-formed first row keeps the first day valid.
    both("('a', 1, 0, 1, 0, '2024-01-01 00:00:00'), ('b', 1, 0, 1, 0, '" + std::string(c.stored) + "')");
    // Live and demo differ in the words before the quoted text; the fault after it is the same.
    EXPECT_EQ(live(), "error: 实盘时间解析失败 (" + std::string(c.stored) + "): " + c.fault);
    EXPECT_EQ(demo(), "error: 时间解析失败 (" + std::string(c.stored) + "): " + c.fault);
  }
}

// SQLite keeps text that is not a number as text even in an integer column, so the reader must
// check the type of each value itself.
TEST_F(ChartSeriesTest, ValuesOfTheWrongTypeAreDatabaseErrors) {
  live_rows("('a', 'many', 0, 1, 0, '2024-05-01 10:00:00')");
  EXPECT_THAT(live(), ::testing::StartsWith("error: column 1 (incremental) holds text"));
  // The bad row is still there, but the poisoned lock is reported in its place because the lock is
  // taken before any row is read.
  states.db->conn.mark_poisoned();
  EXPECT_EQ(live(), "error: poisoned lock: another task failed inside");
}

// Around Berlin's clock changes of 2024: 31 March 02:00 -> 03:00 and 27 October 03:00 -> 02:00.
// Both series take the earlier instant in an overlap and move a time in a gap forward.
TEST_F(ChartSeriesTest, ClockChangesAreResolvedInBothSeries) {
  // The zone holds until the end of the test, so the rows and both reads below see Berlin time.
  InZone zone("Europe/Berlin");
  struct Case {
    const char* stored;
    std::int64_t ms;
  } cases[] = {
      {"2024-03-31 01:59:59", 1711846799000},
      {"2024-03-31 02:30:00", 1711848600000},  // in the gap: 03:30 summer time
      {"2024-03-31 03:00:00", 1711846800000},
      {"2024-10-27 02:30:00", 1729989000000},  // twice: the earlier, summer time
      {"2024-10-27 03:00:00", 1729994400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ok(clear_all_devices(*states.db));
    {
      RawDb raw(demo_file());
      raw.exec("DELETE FROM demo_device_samples");
    }
    // The row of the day before sorts first and fixes day 0, which makes the case under test
    // sample 1.
    both("('d', 1, 0, 1, 0, '2024-03-30 12:00:00'), ('d', 1, 0, 1, 0, '" + std::string(c.stored) + "')");
    for (OJson got : {ok(get_live_chart_series(*states.db, std::nullopt)),
                      ok(demo_db::demo_get_chart_series(*states.demo_db, std::nullopt))}) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["samples"][1]["capturedAtMs"], c.ms);
      // The date key stays the stored date; moving 02:30 forward to 03:30 does not leave the day.
      EXPECT_EQ(got[0]["samples"][1]["dateKey"], std::string(c.stored).substr(0, 10));
    }
  }
}

// The samples lie 0, 23 and 24 hours after the first. Dividing elapsed time by 24 hours would give
// days 0, 0 and 1, while the difference between calendar dates gives 0, 1 and 2.
TEST_F(ChartSeriesTest, DayIndexIsADateDifferenceAcrossTheClockChange) {
  InZone zone("Europe/Berlin");
  live_rows(
      "('d', 1, 0, 1, 0, '2024-03-30 23:30:00'), ('d', 1, 0, 1, 0, '2024-03-31 23:30:00'), "
      "('d', 1, 0, 1, 0, '2024-04-01 00:30:00')");
  OJson live = ok(get_live_chart_series(*states.db, std::nullopt));
  std::vector<int> days;
  std::vector<std::int64_t> ms;
  for (const auto& p : live[0]["samples"]) {
    days.push_back(p["dayIndex"]);
    ms.push_back(p["capturedAtMs"]);
  }
  EXPECT_EQ(days, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ms[1] - ms[0], 23 * 3600 * 1000) << "the day of the change has 23 hours";
}

// These are the wall times that Berlin skips and repeats; with a fixed offset each has one
// instant.
TEST_F(ChartSeriesTest, ShanghaiHasNoClockChanges) {
  InZone zone("Asia/Shanghai");
  both("('d', 1, 0, 1, 0, '2024-03-31 02:30:00'), ('d', 1, 0, 1, 0, '2024-10-27 02:30:00')");
  for (bool demo_db : {false, true}) {
    SCOPED_TRACE(demo_db ? "demo" : "live");
    OJson s = OJson::parse(demo_db ? demo() : live());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["samples"][0]["capturedAtMs"], 1711823400000);
    EXPECT_EQ(s[0]["samples"][1]["capturedAtMs"], 1729967400000);
    // From 31 March to 27 October is 210 days; the demo holds the number at 2.
    EXPECT_EQ(s[0]["samples"][1]["dayIndex"], demo_db ? 2 : 210);
  }
}

// The per-day shortcut must give what the platform gives, at every reading around the changes.
TEST(LocalClock, AgreesWithThePlatformAroundClockChanges) {
  // The zones differ in kind: Havana changes its clocks at midnight, so a day can lack its first
  // hour, and Lord Howe moves by half an hour only.
  for (const char* tz : {"Europe/Berlin", "America/Havana", "Australia/Lord_Howe", "Asia/Shanghai"}) {
    InZone zone(tz);
    // Built anew once the zone is set, so that nothing it holds about a day comes from another
    // zone.
    LocalClock clock;
    for (auto [y, m, d0] : {std::tuple{2024, 3, 8}, std::tuple{2024, 3, 28}, std::tuple{2024, 4, 5},
                            std::tuple{2024, 10, 4}, std::tuple{2024, 10, 25}, std::tuple{2024, 11, 1}}) {
      // Four days from each start date must stay within the month, since the day is simply added:
      // 28 + 3 = 31 is the last of March.
      for (int day = 0; day < 4; ++day) {
        // Steps of ten minutes put several readings into even a half-hour gap, such as 02:00,
        // 02:10 and 02:20.
        for (int minute = 0; minute < 24 * 60; minute += 10) {
          platform::WallTime w{y, m, d0 + day, minute / 60, minute % 60, 7};
          auto all = platform::local_instants(w);
          auto unique = clock.unique(w);
          // The shortcut answers only where there is exactly one instant; a gap with none and an
          // overlap with two both give no value. An assertion, because all[0] is read next.
          ASSERT_EQ(unique.has_value(), all.size() == 1) << tz << " " << d0 + day << " " << minute;
          if (unique) {
            EXPECT_EQ(unique->epoch_s, std::chrono::system_clock::to_time_t(all[0]));
            EXPECT_EQ(unique->date.day, w.day);
          }
          // Unlike unique, this has an answer for gaps and overlaps too, and it must be the
          // platform's choice.
          EXPECT_EQ(clock.resolved(w).epoch_s, std::chrono::system_clock::to_time_t(platform::resolve_local(w)))
              << tz << " " << d0 + day << " " << minute;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tallymere::db
