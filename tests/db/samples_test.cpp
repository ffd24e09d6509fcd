// Sample ingestion, clearing and the factory reset.
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <limits>

#include "db/device_lists.hpp"
#include "db/samples.hpp"
#include "db_fixture.hpp"
#include "demo_db/demo_db.hpp"

namespace tallymere::db {
namespace {

using dbtest::RawDb;
using dbtest::Rows;
using dbtest::sample;

// The tests compare this text whole, so the exact wording a store command returns for a poisoned
// lock is part of what they fix.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The commands under test return results with different value types. Reducing each to an optional
// error text lets one table hold them. A success becomes nullopt, which never equals kPoisoned, so
// a command that ignores the lock fails its case.
template <class T>
std::optional<std::string> failure(const StoreResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Rows are pushed one by one into an explicit array, so samples_arg({nullptr}) is an array holding
// one null rather than a null argument, and an array-form row stays one nested element.
Json samples_arg(std::initializer_list<Json> rows) {
  Json a = Json::array();
  for (const Json& r : rows) a.push_back(r);
  return a;
}

// live() opens a connection of its own on the live file for a single query. It therefore sees what
// has been committed, and it does not depend on the lock of the store's connection.
class Samples : public dbtest::StoreTest {
 protected:
  std::string live(const std::string& sql) {
    RawDb raw(live_file());
    return raw.one(sql);
  }
};

// Negative counts and speeds become 0, and so does a speed that is not finite. The largest 64-bit
// count passes unchanged: the last case stores 9223372036854775807 and turns the smallest integer
// into 0.
TEST_F(Samples, StoredValuesAreClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::int64_t inc, today;
    double speed;
    bool synced;
    const char* stored;  // incremental|today_count|speed|typeof(speed)|synced
  } cases[] = {
      {-5, -1, -2.5, true, "0|0|0.0|real|1"},
      {0, 0, -0.0, false, "0|0|0.0|real|0"},
      {3, 4, 3.25, true, "3|4|3.25|real|1"},
      {7, 8, std::nan(""), true, "7|8|0.0|real|1"},
      {7, 8, inf, true, "7|8|0.0|real|1"},
      {7, 8, -inf, true, "7|8|0.0|real|1"},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1e300, false,
       "9223372036854775807|0|1.0e+300|real|0"},
  };
  Json batch = Json::array();
  for (const auto& c : cases) batch.push_back(sample("dev", c.inc, "2024-05-01 10:00:00", c.today, c.speed, c.synced));
  EXPECT_EQ(ok(append_samples(batch)), OJson(nullptr));
  // SQLite turns a bound NaN into NULL, which the NOT NULL speed column refuses, so the value has
  // to be replaced before the insert. The typeof part shows that a clamped speed is still the real
  // 0.0 and not the integer 0.
  Rows stored = live_rows(
      "SELECT incremental || '|' || today_count || '|' || speed || '|' || typeof(speed) || '|' || synced "
      "FROM velmori_device_samples ORDER BY sample_id");
  // The loop below uses the row number as an index into cases, so a wrong row count has to end the
  // test here. Ordering by sample_id makes row i belong to case i.
  ASSERT_EQ(stored.size(), std::size(cases));
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i][0], cases[i].stored) << "case " << i;
}

TEST_F(Samples, RowsAreStoredAsSentInListOrder) {
  // Ids are neither trimmed nor refused when empty. The array form carries its values in the order
  // id, incremental, today count, synced, speed, time, and the integer speed 2 in the third row is
  // accepted and stored as 2.0.
  Json batch = Json::array({
      sample(" spaced id ", 1, "2024-05-01 09:00:00"),
      Json::array({"", 2, 3, false, 1.5, "2024-05-01 10:00:00"}),  // the array form
      Json{{"deviceId", "x"},
           {"incremental", 3},
           {"todayCount", 4},
           {"synced", true},
           {"speed", 2},
           {"recordedAt", "2024-05-01 11:00:00"},
           {"extra", {1, 2}}},                          // unknown keys are ignored
      sample(" spaced id ", 1, "2024-05-01 09:00:00"),  // equal rows are two samples
  });
  ASSERT_EQ(ok(append_samples(batch)), OJson(nullptr));
  // Rows 1 and 4 hold the same values under different ids, so nothing merges duplicates. Their 0,
  // 1 and 0.0 come from the defaults of the sample helper, which was given just an id, a count and
  // a time.
  EXPECT_EQ(live_rows("SELECT sample_id, device_id, incremental, today_count, synced, speed, recorded_at "
                      "FROM velmori_device_samples ORDER BY sample_id"),
            (Rows{{"1", " spaced id ", "1", "0", "1", "0.0", "2024-05-01 09:00:00"},
                  {"2", "", "2", "3", "0", "1.5", "2024-05-01 10:00:00"},
                  {"3", "x", "3", "4", "1", "2.0", "2024-05-01 11:00:00"},
                  {"4", " spaced id ", "1", "0", "1", "0.0", "2024-05-01 09:00:00"}}));
}

TEST_F(Samples, ArgumentFaultsRefuseTheWholeCall) {
  // Starts from a valid row and spoils one key, so the expected error can come from that key
  // alone.
  auto with = [](Json key, Json value) {
    Json row = sample("dev", 1, "2024-05-01 10:00:00", 1, 1.0);
    // A discarded value means "remove this key". Null cannot serve as that marker, because null is
    // itself a wrong value under test, as in the case "speed null".
    if (value.is_discarded()) row.erase(key.get<std::string>());
    else row[key.get<std::string>()] = value;
    return row;
  };
  const Json drop = Json(Json::value_t::discarded);
  // Several cases put a valid row before the faulty one, so a store that inserted while it was
  // still checking would leave that row behind. Others hold more than one fault and fix which is
  // reported: {"speed": true} lacks five fields, yet the wrong type is named, and recordedAt sorts
  // before todayCount, so its 5 is reported and not the text "x".
  struct Case {
    const char* what;
    Json samples;
    std::string error;
  } cases[] = {
      {"samples null", nullptr, "invalid type: unit value, expected a sequence"},
      {"samples a map", Json::object(), "invalid type: map, expected a sequence"},
      {"element a number", samples_arg({sample("a", 1, "2024-05-01 10:00:00"), 5}),
       "invalid type: integer `5`, expected struct DeviceSampleRow"},
      {"element a text", samples_arg({sample("a", 1, "2024-05-01 10:00:00"), "row"}),
       "invalid type: string \"row\", expected struct DeviceSampleRow"},
      {"element null", samples_arg({nullptr}), "invalid type: unit value, expected struct DeviceSampleRow"},
      {"synced 1", samples_arg({sample("a", 1, "2024-05-01 10:00:00"), with("synced", 1)}),
       "invalid type: integer `1`, expected a boolean"},
      {"incremental 3.0", samples_arg({with("incremental", 3.0)}), "invalid type: floating point `3.0`, expected i64"},
      {"incremental beyond i64", samples_arg({with("incremental", std::numeric_limits<std::uint64_t>::max())}),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"todayCount a text", samples_arg({with("todayCount", "5")}), "invalid type: string \"5\", expected i64"},
      {"speed a text", samples_arg({with("speed", "fast")}), "invalid type: string \"fast\", expected f64"},
      {"speed null", samples_arg({with("speed", nullptr)}), "invalid type: unit value, expected f64"},
      {"deviceId a number", samples_arg({with("deviceId", 7)}), "invalid type: integer `7`, expected a string"},
      {"recordedAt missing", samples_arg({with("recordedAt", drop)}), "missing field `recordedAt`"},
      {"missing fields in declaration order", samples_arg({Json{{"recordedAt", "t"}, {"deviceId", "a"}}}),
       "missing field `incremental`"},
      {"keys are visited in byte order", samples_arg({Json{{"todayCount", "x"}, {"recordedAt", 5}}}),
       "invalid type: integer `5`, expected a string"},
      {"a wrong value before a missing key", samples_arg({Json{{"speed", true}}}),
       "invalid type: boolean `true`, expected f64"},
      {"array form too short", samples_arg({Json::array({"a", 1})}),
       "invalid length 2, expected struct DeviceSampleRow with 6 elements"},
      {"array form too long", samples_arg({Json::array({"a", 1, 2, true, 1.0, "t", "more"})}),
       "invalid length 7, expected fewer elements in array"},
      {"array form wrong type", samples_arg({Json::array({"a", 1, 2, 1, 1.0, "t"})}),
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(append_samples(c.samples)), c.error) << c.what;
  }
  // One count after the loop covers all the cases, since none of them may leave a row.
  EXPECT_EQ(live("SELECT COUNT(*) FROM velmori_device_samples"), "0") << "nothing stored";
}

// The trigger lets the first row in and refuses the second, so the batch fails with work already
// done in its transaction.
TEST_F(Samples, BatchWhoseSecondInsertFailsStoresNothing) {
  // RAISE(ABORT) undoes the failing statement but leaves the transaction open with the earlier
  // insert in it. Row 'a' disappears only if the store itself rolls back.
  live_exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON velmori_device_samples WHEN NEW.device_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  Json batch = Json::array({sample("a", 1, "2024-05-01 10:00:01"), sample("bad", 2, "2024-05-01 10:00:02"),
                            sample("c", 3, "2024-05-01 10:00:03")});
  EXPECT_EQ(err(append_samples(batch)), "refused by the test") << "the database's own message, without prefix";
  EXPECT_EQ(live("SELECT COUNT(*) FROM velmori_device_samples"), "0");
  // The connection is usable again: the transaction was closed.
  ASSERT_EQ(
      ok(append_samples(samples_arg({sample("a", 1, "2024-05-01 10:00:01"), sample("c", 3, "2024-05-01 10:00:03")}))),
      OJson(nullptr));
  // The trigger is still in place but has nothing to refuse here. Exactly the two rows of the
  // second batch are present, so the first 'a' did not come back with the later commit.
  EXPECT_EQ(live_rows("SELECT device_id FROM velmori_device_samples ORDER BY sample_id"), (Rows{{"a"}, {"c"}}));
}

TEST_F(Samples, EmptyBatchNeedsNoLock) {
  // Poisoning comes first, so the success of the empty batch shows that it returns before it takes
  // the lock. The one-row batch after it is the control: the same lock does refuse a call that
  // needs it.
  states.db->conn.mark_poisoned();
  EXPECT_EQ(ok(append_samples(Json::array())), OJson(nullptr));
  EXPECT_EQ(err(append_samples(samples_arg({sample("a", 1, "2024-05-01 10:00:00")}))), kPoisoned);
}

TEST_F(Samples, ClearAllDevicesKeepsNamesAndTheIdCounter) {
  // Clearing an empty store is a success that reports 0 rows.
  EXPECT_EQ(ok(clear_all_devices(*states.db)), OJson(0u));
  Json batch = Json::array();
  // i % 2 spreads the five samples over d0, d1, d0, d1, d0. The later result 5 is thus the number
  // of deleted samples, not of the two devices, and the two hidden ids are not counted either.
  for (int i = 0; i < 5; ++i) batch.push_back(sample("d" + std::to_string(i % 2), i, "2024-05-01 10:00:00"));
  ASSERT_EQ(ok(append_samples(batch)), OJson(nullptr));
  ok(hide_device_from_list(*states.db, "d0"));
  ok(hide_device_from_list(*states.db, "never-seen"));
  live_exec("INSERT INTO velmori_device_profiles VALUES ('d0', 'Zero', 'then')");

  EXPECT_EQ(ok(clear_all_devices(*states.db)), OJson(5u));
  EXPECT_EQ(live("SELECT COUNT(*) FROM velmori_device_samples"), "0");
  EXPECT_EQ(live("SELECT COUNT(*) FROM velmori_device_list_hidden"), "0");
  EXPECT_EQ(live_rows("SELECT * FROM velmori_device_profiles"), (Rows{{"d0", "Zero", "then"}}));
  append({sample("d0", 1, "2024-05-01 10:00:00")});
  // AUTOINCREMENT remembers the largest id ever given, here 5, even when the table is empty, so
  // the next sample gets 6. A clear that dropped the table or reset the counter would give 1.
  EXPECT_EQ(live("SELECT sample_id FROM velmori_device_samples"), "6");
}

TEST_F(Samples, DemoClearDeletesOnlySamples) {
  // The rows are written by SQL, past the store's checks, which is how -4 gets in. The profile
  // beside them has to survive the clear.
  demo_exec(
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, recorded_at) VALUES "
      "('demo-device-01', 1, 1, 't'), ('demo-device-01', 2, 3, 't'), ('demo-device-02', -4, 0, 't');"
      "INSERT INTO demo_device_profiles VALUES ('demo-device-01', 'One', 'then')");
  EXPECT_EQ(ok(demo_db::demo_clear_all_devices(*states.demo_db)), OJson(3u));
  RawDb raw(demo_file());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM demo_device_samples"), "0");
  EXPECT_EQ(raw.query("SELECT * FROM demo_device_profiles"), (Rows{{"demo-device-01", "One", "then"}}));
  // A second clear finds nothing and reports 0 instead of an error.
  EXPECT_EQ(ok(demo_db::demo_clear_all_devices(*states.demo_db)), OJson(0u));
}

// The reset must leave both databases as a first start would: empty tables, the usual indexes and
// no extra table.
TEST_F(Samples, FactoryResetEmptiesEveryTableOfBothDatabases) {
  append({sample("a", 1, "2024-05-01 10:00:00"), sample("b", 2, "2024-05-01 10:00:00")});
  ok(hide_device_from_list(*states.db, "a"));
  // velmori_devices is not part of the current schema. Emptying the known tables would leave it in
  // place, so its absence from the object list below shows that the reset drops it.
  live_exec("INSERT INTO velmori_device_profiles VALUES ('a', 'A', 'then'); CREATE TABLE velmori_devices (id TEXT)");
  demo_exec(
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, recorded_at) VALUES ('d', 1, 1, 't');"
      "INSERT INTO demo_device_profiles VALUES ('d', 'D', 'then')");

  EXPECT_EQ(ok(factory_reset_application(*states.db, *states.demo_db)), OJson(nullptr));
  // These reads go through the store's own connections, the raw ones further down through new
  // connections to the files. Both views have to agree.
  EXPECT_EQ(ok(get_device_table_rows(*states.db)), OJson::array());
  EXPECT_EQ(ok(list_hidden_device_ids(*states.db)), OJson::array());
  EXPECT_EQ(ok(list_sample_devices(*states.db)), OJson::array());
  EXPECT_EQ(ok(demo_db::demo_get_device_table_rows(*states.demo_db)), OJson::array());
  EXPECT_EQ(ok(demo_db::demo_list_sample_devices(*states.demo_db)), OJson::array());
  EXPECT_EQ(live("SELECT COUNT(*) FROM velmori_device_profiles"), "0") << "no stored name remains";
  RawDb raw_live(live_file()), raw_demo(demo_file());
  EXPECT_EQ(dbtest::schema_objects(raw_live), (Rows{{"index", "idx_velmori_samples_dev_time_inc"},
                                                    {"index", "idx_velmori_samples_recorded"},
                                                    {"table", "velmori_device_list_hidden"},
                                                    {"table", "velmori_device_profiles"},
                                                    {"table", "velmori_device_samples"}}));
  EXPECT_EQ(raw_demo.one("SELECT COUNT(*) FROM demo_device_profiles"), "0");
  EXPECT_EQ(dbtest::schema_objects(raw_demo), (Rows{{"index", "idx_demo_samples_dev_time_inc"},
                                                    {"index", "idx_demo_samples_recorded"},
                                                    {"table", "demo_device_profiles"},
                                                    {"table", "demo_device_samples"}}));
  // The same connections go on working.
  append({sample("c", 1, "2024-05-01 10:00:00")});
  // A device without a stored name is listed under its id, so "c" appears twice.
  EXPECT_EQ(ok(list_sample_devices(*states.db)), (OJson::parse(R"([{"deviceId":"c","name":"c"}])")));
}

// The two resets do not share a transaction. The live one is committed before the demo lock is
// tried, so the error reports a half-done reset: 0 live samples, 1 demo sample.
TEST_F(Samples, FactoryResetWithThePoisonedDemoLockKeepsTheLiveReset) {
  append({sample("a", 1, "2024-05-01 10:00:00")});
  demo_exec(
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, recorded_at) VALUES ('d', 1, 1, 't')");
  states.demo_db->conn.mark_poisoned();
  EXPECT_EQ(err(factory_reset_application(*states.db, *states.demo_db)), kPoisoned);
  EXPECT_EQ(live("SELECT COUNT(*) FROM velmori_device_samples"), "0") << "the live reset stays done";
  RawDb raw(demo_file());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM demo_device_samples"), "1");
}

TEST_F(Samples, PoisonedLocksRefuseEveryStoreCommand) {
  // A holder that failed abnormally inside the critical section marks the lock.
  try {
    // The exception leaves the block while the guard is held, and the guard's destruction during
    // unwinding is what marks the lock. The demo lock is simply marked by hand.
    auto guard = states.db->conn.lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("failure inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(states.db->conn.poisoned());
  states.demo_db->conn.mark_poisoned();
  auto& db = *states.db;
  auto& demo = *states.demo_db;
  // Lambdas delay the calls until the loop runs, after both locks are poisoned. The id "a" is
  // valid, so the lock is the one thing left that can refuse the hide and unhide calls.
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> error;
  } cases[] = {
      {"append_device_samples",
       [&] { return failure(append_samples(samples_arg({sample("a", 1, "2024-05-01 10:00:00")}))); }},
      {"clear_all_devices", [&] { return failure(clear_all_devices(db)); }},
      {"factory_reset_application", [&] { return failure(factory_reset_application(db, demo)); }},
      {"demo_clear_all_devices", [&] { return failure(demo_db::demo_clear_all_devices(demo)); }},
      {"get_device_table_rows", [&] { return failure(get_device_table_rows(db)); }},
      {"list_hidden_device_ids", [&] { return failure(list_hidden_device_ids(db)); }},
      {"hide_device_from_list", [&] { return failure(hide_device_from_list(db, "a")); }},
      {"unhide_device_from_list", [&] { return failure(unhide_device_from_list(db, "a")); }},
      {"list_sample_devices", [&] { return failure(list_sample_devices(db)); }},
      {"demo_get_device_table_rows", [&] { return failure(demo_db::demo_get_device_table_rows(demo)); }},
      {"demo_list_sample_devices", [&] { return failure(demo_db::demo_list_sample_devices(demo)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error(), kPoisoned) << c.name;
  // The id is checked before the lock is taken.
  EXPECT_EQ(err(hide_device_from_list(db, " ")), "device id is empty");
}

}  // namespace
}  // namespace tallymere::db
