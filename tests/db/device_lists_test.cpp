// The devices table, the hidden list and the sample devices, live and demo.
#include <gmock/gmock.h>

#include "db/device_lists.hpp"
#include "db/profiles.hpp"
#include "db_fixture.hpp"
#include "demo_db/demo_db.hpp"

namespace tallymere::db {
namespace {

using dbtest::RawDb;
using dbtest::Rows;
using dbtest::sample;

// Fills the live and demo stores through append and raw SQL, then checks what the devices table,
// the hidden list and the sample device list return. All of them work from stored rows: the newest
// inserted sample gives a device its values, and a profile gives it a name, with the id as
// fallback. Hiding writes to a separate table that the devices table respects and the sample
// device list ignores. The demo reads follow the same rules on their own tables and add an rssi
// value computed from the id.
class DeviceLists : public dbtest::StoreTest {
 protected:
  // Reads the table through a second connection to the file, so it sees what was committed and not
  // just what the store reports.
  Rows hidden() {
    RawDb raw(live_file());
    return raw.query("SELECT device_id, hidden_at FROM velmori_device_list_hidden ORDER BY device_id");
  }
};

TEST_F(DeviceLists, TableRowIsTheLastInsertedSampleWithItsName) {
  // The second sample has the earlier time but is inserted last, and its values are the ones
  // shown: insertion order decides, not recorded_at. Without a profile the name is the id.
  append({sample("d", 5, "2024-05-01 10:05:00", 50, 2.5, false), sample("d", 3, "2024-05-01 10:00:00", 53, 1.5, true)});
  EXPECT_EQ(ok(get_device_table_rows(*states.db)).dump(),
            R"([{"id":"d","name":"d","incremental":3,"todayCount":53,"updatedAt":"2024-05-01 10:00:00",)"
            R"("synced":true,"speed":1.5}])");
  ASSERT_TRUE(persist_device_display_name(*states.db, "d", "Wheel 1"));
  EXPECT_EQ(ok(get_device_table_rows(*states.db))[0]["name"], "Wheel 1");
  ASSERT_TRUE(persist_device_display_name(*states.db, "d", ""));
  // The fallback to the id depends on a missing profile row, not on an empty name.
  EXPECT_EQ(ok(get_device_table_rows(*states.db))[0]["name"], "") << "a stored empty name stays empty";
}

TEST_F(DeviceLists, RowsAreInByteOrderOfTheId) {
  append({sample("B", 1, "2024-05-01 10:00:00"), sample("a", 1, "2024-05-01 10:00:00"),
          sample("A", 1, "2024-05-01 10:00:00"), sample("\xC3\xA9", 1, "2024-05-01 10:00:00")});
  std::vector<std::string> ids;
  for (const auto& r : ok(get_device_table_rows(*states.db))) ids.push_back(r["id"]);
  // Uppercase letters (0x41, 0x42) come before lowercase (0x61), and the two-byte letter starting
  // with 0xC3 comes last. No locale or case folding is involved.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "a", "\xC3\xA9"}));
}

TEST_F(DeviceLists, StoredValuesAsRead) {
  // SQLite reads 9e999 as infinity, which JSON cannot hold, so it is returned as null.
  live_exec(
      "INSERT INTO velmori_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) VALUES "
      "('inf', 1, 1, 2, 9e999, 't'), ('int-speed', 1, 1, 0, 4, 't')");
  OJson rows = ok(get_device_table_rows(*states.db));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["speed"], nullptr) << "a speed that is not finite";
  EXPECT_EQ(rows[0]["synced"], true) << "synced 2";
  EXPECT_EQ(rows[1]["speed"], 4.0);
  // The comparison above would also accept an integer 4, because the JSON library compares numbers
  // across types. This line pins the type, so that 4.0 is written out as a float.
  EXPECT_TRUE(rows[1]["speed"].is_number_float());
  // A value of an unexpected type fails the whole read, no partial list.
  live_exec(
      "INSERT INTO velmori_device_samples (device_id, incremental, today_count, recorded_at) VALUES "
      "('zz', 'many', 1, 't')");
  EXPECT_EQ(err(get_device_table_rows(*states.db)), "column 2 (incremental) holds text, expected an integer");
}

TEST_F(DeviceLists, HiddenDevicesLeaveOnlyTheTable) {
  append({sample("a", 1, "2024-05-01 10:00:00"), sample("b", 2, "2024-05-01 10:00:00")});
  ASSERT_EQ(ok(hide_device_from_list(*states.db, "a")), OJson(nullptr));
  EXPECT_EQ(ok(get_device_table_rows(*states.db)).size(), 1u);
  EXPECT_EQ(ok(get_device_table_rows(*states.db))[0]["id"], "b");
  // Both devices are still offered here, including the hidden one; the hidden table affects the
  // devices table alone.
  EXPECT_EQ(ok(list_sample_devices(*states.db)),
            OJson::parse(R"([{"deviceId":"a","name":"a"},{"deviceId":"b","name":"b"}])"));
  EXPECT_EQ(ok(list_hidden_device_ids(*states.db)), OJson::parse(R"(["a"])"));
}

TEST_F(DeviceLists, HideAndUnhideTrimTheId) {
  EXPECT_EQ(ok(list_hidden_device_ids(*states.db)), OJson::array());
  // The cases run in order on one table, so hidden_after is the whole list after that step and
  // depends on the steps before it. An id needs no samples to be hidden, unhiding an id that is
  // not hidden succeeds, and a blank id is refused without changing the list. Trimming covers
  // Unicode spaces such as U+3000 as well as tabs and newlines.
  struct Case {
    bool hide;  // else unhide
    std::string id;
    std::optional<std::string> error;
    Rows hidden_after;  // device ids
  } cases[] = {
      {true, " dev-1 ", {}, {{"dev-1"}}},
      {true, "\xE3\x80\x80z\t\n", {}, {{"dev-1"}, {"z"}}},  // U+3000
      {true, "never seen", {}, {{"dev-1"}, {"never seen"}, {"z"}}},
      {false, "dev-1 ", {}, {{"never seen"}, {"z"}}},
      {false, "not hidden", {}, {{"never seen"}, {"z"}}},
      {true, "   ", "device id is empty", {{"never seen"}, {"z"}}},
      {false, "", "device id is empty", {{"never seen"}, {"z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = c.hide ? hide_device_from_list(*states.db, c.id) : unhide_device_from_list(*states.db, c.id);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    Rows ids;
    // Keeps the id column and drops hidden_at, which differs from run to run.
    for (auto& row : hidden()) ids.push_back({row[0]});
    EXPECT_EQ(ids, c.hidden_after);
  }
  EXPECT_EQ(ok(list_hidden_device_ids(*states.db)), OJson::parse(R"(["never seen","z"])"));
}

TEST_F(DeviceLists, HidingAgainKeepsTheFirstTime) {
  ok(hide_device_from_list(*states.db, "a"));
  Rows first = hidden();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0][1], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // Two hides can fall in the same second and leave equal times, so a marker is stored that any
  // rewrite would visibly replace.
  live_exec("UPDATE velmori_device_list_hidden SET hidden_at = 'first'");
  ok(hide_device_from_list(*states.db, " a"));
  EXPECT_EQ(hidden(), (Rows{{"a", "first"}}));
}

TEST_F(DeviceLists, SampleDevicesAreOrderedByShownNameThenId) {
  append({sample("id-3", 1, "2024-05-01 10:00:00"), sample("id-1", 1, "2024-05-01 10:00:00"),
          sample("id-2", 1, "2024-05-01 10:00:00"), sample("id-1", 1, "2024-05-01 10:00:00"),
          sample("b-no-profile", 1, "2024-05-01 10:00:00")});
  live_exec(
      "INSERT INTO velmori_device_profiles VALUES ('id-3', 'Same', 'x'), ('id-1', 'Same', 'x'), "
      "('id-2', 'Alpha', 'x'), ('no-samples', 'Ghost', 'x')");
  // Alpha comes before the two devices named Same, which are ordered by id. The device without a
  // profile sorts by its id used as name, and its lowercase b follows the capitals. A device with
  // two samples appears once, and a profile without samples is left out.
  EXPECT_EQ(ok(list_sample_devices(*states.db)),
            OJson::parse(R"([{"deviceId":"id-2","name":"Alpha"},{"deviceId":"id-1","name":"Same"},)"
                         R"({"deviceId":"id-3","name":"Same"},{"deviceId":"b-no-profile","name":"b-no-profile"}])"));
}

TEST_F(DeviceLists, DemoTwinsReadTheDemoTables) {
  demo_exec(
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) VALUES "
      "('demo-device-02', 4, 10, 1, 4.0, '2024-05-01 10:00:00'),"
      "('demo-device-01', -3, 7, 0, -1.5, '2024-05-01 10:05:00'),"
      "('demo-device-01', 9, 16, 1, 9.0, '2024-05-01 10:00:00');"
      "INSERT INTO demo_device_profiles VALUES ('demo-device-02', 'Two', 'x')");
  // A live sample is added so that a demo read touching the live tables would show an extra
  // device.
  append({sample("live-only", 1, "2024-05-01 10:00:00")});
  EXPECT_EQ(ok(demo_db::demo_get_device_table_rows(*states.demo_db)).dump(),
            R"([{"id":"demo-device-01","name":"demo-device-01","incremental":9,"todayCount":16,)"
            R"("updatedAt":"2024-05-01 10:00:00","synced":true,"speed":9.0,"rssi":-68},)"
            R"({"id":"demo-device-02","name":"Two","incremental":4,"todayCount":10,)"
            R"("updatedAt":"2024-05-01 10:00:00","synced":true,"speed":4.0,"rssi":-50}])");
  EXPECT_EQ(ok(demo_db::demo_list_sample_devices(*states.demo_db)),
            OJson::parse(R"([{"deviceId":"demo-device-02","name":"Two"},)"
                         R"({"deviceId":"demo-device-01","name":"demo-device-01"}])"));
  // Stored negative values are shown as they are.
  demo_exec(
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, recorded_at) VALUES "
      "('demo-device-02', -7, -1, 't')");
  // Index 1 is demo-device-02, since rows are ordered by id. The new sample is its last inserted
  // one.
  EXPECT_EQ(ok(demo_db::demo_get_device_table_rows(*states.demo_db))[1]["incremental"], -7);
}

TEST(DemoRssi, DependsOnlyOnTheId) {
  struct Case {
    const char* id;
    std::int64_t rssi;
  } cases[] = {{"demo-device-01", -68}, {"demo-device-02", -50}, {"demo-device-10", -70}, {"", -45}};
  // The first two values are the same as in the table rows above, and an empty id is accepted and
  // gives the upper bound, -45.
  for (const auto& c : cases) EXPECT_EQ(demo_db::demo_rssi(c.id), c.rssi) << c.id;
  // Samples many ids to check that the result stays between -85 and -45 inclusive.
  for (int i = 0; i < 1000; ++i) {
    auto r = demo_db::demo_rssi("device-" + std::to_string(i));
    EXPECT_GE(r, -85);
    EXPECT_LE(r, -45);
  }
}

}  // namespace
}  // namespace tallymere::db
