// The chart series as columns, live and demo: the same points as the series reply for every
// filter, reads after a sample id that return exactly the newer samples, the same failures, and
// query plans that read the indexes only.
#include <gmock/gmock.h>

#include <algorithm>
#include <tuple>

#include "db/chart_series.hpp"
#include "db/profiles.hpp"
#include "db/samples.hpp"
#include "db_fixture.hpp"
#include "demo_db/demo_views.hpp"

namespace tallymere::db {
namespace {

using dbtest::RawDb;
using ::testing::HasSubstr;
using ::testing::Not;

using Ids = std::optional<std::vector<std::string>>;
using After = std::optional<std::int64_t>;

// The points of a series reply, as the columns reply carries them.
OJson as_columns(const OJson& series) {
  OJson out = OJson::array();
  for (const OJson& s : series) {
    OJson ms = OJson::array(), days = OJson::array(), laps = OJson::array();
    for (const OJson& p : s["samples"]) {
      ms.push_back(p["capturedAtMs"]);
      days.push_back(p["dayIndex"]);
      laps.push_back(p["laps"]);
    }
    out.push_back(
        {{"deviceId", s["deviceId"]}, {"name", s["name"]}, {"capturedAtMs", ms}, {"dayIndex", days}, {"laps", laps}});
  }
  return out;
}

// One (time, laps) per point of each device, sorted: what a chart draws, whatever the order.
using Drawn = std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>;
void add_points(Drawn& drawn, const OJson& columns) {
  for (const OJson& s : columns["series"]) {
    auto& points = drawn[s["deviceId"].get<std::string>()];
    for (std::size_t i = 0; i < s["laps"].size(); ++i) points.emplace_back(s["capturedAtMs"][i], s["laps"][i]);
    std::sort(points.begin(), points.end());
  }
}

class ChartColumnsTest : public dbtest::StoreTest {
 protected:
  void rows_in(const std::filesystem::path& file, const char* table, const std::string& values) {
    RawDb(file).exec(std::string("INSERT INTO ") + table +
                     " (device_id, incremental, today_count, synced, speed, recorded_at) VALUES " + values);
  }
  void both(const std::string& values) {
    rows_in(live_file(), "velmori_device_samples", values);
    rows_in(demo_file(), "demo_device_samples", values);
  }
  // Each command's reply as the page gets it, or "error: " and the failure text.
  template <class T>
  static std::string text(const StoreResult<T>& r) {
    return r ? OJson(*r).dump() : "error: " + r.error();
  }
  std::string columns(bool demo, const Ids& ids = std::nullopt, After after = std::nullopt) {
    return demo ? text(demo_db::demo_get_chart_columns(*states.demo_db, ids, after))
                : text(get_live_chart_columns(*states.db, ids, after));
  }
  std::string series(bool demo, const Ids& ids = std::nullopt) {
    return demo ? text(demo_db::demo_get_chart_series(*states.demo_db, ids))
                : text(get_live_chart_series(*states.db, ids));
  }
  OJson live_columns(const Ids& ids = std::nullopt, After after = std::nullopt) {
    return ok(get_live_chart_columns(*states.db, ids, after));
  }
};

TEST_F(ChartColumnsTest, SameReplyFormAndPointsAsTheSeriesForEveryFilter) {
  // Five days; device a has two samples of one second, a negative count (kept by the demo only)
  // and a name; c sorts last but comes first in time.
  both(
      "('b', 7, 0, 1, 0, '2024-05-03 10:00:00'), ('a', 9, 0, 1, 0, '2024-05-02 08:00:00'), "
      "('a', -2, 0, 1, 0, '2024-05-01 00:00:01'), ('a', 3, 0, 1, 0, '2024-05-02 08:00:00'), "
      "('c', 1, 0, 1, 0, '2024-05-01 00:00:00'), ('a', 5, 0, 1, 0, '2024-05-05 23:59:59'), "
      "('b', 4, 0, 1, 0, '2024-05-02 10:00:00')");
  ASSERT_TRUE(persist_device_display_name(*states.db, "a", "Wheel A"));
  RawDb(demo_file()).exec("INSERT INTO demo_device_profiles VALUES ('a', '演示设备 #01', 't')");

  EXPECT_EQ(columns(false, Ids({"c"})),
            R"({"lastId":7,"firstDateKey":"2024-05-01","series":[)"
            R"({"deviceId":"c","name":"c","capturedAtMs":[1714521600000],"dayIndex":[0],"laps":[1]}]})");
  const Ids filters[] = {std::nullopt,        Ids(std::vector<std::string>{}),
                         Ids({"a"}),          Ids({"c", "a"}),
                         Ids({"b", "b"}),     Ids({"nobody"}),
                         Ids({"a", "nobody"})};
  for (bool demo : {false, true}) {
    for (const Ids& ids : filters) {
      SCOPED_TRACE((demo ? "demo " : "live ") + (ids ? OJson(*ids).dump() : "null"));
      OJson full = OJson::parse(columns(demo, ids));
      EXPECT_EQ(full["lastId"], 7);
      EXPECT_EQ(full["firstDateKey"], "2024-05-01");
      EXPECT_EQ(full["series"], as_columns(OJson::parse(series(demo, ids))));
      // Everything after id 0 is everything, in the same order.
      EXPECT_EQ(columns(demo, ids, 0), full.dump());
    }
  }
}

TEST_F(ChartColumnsTest, AfterAnIdOnlyTheNewerSamplesCome) {
  const std::string empty = R"({"lastId":0,"firstDateKey":null,"series":[]})";
  for (After after : {After(), After(0), After(5)}) EXPECT_EQ(columns(false, std::nullopt, after), empty);

  using dbtest::sample;
  append({sample("a", 1, "2024-05-01 10:00:00"), sample("b", 2, "2024-05-02 09:00:00")});
  OJson loaded = live_columns();
  ASSERT_EQ(loaded["lastId"], 2);
  Drawn drawn;
  add_points(drawn, loaded);
  EXPECT_EQ(live_columns(std::nullopt, 2), OJson::parse(R"({"lastId":2,"firstDateKey":"2024-05-01","series":[]})"));

  // New samples of a known device (one stored after but timed before another) and of a new one.
  ASSERT_TRUE(persist_device_display_name(*states.db, "c", "Wheel C"));
  append({sample("b", 4, "2024-05-03 08:00:00"), sample("c", 6, "2024-05-03 08:00:00"),
          sample("b", 3, "2024-05-03 07:00:00")});
  OJson tick = live_columns(std::nullopt, 2);
  EXPECT_EQ(tick, OJson::parse(R"({"lastId":5,"firstDateKey":"2024-05-01","series":[)"
                               R"({"deviceId":"b","name":"b","capturedAtMs":[1714719600000,1714723200000],)"
                               R"("dayIndex":[2,2],"laps":[3,4]},)"
                               R"({"deviceId":"c","name":"Wheel C","capturedAtMs":[1714723200000],)"
                               R"("dayIndex":[2],"laps":[6]}]})"));
  add_points(drawn, tick);
  Drawn reloaded;
  add_points(reloaded, live_columns());
  EXPECT_EQ(drawn, reloaded) << "the loaded points and a tick draw what a full reload draws";

  // Only the chosen devices; nothing past the last id, which stays the stored one.
  EXPECT_EQ(live_columns(Ids({"c", "nobody"}), 2)["series"], OJson::array({tick["series"][1]}));
  EXPECT_EQ(live_columns(Ids({"a"}), 2)["series"], OJson::array());
  EXPECT_EQ(live_columns(std::nullopt, 99), OJson::parse(R"({"lastId":5,"firstDateKey":"2024-05-01","series":[]})"));

  // A sample before day 0 moves it: the tick says so, and its day numbers count from the new day.
  append({sample("d", 8, "2024-04-29 12:00:00")});
  OJson moved = live_columns(std::nullopt, 5);
  EXPECT_EQ(moved["firstDateKey"], "2024-04-29");
  EXPECT_EQ(moved["series"][0]["dayIndex"], OJson::array({0}));
  EXPECT_EQ(live_columns(Ids({"c"}))["series"][0]["dayIndex"], OJson::array({4}));

  // A clear keeps the ids growing: the next samples still come after the last id the page holds.
  ASSERT_TRUE(clear_all_devices(*states.db));
  EXPECT_EQ(live_columns(std::nullopt, 6), OJson::parse(empty));
  append({sample("e", 1, "2024-05-06 10:00:00")});
  EXPECT_EQ(live_columns(std::nullopt, 6)["series"][0]["deviceId"], "e");
}

// The columns fail as the series do, after an id too; a bad sample already loaded does not
// stop later reads, a database fault wins over a bad time text wherever it is.
TEST_F(ChartColumnsTest, FailuresAreThoseOfTheSeries) {
  struct Case {
    const char* rows;
    std::int64_t after;  // a read after this id includes the bad row
    const char* live;
    const char* demo;
  } cases[] = {
      {"('a', 1, 0, 1, 0, '2024-13-01 10:00:00')", 0, "实盘库起始日解析失败：2024-13-01", "演示库起始日解析失败。"},
      {"('a', 1, 0, 1, 0, '2024-01-01 00:00:00'), ('b', 1, 0, 1, 0, '2024-05-01 10:00')", 1,
       "实盘时间解析失败 (2024-05-01 10:00): premature end of input",
       "时间解析失败 (2024-05-01 10:00): premature end of input"},
      {"('a', 1, 0, 1, 0, '2024-01-01 00:00:00'), ('a', 1, 0, 1, 0, '2024-01-02 xx'), "
       "('z', 'many', 0, 1, 0, '2024-05-01 10:00:00')",
       1, "column 1 (incremental) holds text", "column 1 (incremental) holds text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    // Ids from 1 again in both files.
    RawDb(live_file()).exec("DELETE FROM velmori_device_samples; DELETE FROM sqlite_sequence");
    RawDb(demo_file()).exec("DELETE FROM demo_device_samples; DELETE FROM sqlite_sequence");
    both(c.rows);
    for (bool demo : {false, true}) {
      const std::string want = std::string("error: ") + (demo ? c.demo : c.live);
      EXPECT_THAT(series(demo), ::testing::StartsWith(want));
      EXPECT_THAT(columns(demo), ::testing::StartsWith(want));
      EXPECT_THAT(columns(demo, std::nullopt, c.after), ::testing::StartsWith(want));
    }
  }
  // Loaded before, so a read after it does not meet it again.
  EXPECT_EQ(columns(false, std::nullopt, 3), R"({"lastId":3,"firstDateKey":"2024-01-01","series":[]})");
  states.db->conn.mark_poisoned();
  EXPECT_EQ(columns(false, std::nullopt, 3), "error: poisoned lock: another task failed inside");
}

// The first day, the last id and the rows by device and time come from the indexes alone; the
// rows after an id from the rowid range, whatever the filter.
TEST_F(ChartColumnsTest, ReadsUseTheIndexesOnly) {
  both("('a', 1, 0, 1, 0, '2024-05-01 10:00:00'), ('b', 2, 0, 1, 0, '2024-05-02 10:00:00')");
  struct Flavour {
    const SeriesFlavour* flavour;
    std::filesystem::path file;
    const char* recorded_index;
    const char* series_index;
  } flavours[] = {
      {&kLiveSeries, live_file(), "idx_velmori_samples_recorded", "idx_velmori_samples_dev_time_inc"},
      {&demo_db::kDemoSeries, demo_file(), "idx_demo_samples_recorded", "idx_demo_samples_dev_time_inc"},
  };
  for (const auto& f : flavours) {
    RawDb raw(f.file);
    for (const Ids& ids : {Ids(), Ids({"a"}), Ids({"a", "b", "c"})}) {
      SCOPED_TRACE(std::string(f.flavour->samples_table) + " " + (ids ? OJson(*ids).dump() : "null"));
      const ChartStatements sql = chart_statements(*f.flavour, ids);
      auto plan = [&](const std::string& statement) {
        std::string out;
        for (const auto& row : raw.query("EXPLAIN QUERY PLAN " + statement)) out += row[3] + "\n";
        return out;
      };
      EXPECT_THAT(plan(sql.first_day), HasSubstr(std::string("USING COVERING INDEX ") + f.recorded_index));
      EXPECT_THAT(plan(sql.last_id), Not(HasSubstr("SCAN")));
      const std::string rows = plan(sql.rows);
      EXPECT_THAT(rows, HasSubstr(std::string("USING COVERING INDEX ") + f.series_index));
      EXPECT_THAT(rows, Not(HasSubstr("TEMP B-TREE")));
      EXPECT_EQ(plan(sql.rows_after), "SEARCH s USING INTEGER PRIMARY KEY (rowid>?)\n");
    }
  }
}

}  // namespace
}  // namespace tallymere::db
