// The factory reset of files that hold a leftover rebuild table (a copy of the samples that an
// interrupted older migration left beside the samples table): nothing comes back after it.
#include "db/chart_series.hpp"
#include "db/device_lists.hpp"
#include "db/samples.hpp"
#include "db_fixture.hpp"
#include "demo_db/demo_db.hpp"
#include "demo_db/demo_views.hpp"

namespace tallymere::dbtest {
namespace {

// Puts a leftover rebuild table with its own rows beside the samples table in both the live and
// the demo file, resets, and checks that nothing is left to read. The lists and charts are first
// read through the open stores, then the files are inspected through separate connections. Both
// checks matter: the reads show what a user would see, and the schema query shows whether the
// leftover table itself is gone.
class FactoryReset : public StoreTest {};

TEST_F(FactoryReset, ALeftoverRebuildTableDoesNotBringSamplesBack) {
  append({sample("live-a", 3, "2024-05-01 10:00:00")});
  // The leftover rows use device ids that no current sample has, so a row that came back would be
  // recognised by its id.
  live_exec(
      "CREATE TABLE velmori_device_samples_new (sample_id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, "
      "incremental INTEGER NOT NULL, today_count INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0, "
      "speed REAL NOT NULL DEFAULT 0, recorded_at TEXT NOT NULL);"
      "INSERT INTO velmori_device_samples_new (device_id, incremental, today_count, recorded_at) "
      "VALUES ('old-1', 5, 5, '2024-04-01 08:00:00'), ('old-2', 6, 6, '2024-04-01 09:00:00')");
  demo_exec(
      "CREATE TABLE demo_device_samples_new (sample_id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, "
      "incremental INTEGER NOT NULL, today_count INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0, "
      "speed REAL NOT NULL DEFAULT 0, recorded_at TEXT NOT NULL);"
      "INSERT INTO demo_device_samples_new (device_id, incremental, today_count, recorded_at) "
      "VALUES ('demo-old', 7, 7, '2024-04-01 08:00:00')");

  // One call takes both stores and clears them together; success is a JSON null.
  EXPECT_EQ(ok(db::factory_reset_application(*states.db, *states.demo_db)), OJson(nullptr));
  EXPECT_EQ(ok(db::get_device_table_rows(*states.db)), OJson::array());
  EXPECT_EQ(ok(db::list_hidden_device_ids(*states.db)), OJson::array());
  EXPECT_EQ(ok(db::list_sample_devices(*states.db)), OJson::array());
  EXPECT_EQ(ok(db::get_live_chart_series(*states.db, std::nullopt)), OJson::array());
  EXPECT_EQ(ok(demo_db::demo_get_device_table_rows(*states.demo_db)), OJson::array());
  EXPECT_EQ(ok(demo_db::demo_list_sample_devices(*states.demo_db)), OJson::array());
  EXPECT_EQ(ok(demo_db::demo_get_chart_series(*states.demo_db, std::nullopt)), OJson::array());
  RawDb live(live_file()), demo(demo_file());
  // Empty lists alone would not prove this, because a surviving table could still hold rows that
  // the reads do not look at.
  EXPECT_EQ(live.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'velmori_device_samples_new'"), "0");
  EXPECT_EQ(demo.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'demo_device_samples_new'"), "0");
  EXPECT_EQ(live.one("SELECT COUNT(*) FROM velmori_device_samples"), "0");
  EXPECT_EQ(demo.one("SELECT COUNT(*) FROM demo_device_samples"), "0");
}

}  // namespace
}  // namespace tallymere::dbtest
