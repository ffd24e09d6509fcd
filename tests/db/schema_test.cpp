// Opening both databases: files, schema, legacy migrations, the clamp and the in-memory fallback.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "db/device_lists.hpp"
#include "db/samples.hpp"
#include "db/schema.hpp"
#include "db_fixture.hpp"

namespace tallymere::db {
namespace {

using dbtest::RawDb;
using dbtest::Rows;
using dbtest::TempDir;
using ::testing::HasSubstr;

// The live and demo databases differ only in names and in what the live one adds.
struct Kind {
  // The label also becomes the suffix of the test name, and GoogleTest accepts only letters,
  // digits and underscores there.
  const char* label;
  const char* file;
  const char* samples;
  const char* profiles;
  const char* idx_recorded;
  const char* idx_dev_time;      // device, time and laps: the series reads it alone
  const char* old_idx_dev_time;  // device and time, what earlier versions create
  // True adds the hidden-device table to the expected schema and expects the clamp at start.
  bool live;
  // Opens in `dir`; true when the file is in use, false when the run fell back to memory.
  bool (*open)(const std::filesystem::path& dir);
  // Opens in `dir` and gives why the run fell back to memory, if it did.
  std::optional<MemoryFallback> (*fallback)(const std::filesystem::path& dir);
};

// Names are spelled out here instead of taken from the store's constants, so renaming a file,
// table or index there fails these tests. The lambdas capture nothing, which lets them convert to
// function pointers, and each drops its reference to the opened state on return, before a test
// looks at the file.
const Kind kLive{"live",
                 "tallymere.db",
                 "velmori_device_samples",
                 "velmori_device_profiles",
                 "idx_velmori_samples_recorded",
                 "idx_velmori_samples_dev_time_inc",
                 "idx_velmori_samples_dev_time",
                 true,
                 [](const std::filesystem::path& d) { return !open_live_db_in(d)->in_memory; },
                 [](const std::filesystem::path& d) { return open_live_db_in(d)->fallback; }};
const Kind kDemo{"demo",
                 "demo-tallymere.db",
                 "demo_device_samples",
                 "demo_device_profiles",
                 "idx_demo_samples_recorded",
                 "idx_demo_samples_dev_time_inc",
                 "idx_demo_samples_dev_time",
                 false,
                 [](const std::filesystem::path& d) { return !open_demo_db_in(d)->in_memory; },
                 [](const std::filesystem::path& d) { return open_demo_db_in(d)->fallback; }};

// GoogleTest finds this by argument-dependent lookup. Without it a failing test would print the
// raw bytes of the struct in place of "live" or "demo".
void PrintTo(const Kind& k, std::ostream* os) { *os << k.label; }

// Writes the old table layouts by hand, independent of the current schema code. The optional name
// column sits between device_id and incremental, so a migration that copied values by position
// would shift them; it has to name its columns. device_decl lets one test drop the NOT NULL on the
// device id.
std::string legacy_samples_sql(const std::string& table, bool with_name, bool with_rssi,
                               const char* device_decl = "TEXT NOT NULL") {
  return "CREATE TABLE " + table + " (sample_id INTEGER PRIMARY KEY AUTOINCREMENT, device_id " + device_decl +
         (with_name ? ", name TEXT" : "") +
         ", incremental INTEGER NOT NULL, today_count INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0, "
         "speed REAL NOT NULL DEFAULT 0" +
         (with_rssi ? ", rssi INTEGER" : "") + ", recorded_at TEXT NOT NULL)";
}

std::string profiles_sql(const std::string& table) {
  return "CREATE TABLE " + table + " (device_id TEXT PRIMARY KEY, name TEXT NOT NULL, updated_at TEXT NOT NULL)";
}

const Rows kSampleColumns = {
    // cid, name, type, notnull, dflt_value, pk
    {"0", "sample_id", "INTEGER", "0", "NULL", "1"},   {"1", "device_id", "TEXT", "1", "NULL", "0"},
    {"2", "incremental", "INTEGER", "1", "NULL", "0"}, {"3", "today_count", "INTEGER", "1", "NULL", "0"},
    {"4", "synced", "INTEGER", "1", "0", "0"},         {"5", "speed", "REAL", "1", "0", "0"},
    {"6", "recorded_at", "TEXT", "1", "NULL", "0"},
};

// Sorted by type and then name to match the order of schema_objects. SQLite's own sqlite_sequence
// table, which AUTOINCREMENT creates, is not part of the expectation.
Rows expected_objects(const Kind& k) {
  Rows r{{"index", k.idx_dev_time}, {"index", k.idx_recorded}, {"table", k.profiles}, {"table", k.samples}};
  if (k.live) r.push_back({"table", "velmori_device_list_hidden"});
  std::sort(r.begin(), r.end());
  return r;
}

// Nothing here creates the data directory: either the opener under test does so, or build() does.
class Schema : public ::testing::TestWithParam<Kind> {
 protected:
  std::filesystem::path dir() const { return tmp.path() / "data"; }
  std::filesystem::path file() const { return dir() / GetParam().file; }
  // A file built by SQL before the application opens it.
  void build(const std::string& sql) {
    // SQLite creates a missing file but not a missing directory. The raw connection ends with the
    // function, so it holds no lock when the application opens the file.
    std::filesystem::create_directories(dir());
    RawDb raw(file());
    raw.exec(sql);
  }
  TempDir tmp;
};

INSTANTIATE_TEST_SUITE_P(BothDatabases, Schema, ::testing::Values(kLive, kDemo),
                         [](const auto& test) { return std::string(test.param.label); });

TEST_P(Schema, FirstStartCreatesDirectoryFileAndSchema) {
  const Kind& k = GetParam();
  // Two levels are missing, so creating just the last directory would not be enough.
  auto nested = tmp.path() / "a" / "b";
  ASSERT_TRUE(k.open(nested));
  RawDb raw(nested / k.file);
  EXPECT_EQ(dbtest::schema_objects(raw), expected_objects(k));
  EXPECT_EQ(raw.query(std::string("PRAGMA table_info(") + k.samples + ")"), kSampleColumns);
  EXPECT_EQ(raw.query(std::string("PRAGMA table_info(") + k.profiles + ")"),
            (Rows{{"0", "device_id", "TEXT", "0", "NULL", "1"},
                  {"1", "name", "TEXT", "1", "NULL", "0"},
                  {"2", "updated_at", "TEXT", "1", "NULL", "0"}}));
  // Write-ahead logging is recorded in the file itself, so this new connection would report "wal"
  // if the application had switched to it.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "delete") << "SQLite's defaults are kept";
}

// The first open creates the schema, raw SQL then stores values the store itself would have
// clamped, and the second open either repairs them or, for the demo database, leaves them.
TEST_P(Schema, LaterStartKeepsRowsAndClampsOnlyTheLiveDatabase) {
  const Kind& k = GetParam();
  ASSERT_TRUE(k.open(dir()));
  {
    RawDb raw(file());
    // Rows a, b and c each have one negative value, in a different column, and d has none. A clamp
    // that touched a whole row instead of the faulty column would change a's 7 or 2.5 and be
    // noticed.
    raw.exec(std::string("INSERT INTO ") + k.samples +
             " (device_id, incremental, today_count, synced, speed, recorded_at) VALUES "
             "('a', -5, 7, 1, 2.5, 't1'), ('b', 3, -1, 0, 1.0, 't2'), ('c', 4, 9, 1, -2.5, 't3'), "
             "('d', 6, 8, 1, 0.5, 't4')");
    raw.exec(std::string("INSERT INTO ") + k.profiles + " VALUES ('a', 'Alpha', 'then')");
  }
  ASSERT_TRUE(k.open(dir()));
  RawDb raw(file());
  Rows clamped{{"1", "a", "0", "7", "2.5"},
               {"2", "b", "3", "0", "1.0"},
               {"3", "c", "4", "9", "0.0"},
               {"4", "d", "6", "8", "0.5"}};
  Rows as_stored{{"1", "a", "-5", "7", "2.5"},
                 {"2", "b", "3", "-1", "1.0"},
                 {"3", "c", "4", "9", "-2.5"},
                 {"4", "d", "6", "8", "0.5"}};
  EXPECT_EQ(raw.query(std::string("SELECT sample_id, device_id, incremental, today_count, speed FROM ") + k.samples +
                      " ORDER BY sample_id"),
            k.live ? clamped : as_stored);
  EXPECT_EQ(raw.query(std::string("SELECT * FROM ") + k.profiles), (Rows{{"a", "Alpha", "then"}}));
  EXPECT_EQ(dbtest::schema_objects(raw), expected_objects(k));
}

// A file of an earlier version gets the index on device, time and laps in place of the one on
// device and time; a later start writes nothing; an earlier version that opens the file again
// still works and creates its own index beside ours, which the next start drops again.
TEST_P(Schema, EarlierFileGetsTheSeriesIndex) {
  const Kind& k = GetParam();
  std::string S = k.samples, P = k.profiles;
  // IF NOT EXISTS matters because the same text runs twice: once to build the old file, and again
  // after the upgrade, when the index on recorded_at already exists and just the old device and
  // time index is added.
  const std::string earlier_indexes = std::string("CREATE INDEX IF NOT EXISTS ") + k.idx_recorded + " ON " + S +
                                      "(recorded_at); CREATE INDEX IF NOT EXISTS " + k.old_idx_dev_time + " ON " + S +
                                      "(device_id, recorded_at)";
  // The tables already have the current layout and only the indexes are old, so this start has an
  // index to replace but no table to rebuild.
  build(
      create_samples_table_sql(S, true) + ";" + create_profiles_table_sql(P) + ";" +
      (k.live ? "CREATE TABLE velmori_device_list_hidden (device_id TEXT PRIMARY KEY, hidden_at TEXT NOT NULL);" : "") +
      earlier_indexes + "; INSERT INTO " + P + " VALUES ('a', 'Alpha', 'then'); INSERT INTO " + S +
      " (device_id, incremental, today_count, synced, speed, recorded_at) VALUES "
      "('a', 3, 3, 1, 0.5, '2024-05-01 10:00:00'), ('b', 4, 4, 0, 1.0, '2024-05-02 10:00:00')");
  const std::string all_rows = "SELECT * FROM " + S + " ORDER BY sample_id";
  const Rows rows = RawDb(file()).query(all_rows);
  ASSERT_EQ(rows.size(), 2u);

  ASSERT_TRUE(k.open(dir()));
  {
    RawDb raw(file());
    EXPECT_EQ(dbtest::schema_objects(raw), expected_objects(k));
    // The column order is checked, not just the set: the index serves a search by device and then
    // time, with the count read from the index itself.
    EXPECT_EQ(raw.query(std::string("SELECT name FROM pragma_index_info('") + k.idx_dev_time + "') ORDER BY seqno"),
              (Rows{{"device_id"}, {"recorded_at"}, {"incremental"}}));
    EXPECT_EQ(raw.query(all_rows), rows);
  }
  auto bytes = [&] { return testing::read_file(file()); };
  // Comparing the whole file is stricter than comparing rows. In rollback-journal mode SQLite
  // raises a change counter in the file header with every write transaction, so even a write that
  // changes no row would show.
  const std::string upgraded = bytes();
  ASSERT_TRUE(k.open(dir()));
  EXPECT_EQ(bytes(), upgraded) << "a later start writes nothing";

  {
    // Plays the earlier version: it runs its own index statements on the upgraded file and reads
    // the rows back.
    RawDb earlier(file());
    earlier.exec(earlier_indexes);
    EXPECT_EQ(earlier.query("SELECT device_id, incremental FROM " + S + " ORDER BY device_id, recorded_at"),
              (Rows{{"a", "3"}, {"b", "4"}}));
  }
  // This start finds both indexes side by side and must drop the old one without touching the
  // rows.
  ASSERT_TRUE(k.open(dir()));
  RawDb raw(file());
  EXPECT_EQ(dbtest::schema_objects(raw), expected_objects(k));
  EXPECT_EQ(raw.query(all_rows), rows);
}

TEST_P(Schema, LegacyNameColumnMovesIntoProfiles) {
  const Kind& k = GetParam();
  std::string S = k.samples, P = k.profiles;
  // The ids 5, 9, 12 and 20 have gaps, so a rebuild that numbered the rows anew would be noticed.
  // Device a has two names, b has none, and c already has a profile that differs from its legacy
  // name.
  build(legacy_samples_sql(S, true, true) + ";" + profiles_sql(P) + ";" +
        (k.live ? "CREATE TABLE velmori_devices (id TEXT);" : "") + "INSERT INTO " + P +
        " VALUES ('c', 'C before', 'earlier');" + "INSERT INTO " + S +
        " (sample_id, device_id, name, incremental, today_count, synced, speed, rssi, recorded_at)"
        " VALUES (5, 'a', 'a1', 1, 1, 1, 0.5, -60, '2024-05-01 10:00:00'),"
        " (9, 'b', NULL, 2, 2, 0, 0.0, -61, '2024-05-01 10:01:00'),"
        " (12, 'a', 'a2', 3, 4, 1, 1.5, NULL, '2024-05-01 10:02:00'),"
        " (20, 'c', 'c new', 4, 4, 1, 2.0, -70, '2024-05-01 10:03:00')");
  ASSERT_TRUE(k.open(dir()));
  RawDb raw(file());
  EXPECT_EQ(raw.query("PRAGMA table_info(" + S + ")"), kSampleColumns) << "no name, no rssi";
  EXPECT_EQ(raw.query("SELECT sample_id, device_id, incremental, today_count, synced, speed, recorded_at FROM " + S +
                      " ORDER BY sample_id"),
            (Rows{{"5", "a", "1", "1", "1", "0.5", "2024-05-01 10:00:00"},
                  {"9", "b", "2", "2", "0", "0.0", "2024-05-01 10:01:00"},
                  {"12", "a", "3", "4", "1", "1.5", "2024-05-01 10:02:00"},
                  {"20", "c", "4", "4", "1", "2.0", "2024-05-01 10:03:00"}}));
  // The largest legacy name; a device with only NULL names gets no profile; a profile stays.
  EXPECT_EQ(raw.query("SELECT device_id, name FROM " + P + " ORDER BY device_id"),
            (Rows{{"a", "a2"}, {"c", "C before"}}));
  // The old time stamp proves that c's profile was left alone, not written again with the same
  // name.
  EXPECT_EQ(raw.one("SELECT updated_at FROM " + P + " WHERE device_id = 'c'"), "earlier");
  // The moved name gets the time of the migration, which the test cannot know, so only its form is
  // checked.
  EXPECT_THAT(raw.one("SELECT updated_at FROM " + P + " WHERE device_id = 'a'"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(dbtest::schema_objects(raw), expected_objects(k)) << "indexes back, legacy table gone";
  // Ids keep growing after the largest kept one.
  raw.exec("INSERT INTO " + S + " (device_id, incremental, today_count, recorded_at) VALUES ('z', 0, 0, 't')");
  // The rebuilt table has to take over the id counter as well: the largest kept id is 20, so the
  // new row gets 21.
  EXPECT_EQ(raw.one("SELECT MAX(sample_id) FROM " + S), "21");
}

// Without a name column there is nothing to move into profiles, yet the rssi column alone must
// still cause the rebuild. Sample id 3 and the existing profile have to come through unchanged.
TEST_P(Schema, LegacyRssiColumnAloneIsDropped) {
  const Kind& k = GetParam();
  std::string S = k.samples, P = k.profiles;
  build(legacy_samples_sql(S, false, true) + ";" + profiles_sql(P) + ";" + "INSERT INTO " + P +
        " VALUES ('a', 'Alpha', 'earlier');" + "INSERT INTO " + S +
        " (sample_id, device_id, incremental, today_count, rssi, recorded_at) VALUES (3, 'a', 1, 1, -50, 't')");
  ASSERT_TRUE(k.open(dir()));
  RawDb raw(file());
  EXPECT_EQ(raw.query("PRAGMA table_info(" + S + ")"), kSampleColumns);
  EXPECT_EQ(raw.query("SELECT sample_id, device_id FROM " + S), (Rows{{"3", "a"}}));
  EXPECT_EQ(raw.query("SELECT * FROM " + P), (Rows{{"a", "Alpha", "earlier"}}));
  EXPECT_EQ(dbtest::schema_objects(raw), expected_objects(k));
}

// What an older run that rebuilt the table statement by statement leaves when it stops.
TEST_P(Schema, InterruptedRebuildIsRecovered) {
  const Kind& k = GetParam();
  std::string S = k.samples, P = k.profiles, N = S + "_new";
  // The two states need opposite treatment. While the old table exists it holds the full data, and
  // the partial copy in the _new table must be thrown away. Once the old table is gone, the _new
  // table is the sole copy and must be kept under the proper name. Dropping _new in both states
  // would lose the samples in the second.
  struct Case {
    const char* stopped;
    std::string sql;
  } cases[] = {
      {"after copying part of the rows",
       legacy_samples_sql(S, true, false) + ";" + profiles_sql(P) + ";" + legacy_samples_sql(N, false, false) + ";" +
           "INSERT INTO " + S +
           " (sample_id, device_id, name, incremental, today_count, recorded_at) VALUES "
           "(1, 'a', 'A', 1, 1, 't1'), (2, 'b', 'B', 2, 2, 't2');" +
           "INSERT INTO " + N +
           " (sample_id, device_id, incremental, today_count, recorded_at) VALUES "
           "(1, 'a', 1, 1, 't1')"},
      {"after dropping the old table", profiles_sql(P) + ";" + legacy_samples_sql(N, false, false) + ";" +
                                           "INSERT INTO " + P + " VALUES ('a', 'A', 'then'), ('b', 'B', 'then');" +
                                           "INSERT INTO " + N +
                                           " (sample_id, device_id, incremental, today_count, recorded_at) VALUES "
                                           "(1, 'a', 1, 1, 't1'), (2, 'b', 2, 2, 't2')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopped);
    // Both cases use the same path, so the file of the previous case has to go before the next is
    // built.
    std::filesystem::remove_all(dir());
    build(c.sql);
    ASSERT_TRUE(k.open(dir()));
    RawDb raw(file());
    // Both cases end with the same two rows. In the first, row 1 existed in both tables and must
    // appear once, and row 2 had not been copied yet.
    EXPECT_EQ(raw.query("SELECT sample_id, device_id, incremental FROM " + S + " ORDER BY sample_id"),
              (Rows{{"1", "a", "1"}, {"2", "b", "2"}}));
    // In the first case these names come out of the legacy name column during the start; in the
    // second they were already in the profiles table.
    EXPECT_EQ(raw.query("SELECT device_id, name FROM " + P + " ORDER BY device_id"), (Rows{{"a", "A"}, {"b", "B"}}));
    EXPECT_EQ(raw.query("PRAGMA table_info(" + S + ")"), kSampleColumns);
    EXPECT_EQ(dbtest::schema_objects(raw), expected_objects(k)) << "no leftover table, indexes present";
  }
}

TEST_P(Schema, FailedMigrationLeavesTheFileAsItWas) {
  const Kind& k = GetParam();
  std::string S = k.samples, P = k.profiles;
  // An old schema without NOT NULL let a row without device in: the rebuilt table refuses it.
  build(legacy_samples_sql(S, true, true, "TEXT") + ";" + profiles_sql(P) + ";" + "INSERT INTO " + S +
        " (sample_id, device_id, name, incremental, today_count, recorded_at) VALUES "
        "(1, 'a', 'A', 1, 1, 't1'), (2, NULL, 'X', 2, 2, 't2')");
  // The inner scope closes this connection before the application opens the file. SELECT * takes
  // in the name and rssi columns, so the later comparison covers the old layout as well as the
  // values.
  Rows before;
  {
    RawDb raw(file());
    before = raw.query("SELECT * FROM " + S + " ORDER BY sample_id");
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(k.open(dir())) << "the run falls back to memory";
  std::string diagnostic = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(diagnostic, HasSubstr(file().string()));
  EXPECT_THAT(diagnostic, HasSubstr("NOT NULL constraint failed"));
  // One newline means one message: the failure is reported on a single line.
  EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1);

  RawDb raw(file());
  EXPECT_EQ(raw.query("SELECT * FROM " + S + " ORDER BY sample_id"), before) << "legacy columns and rows kept";
  // The name 'A' is valid and could have been moved before the copy failed on row 2. An empty
  // table shows that moving names and copying rows share one transaction.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM " + P), "0") << "the moved names went back with the rollback";
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + S + "_new'"), "0");
}

TEST_P(Schema, FileThatIsNotADatabaseStaysUntouched) {
  const Kind& k = GetParam();
  std::filesystem::create_directories(dir());
  // Content without SQLite's file header. It is refused when the file is first read, since opening
  // a connection alone does not look at the content.
  std::string junk(8192, 'x');
  { std::ofstream(file(), std::ios::binary) << junk; }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(k.open(dir()));
  std::string diagnostic = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(diagnostic, HasSubstr(file().string()));
  EXPECT_THAT(diagnostic, HasSubstr("file is not a database"));
  if (k.live) {
    // The store works in memory meanwhile.
    ::testing::internal::CaptureStderr();
    // The in-memory database lives as long as its connection, so state has to stay alive across
    // the append and the read below.
    auto state = open_live_db_in(dir());
    ::testing::internal::GetCapturedStderr();
    DeviceSampleRow row{"a", 1, 2, true, 1.5, "2024-05-01 10:00:00"};
    ASSERT_TRUE(append_device_samples(*state, std::span(&row, 1)));
    auto rows = get_device_table_rows(*state);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
  }
  std::ifstream in(file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  // A count of 1 means that just the junk file is there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1) << "no journal or other file";
}

// The names in `dir` with each file's bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  // Keyed by bare file name, so comparing two maps finds added and removed files as well as
  // changed bytes.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename()] = tallymere::testing::read_file(e.path());
  return out;
}

// A file whose user_version is above what this build knows must be refused before any schema step
// runs. The version 1 case shows that the limit is exact: the very next version already counts as
// newer.
TEST_P(Schema, AFileOfANewerVersionIsNeverWritten) {
  const Kind& k = GetParam();
  struct Case {
    const char* label;
    const char* journal_mode;
    int user_version;
    bool left_wal;  // the newer version stopped with transactions in its write-ahead log
  } cases[] = {{"rollback journal", "delete", 999, false},
               {"write-ahead log", "wal", 999, false},
               {"write-ahead log not checkpointed", "wal", 999, true},
               {"just above", "delete", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    // A newer schema: other tables, and a leftover rebuild table that this build would recover.
    sqlite3* raw = nullptr;
    // The plain C handle is used because the close-time setting below has to be made on it.
    ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
    // With automatic checkpoints off, the commits stay in the log instead of being moved into the
    // database file. The _new table is bait: a start that ran its recovery step before the version
    // check would change the file.
    dbtest::exec(raw, std::string("PRAGMA journal_mode = ") + c.journal_mode + "; PRAGMA wal_autocheckpoint = 0;" +
                          "CREATE TABLE future (x); CREATE TABLE " + k.samples + "_new (y); " +
                          "INSERT INTO future VALUES (1); PRAGMA user_version = " + std::to_string(c.user_version));
    // Normally the last connection to close copies the log into the database file and deletes it.
    // This switch prevents that, so the version number 999 is still in the log, and the opener
    // finds it only by reading through the log.
    if (c.left_wal) sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(raw);
    const auto before = files_in(dir());
    // Three files are the database, its -wal log and its -shm index. In the other cases the close
    // leaves the database file alone, even in write-ahead mode. The check makes sure the intended
    // state was really built.
    ASSERT_EQ(before.size(), c.left_wal ? 3u : 1u);

    ::testing::internal::CaptureStderr();
    std::optional<MemoryFallback> fallback = k.fallback(dir());
    std::string diagnostic = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fallback) << "the run falls back to memory";
    // The fallback carries the version and the path as data, so a caller need not take them out of
    // the message text.
    EXPECT_EQ(fallback->newer_version, c.user_version);
    EXPECT_EQ(fallback->file, file().string());
    EXPECT_THAT(diagnostic, HasSubstr(file().string() +
                                      " cannot be used (made by a newer version of the application: "
                                      "user_version " +
                                      std::to_string(c.user_version)));

    // For the left-over log the -shm entry is overwritten with its earlier content, which takes
    // that file out of the comparison, whether it was changed or removed.
    auto after = files_in(dir());
    // The shared-memory index is rebuilt by every reader; the file and its log are what count.
    if (c.left_wal) after[std::string(k.file) + "-shm"] = before.at(std::string(k.file) + "-shm");
    // Compared as a plain bool, because EXPECT_EQ would print the binary content of the files on a
    // mismatch.
    EXPECT_TRUE(after == before) << "a file was changed, added or removed";
  }
}

TEST_P(Schema, UnusableDirectoryFallsBackToMemory) {
  const Kind& k = GetParam();
  { std::ofstream(tmp.path() / "plain-file") << "x"; }
  ::testing::internal::CaptureStderr();
  // The parent of "sub" is a regular file, so creating the directory fails whatever the user's
  // rights are, even for root.
  EXPECT_FALSE(k.open(tmp.path() / "plain-file" / "sub")) << "the directory cannot be created";
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("plain-file"));
  ::testing::internal::CaptureStderr();
  // nullopt stands for a data directory that could not be determined. It gets a message of its
  // own, distinct from that of a directory that cannot be created.
  bool used_file = k.live ? !open_live_db_in(std::nullopt)->in_memory : !open_demo_db_in(std::nullopt)->in_memory;
  EXPECT_FALSE(used_file) << "no data directory at all";
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("cannot be resolved"));
}

TEST(SchemaHelpers, InMemoryFallbackHasTheSameSchema) {
  auto live = open_live_db_in_memory();
  auto demo = open_demo_db_in_memory();
  for (auto* c : {&live, &demo}) {
    // The filter leaves out SQLite's internal objects: the sqlite_sequence table and the automatic
    // indexes behind the TEXT primary keys.
    auto st = c->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    ASSERT_TRUE(st && st->step().value_or(false));
    // Live has three tables and two indexes, which makes 5; demo lacks the hidden-device table,
    // which makes 4. If reading the number failed, the 0 would match neither.
    EXPECT_EQ(st->i64(0).value_or(0), c == &live ? 5 : 4);
  }
}

// SQLite itself treats column names without regard to case, but this helper does not: "Name" is
// not "name". Longer and shorter names must not match either, as "names" and "nam" show.
TEST(SchemaHelpers, ColumnExistsMatchesTheExactSpelling) {
  auto c = sqlite::Connection::open_in_memory();
  ASSERT_TRUE(c && c->exec("CREATE TABLE t1 (Name TEXT); CREATE TABLE t2 (names TEXT); CREATE TABLE t3 (x, name)"));
  // Table t3 has the wanted column in second place, so the search must go past the first column.
  struct Case {
    const char* table;
    const char* column;
    bool exists;
  } cases[] = {{"t1", "name", false}, {"t2", "name", false}, {"t3", "name", true},
               {"t3", "NAME", false}, {"t3", "x", true},     {"t3", "nam", false}};
  for (const auto& cs : cases) {
    auto r = column_exists(*c, cs.table, cs.column);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, cs.exists) << cs.table << "." << cs.column;
  }
}

}  // namespace
}  // namespace tallymere::db
