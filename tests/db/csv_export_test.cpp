// CSV export, live and demo, with a scripted save dialog: the file's exact bytes, the filters and
// device lists, the dialog, the lock and the failures.
#include <gmock/gmock.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "db/csv_export.hpp"
#include "db/device_lists.hpp"
#include "db/export_args.hpp"
#include "db/profiles.hpp"
#include "db/samples.hpp"
#include "db_fixture.hpp"
#include "demo_db/demo_views.hpp"
#include "support/small_tmpfs.hpp"

namespace tallymere::db {
namespace {

using dbtest::RawDb;
using dbtest::sample;

// The three bytes are the UTF-8 form of U+FEFF. They come ahead of the header, so every comparison
// of whole files has to include them.
constexpr const char* kBom = "\xEF\xBB\xBF";
// The header carries no line ending. Each data row brings its own CR LF in front, so a file ends
// right after its last field with no final line break.
constexpr const char* kHeader = "时间,设备名称,设备ID,增量圈数,当天圈数,速度";
constexpr const char* kLiveNoRows =
    "导出范围内暂无明细记录。请先在采集开始后等待至少一个采样周期写入数据库（与左侧间隔一致）；所选日期必须与库中记录的日期匹配。";
constexpr const char* kDemoNoRows = "演示库在所选导出范围内暂无记录。请先点击「载入演示数据库」并完成生成后再导出。";

// Binary mode keeps CR LF as it was written. A file that cannot be opened reads as an empty
// string, the same as an empty file.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum Which { kLive, kDemo };

// The file as the lines after the header, or the failure text prefixed with "error: ".
class CsvExport : public dbtest::StoreTest {
 protected:
  // The databases are opened first, then the dialog gets a path to answer with. Tests point it
  // elsewhere for write failures or reset it to play a cancelled dialog.
  void SetUp() override {
    StoreTest::SetUp();
    app.save_answer = tmp.path() / "out.csv";
  }
  // The export of `args` (read by the store's reader) as the page gets its reply.
  StoreResult<OJson> export_as(Which which, const Json& args) {
    // Arguments are read before either database is touched, so a reader fault comes back even when
    // the connection lock is poisoned. The refused-arguments test depends on this order.
    auto a = read_export_devices_args(args);
    if (!a) return std::unexpected(a.error());
    if (which == kLive) return path_or_null(export_devices_save_as(*states.db, app, *a));
    return path_or_null(demo_db::demo_export_devices_save_as(*states.demo_db, app, *a));
  }
  // Exports and returns the file's bytes; the reply must be the chosen path.
  std::string exported(Which which, Json args) {
    // Removing the old file first means the bytes read back can only come from this export. It
    // also means a test about overwriting must call export_as itself, and that save_answer must
    // hold a path here.
    std::filesystem::remove(*app.save_answer);
    auto r = export_as(which, args);
    if (!r) return "error: " + r.error();
    EXPECT_EQ(*r, OJson(app.save_answer->string()));
    return file_bytes(*app.save_answer);
  }
  // The data lines of an export, without byte-order mark and header.
  std::vector<std::string> lines(Which which, Json args) {
    std::string bytes = exported(which, std::move(args));
    // A failure becomes a single element, so a mismatch against expected lines prints the error
    // text.
    if (bytes.starts_with("error: ")) return {bytes};
    std::string prefix = std::string(kBom) + kHeader;
    EXPECT_TRUE(bytes.starts_with(prefix)) << bytes;
    std::vector<std::string> out;
    std::size_t at = prefix.size();
    // At the top of each round `at` stands on the CR LF before a line. For "\r\nA\r\nB" it goes
    // from 0 to 2, takes "A" up to 3, moves to 5 and takes "B" to the end. A trailing CR LF would
    // add an empty last line and so fail the caller's comparison. A bare LF inside a quoted field
    // does not split the line.
    while (at < bytes.size()) {
      EXPECT_EQ(bytes.compare(at, 2, "\r\n"), 0) << "CR LF between lines";
      at += 2;
      std::size_t next = bytes.find("\r\n", at);
      out.push_back(bytes.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next == std::string::npos ? bytes.size() : next;
    }
    return out;
  }
};

Json all_filter() { return Json{{"kind", "all"}}; }

TEST_F(CsvExport, DetailFileBytes) {
  // Rows go in out of order and come out by time, then by device id, so dev-a precedes dev-b at
  // 10:00:00. The speeds exercise rounding to two places: 7.0 / 60 is 0.1166 and gives 0.12, while
  // 0.125 is an exact tie and also gives 0.12.
  append({sample("dev-b", 7, "2024-05-01 10:00:00", 107, 7.0 / 60),
          sample("dev-a", 90, "2024-05-01 10:00:00", 190, 1.5), sample("dev-a", 12, "2024-05-01 09:59:00", 100, 12),
          sample("dev-c", 1, "2024-05-02 00:00:00", 1, 0.125)});
  // One name holds a quote and a comma, the other a line feed. Each of these forces quotes around
  // the field, and an inner quote is doubled. dev-c gets no profile, so its id stands in the name
  // column.
  ASSERT_TRUE(persist_device_display_name(*states.db, "dev-a", "a\"b,c"));
  ASSERT_TRUE(persist_device_display_name(*states.db, "dev-b", "Wheel\nB"));
  const std::string expected = std::string(kBom) + kHeader +
                               "\r\n2024-05-01 09:59:00,\"a\"\"b,c\",dev-a,12,100,12.00"
                               "\r\n2024-05-01 10:00:00,\"a\"\"b,c\",dev-a,90,190,1.50"
                               "\r\n2024-05-01 10:00:00,\"Wheel\nB\",dev-b,7,107,0.12"
                               "\r\n2024-05-02 00:00:00,dev-c,dev-c,1,1,0.12";
  EXPECT_EQ(exported(kLive, Json{{"filter", all_filter()}, {"mergeByHour", false}}), expected);
}

TEST_F(CsvExport, OneRowIsExactlyMarkHeaderAndRow) {
  append({sample("d", 3, "2024-05-01 10:00:00", 3, 0.05)});
  // mergeByHour is left out here, which must mean the detail export.
  EXPECT_EQ(exported(kLive, Json{{"filter", all_filter()}}),
            std::string(kBom) + kHeader + "\r\n2024-05-01 10:00:00,d,d,3,3,0.05");
}

TEST_F(CsvExport, MergedByHourFileBytes) {
  // In hour 10, device d sums 40 + 50 = 90 laps, and its speed is 90 / 60 = 1.50, not the stored
  // speed of 0. Its day count is the larger value, 140, although the later sample says 130.
  // 10:59:59 still belongs to hour 10, while 11:00:00 opens the next one.
  append({sample("d", 40, "2024-05-01 10:05:00", 140), sample("e", 7, "2024-05-01 10:59:59", 7),
          sample("d", 50, "2024-05-01 10:35:00", 130), sample("d", 5, "2024-05-01 11:00:00", 145)});
  ASSERT_TRUE(persist_device_display_name(*states.db, "e", "Wheel, E"));
  const std::string expected = std::string(kBom) + kHeader +
                               "\r\n2024-05-01 10:00:00,d,d,90,140,1.50"
                               "\r\n2024-05-01 10:00:00,\"Wheel, E\",e,7,7,0.12"
                               "\r\n2024-05-01 11:00:00,d,d,5,145,0.08";
  EXPECT_EQ(exported(kLive, Json{{"filter", all_filter()}, {"mergeByHour", true}}), expected);
}

TEST_F(CsvExport, FiltersAndDeviceLists) {
  // The incremental values number the samples in time order, so a result such as "2 3 4" shows
  // both which rows were chosen and that they are sorted. Value 5 is inserted below, between 4 and
  // 6.
  append({sample("a", 1, "2024-04-30 23:59:59"), sample("a", 2, "2024-05-01 00:00:00"),
          sample("b", 3, "2024-05-01 12:00:00"), sample("a", 4, "2024-05-01 23:59:59"),
          sample("a", 6, "2024-05-02 00:00:00"), sample("c", 7, "2024-05-03 08:00:00")});
  // A time past the day's last second, as an older version could store it.
  live_exec(
      "INSERT INTO velmori_device_samples (device_id, incremental, today_count, recorded_at) "
      "VALUES ('b', 5, 0, '2024-05-01 23:59:59.5')");
  ASSERT_EQ(ok(hide_device_from_list(*states.db, "c")), OJson(nullptr));
  // In the merged case the two samples of device a lie in hours 00 and 23, so they stay separate
  // rows and give "2 4".
  struct Case {
    Json args;
    std::string incrementals;  // the incremental column of the lines, or the failure
  } cases[] = {
      {{{"filter", all_filter()}}, "1 2 3 4 5 6 7"},  // hidden devices are exported
      {{{"filter", all_filter()}, {"deviceIds", nullptr}}, "1 2 3 4 5 6 7"},
      {{{"filter", all_filter()}, {"deviceIds", Json::array()}}, "1 2 3 4 5 6 7"},
      {{{"filter", {{"kind", "single"}, {"date", "2024-05-01"}}}}, "2 3 4"},  // 23:59:59.5 is past the bound
      {{{"filter", {{"kind", "range"}, {"from", "2024-05-01"}, {"to", "2024-05-03"}}}}, "2 3 4 5 6 7"},
      {{{"filter", {{"kind", "range"}, {"from", "2024-04-30"}, {"to", "2024-05-01"}}}, {"deviceIds", {"b"}}}, "3"},
      {{{"filter", all_filter()}, {"deviceIds", {"c", "a"}}}, "1 2 4 6 7"},
      {{{"filter", all_filter()}, {"deviceIds", {"a", "a"}}}, "1 2 4 6"},       // duplicates add nothing
      {{{"filter", {{"kind", "single"}, {"date", "2024-5-1"}}}}, kLiveNoRows},  // compared as text
      {{{"filter", {{"kind", "range"}, {"from", "2024-05-03"}, {"to", "2024-05-01"}}}}, kLiveNoRows},
      {{{"filter", all_filter()}, {"deviceIds", {"nobody"}}}, kLiveNoRows},
      {{{"filter", {{"kind", "single"}, {"date", "2024-05-01"}}}, {"deviceIds", {"a"}}, {"mergeByHour", true}}, "2 4"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const std::string& line : lines(kLive, c.args)) {
      if (line.starts_with("error: ")) {
        // Seven is the length of "error: "; what remains is compared with the store's own message.
        got = line.substr(7);
        break;
      }
      // time,name,id,incremental,...
      std::size_t f = 0;
      // Each step moves just past the next comma, so three steps reach the fourth field:
      // "2024-05-01 12:00:00,b,b,3,0,0.00" yields "3". This plain search works because no name in
      // this test contains a comma.
      for (int i = 0; i < 3; ++i) f = line.find(',', f) + 1;
      if (!got.empty()) got += ' ';
      got += line.substr(f, line.find(',', f) - f);
    }
    EXPECT_EQ(got, c.incrementals) << c.args.dump();
  }
}

TEST_F(CsvExport, LiveClampsStoredValuesAndDemoKeepsThem) {
  // Written past the sample insert, which would clamp them.
  const char* rows =
      "(device_id, incremental, today_count, synced, speed, recorded_at) VALUES "
      "('d', -3, -4, 1, -1.5, '2024-05-01 10:00:00'), ('d', 2, 5, 1, 9e999, '2024-05-01 10:01:00')";
  // Both sample tables have these columns, so one text serves both. SQLite reads 9e999 as
  // infinity.
  live_exec(std::string("INSERT INTO velmori_device_samples ") + rows);
  demo_exec(std::string("INSERT INTO demo_device_samples ") + rows);
  // Negative counts and speeds become 0, and an infinite speed also becomes 0.00.
  EXPECT_THAT(lines(kLive, Json{{"filter", all_filter()}}),
              ::testing::ElementsAre("2024-05-01 10:00:00,d,d,0,0,0.00", "2024-05-01 10:01:00,d,d,2,5,0.00"));
  EXPECT_THAT(lines(kDemo, Json{{"filter", all_filter()}}),
              ::testing::ElementsAre("2024-05-01 10:00:00,d,d,-3,-4,-1.50", "2024-05-01 10:01:00,d,d,2,5,inf"));
  // Merged: the sum keeps its sign in the demo.
  EXPECT_THAT(lines(kDemo, Json{{"filter", all_filter()}, {"mergeByHour", true}}),
              ::testing::ElementsAre("2024-05-01 10:00:00,d,d,-1,5,-0.02"));
}

TEST_F(CsvExport, TextFieldsThatReadAsFormulasStayText) {
  // The apostrophe is added before CSV quoting, so it lands inside the quotes: =SUM(1,2) becomes
  // "'=SUM(1,2)". Only the first character decides, so "Wheel=1" and " =1" pass unchanged. A
  // leading carriage return also forces quotes, a leading tab does not.
  struct Case {
    const char* name;
    const char* field;
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"@SUM(1+1)", "'@SUM(1+1)"},
      {"+41", "'+41"},
      {"-2", "'-2"},
      {"\tWheel", "'\tWheel"},
      {"\rWheel", "\"'\rWheel\""},
      {"=SUM(1,2)", "\"'=SUM(1,2)\""},
      {"=\"x\"", "\"'=\"\"x\"\"\""},
      {"Wheel=1", "Wheel=1"},
      {" =1", " =1"},
      {"'=1", "'=1"},
  };
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Starting at 10 keeps every id at two digits, so d10 to d20 sort as text in the order of the
    // cases. With d2 and d10 the expected order would break.
    std::string id = "d" + std::to_string(10 + i);
    append({sample(id, 1, "2024-05-01 10:00:00", 1)});
    ASSERT_TRUE(persist_device_display_name(*states.db, id, cases[i].name));
    expected.push_back(std::string("2024-05-01 10:00:00,") + cases[i].field + "," + id + ",1,1,0.00");
  }
  // An id is a text field too; without a profile it is the name as well.
  append({sample("-d", 1, "2024-05-01 10:00:00", 1)});
  // All samples share one time, so the id decides the order, and "-" sorts before "d".
  expected.insert(expected.begin(), "2024-05-01 10:00:00,'-d,'-d,1,1,0.00");
  EXPECT_EQ(lines(kLive, Json{{"filter", all_filter()}}), expected);
  // Merged by hour the same fields are written the same way; numbers are never guarded (the demo
  // keeps its negative values as they are, see above).
  for (auto& line : expected) line.replace(line.size() - 4, 4, "0.02");  // 1 lap / 60
  EXPECT_EQ(lines(kLive, Json{{"filter", all_filter()}, {"mergeByHour", true}}), expected);
}

TEST_F(CsvExport, DemoExportReadsTheDemoTables) {
  // The stored speed of 30.0 differs from 30 / 60 = 0.50, so the expected 30.00 shows that a
  // detail row takes the speed from the table.
  demo_exec(
      "INSERT INTO demo_device_profiles VALUES ('demo-device-01', '演示设备 #01', 't');"
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) VALUES "
      "('demo-device-01', 30, 300, 1, 30.0, '2024-05-01 01:02:03')");
  // This row is in the live database and must not appear in the demo export.
  append({sample("live", 1, "2024-05-01 01:02:03")});
  EXPECT_THAT(lines(kDemo, Json{{"filter", all_filter()}, {"deviceIds", nullptr}}),
              ::testing::ElementsAre("2024-05-01 01:02:03,演示设备 #01,demo-device-01,30,300,30.00"));
  ASSERT_EQ(app.save_requests.size(), 1u);
  EXPECT_EQ(app.save_requests[0].title, "导出演示库采集数据（明细）");
  EXPECT_EQ(app.save_requests[0].filter_name, "CSV");
  EXPECT_EQ(app.save_requests[0].extensions, std::vector<std::string>{"csv"});
  EXPECT_EQ(app.save_requests[0].default_name, "ble-tallymere-demo-export.csv");
}

TEST_F(CsvExport, NoRowsFailsBeforeAnyDialog) {
  EXPECT_EQ(err(export_as(kLive, {{"filter", all_filter()}})), kLiveNoRows);
  EXPECT_EQ(err(export_as(kDemo, {{"filter", all_filter()}, {"mergeByHour", true}})), kDemoNoRows);
  EXPECT_TRUE(app.save_requests.empty());
}

TEST_F(CsvExport, TheLockIsFreeWhileTheDialogIsOpenAndTheTextIsFixedBefore) {
  append({sample("d", 1, "2024-05-01 10:00:00")});
  bool lock_was_free = false;
  app.during_dialog = [&] {
    // Another thread, as the device link's name services are: it must get the lock at once.
    auto got = std::make_shared<std::promise<bool>>();
    auto future = got->get_future();
    std::thread([db = states.db, got] {
      auto guard = db->conn.lock();
      got->set_value(guard.has_value());
    }).detach();
    // The wait is bounded, and get() runs only once the result is ready; otherwise it would block
    // without limit.
    lock_was_free = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
    // Samples added while the dialog is open are not in the file.
    if (lock_was_free) {
      // The late sample has the earliest time, so it would be the first line if the rows were read
      // after the dialog.
      DeviceSampleRow late{"late", 5, 5, true, 1.0, "2024-05-01 09:00:00"};
      EXPECT_TRUE(append_device_samples(*states.db, std::span(&late, 1)));
    }
  };
  EXPECT_THAT(lines(kLive, Json{{"filter", all_filter()}}), ::testing::ElementsAre("2024-05-01 10:00:00,d,d,1,0,0.00"));
  // The flag starts false, so this also fails when the callback never ran.
  EXPECT_TRUE(lock_was_free);
  ASSERT_EQ(app.save_requests.size(), 1u);
  EXPECT_EQ(app.save_requests[0].title, "导出采集数据（明细）");
  EXPECT_EQ(app.save_requests[0].filter_name, "CSV");
  EXPECT_EQ(app.save_requests[0].extensions, std::vector<std::string>{"csv"});
  EXPECT_EQ(app.save_requests[0].default_name, "ble-tallymere-export.csv");
}

TEST_F(CsvExport, CancelRepliesNullAndWritesNothing) {
  // Each database needs a row, or the export would fail before it reached the dialog.
  append({sample("d", 1, "2024-05-01 10:00:00")});
  demo_exec(
      "INSERT INTO demo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) VALUES "
      "('x', 1, 1, 1, 1.0, '2024-05-01 10:00:00')");
  // The path is copied before the reset, to check later that nothing was created there.
  const auto chosen = *app.save_answer;
  app.save_answer.reset();
  EXPECT_EQ(ok(export_as(kLive, {{"filter", all_filter()}})), OJson(nullptr));
  EXPECT_EQ(ok(export_as(kDemo, {{"filter", all_filter()}})), OJson(nullptr));
  EXPECT_EQ(app.save_requests.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(chosen));
  EXPECT_EQ(ok(list_sample_devices(*states.db)).size(), 1u) << "the database is usable at once";
}

TEST_F(CsvExport, RefusedArgumentsAndPoisonedLock) {
  // With the lock already poisoned, the missing field must still be the error reported. Only valid
  // arguments get as far as the lock.
  states.db->conn.mark_poisoned();
  EXPECT_EQ(err(export_as(kLive, {{"mergeByHour", true}})), "missing field `filter`");
  EXPECT_EQ(err(export_as(kLive, {{"filter", all_filter()}})), "poisoned lock: another task failed inside");
  states.demo_db->conn.mark_poisoned();
  EXPECT_EQ(err(export_as(kDemo, {{"filter", "all"}})),
            "invalid type: string \"all\", expected internally tagged enum ExportFilter");
  EXPECT_EQ(err(export_as(kDemo, {{"filter", all_filter()}})), "poisoned lock: another task failed inside");
  EXPECT_TRUE(app.save_requests.empty());
}

TEST_F(CsvExport, MoreIdsThanStatementParametersIsTheDatabaseText) {
  append({sample("d", 1, "2024-05-01 10:00:00")});
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &probe), SQLITE_OK);
  // A limit of -1 asks for the current value without changing it. The number depends on how SQLite
  // was built, so it is read at run time.
  const int limit = sqlite3_limit(probe, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  sqlite3_close(probe);
  Json ids = Json::array();
  // The inclusive bound makes limit + 1 ids, one more than a statement can bind.
  for (int i = 0; i <= limit; ++i) ids.push_back("id" + std::to_string(i));
  EXPECT_EQ(err(export_as(kLive, {{"filter", all_filter()}, {"deviceIds", ids}})), "too many SQL variables");
  EXPECT_EQ(ok(list_sample_devices(*states.db)).size(), 1u);
}

// GTK sets the process locale from the environment; a locale with a decimal comma must not
// change a byte of the file.
TEST_F(CsvExport, NumbersDoNotFollowTheProcessLocale) {
  // The seven-digit count would expose digit grouping, and 1.5 a decimal comma.
  append({sample("d", 90, "2024-05-01 10:00:00", 1234567, 1.5)});
  const Json args{{"filter", all_filter()}};
  const std::string in_c = exported(kLive, args);
  const auto locales = tmp.path() / "locales";
  std::filesystem::create_directories(locales);
  std::string cmd = "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot build a de_DE locale here";
  // glibc looks for locales in LOCPATH, so it must be set before setlocale is called.
  setenv("LOCPATH", locales.c_str(), 1);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "de_DE.UTF-8 not usable";
  }
  char buf[32];
  // This is the control: it must print a comma, or equal files would prove nothing.
  std::snprintf(buf, sizeof buf, "%.2f", 1.5);
  const std::string printf_text = buf;
  const std::string in_de = exported(kLive, args);
  // The locale and the environment are put back before the checks, so later tests in this process
  // run as before.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(printf_text, "1,50") << "the locale is in force";
  EXPECT_EQ(in_de, in_c);
  EXPECT_TRUE(in_c.ends_with(",1234567,1.50"));
}

TEST_F(CsvExport, FileIsCreatedOrTruncatedAndWriteErrorsAreTheSystemText) {
  append({sample("d", 1, "2024-05-01 10:00:00")});
  const Json args{{"filter", all_filter()}};
  {
    // The old content is longer than the export, so leftover bytes would show. The inner scope
    // closes the stream before the export begins.
    std::ofstream old(*app.save_answer, std::ios::binary);
    old << std::string(10000, 'x');
  }
  // export_as is used directly because exported() would delete the old file first.
  ASSERT_TRUE(export_as(kLive, args));
  EXPECT_EQ(file_bytes(*app.save_answer), std::string(kBom) + kHeader + "\r\n2024-05-01 10:00:00,d,d,1,0,0.00");

  app.save_answer = tmp.path() / "missing" / "out.csv";
  EXPECT_EQ(err(export_as(kLive, args)), "No such file or directory (os error 2)");
  app.save_answer = tmp.path();
  EXPECT_EQ(err(export_as(kLive, args)), "Is a directory (os error 21)");
  // The lock was let go on the failure paths too.
  EXPECT_EQ(ok(list_sample_devices(*states.db)).size(), 1u);
}

TEST_F(CsvExport, AFullDiskLeavesTheOldFileWholeAndNoTemporaryFile) {
  testing::SmallTmpfs disk(64 * 1024);
  // Without the small file system the disk cannot be filled, so the test is skipped.
  if (disk.reason_unavailable()) GTEST_SKIP() << *disk.reason_unavailable();
  // About 100 KiB of CSV, more than the disk has left beside the old file.
  Json rows = Json::array();
  for (int i = 0; i < 2500; ++i) rows.push_back(sample("device-" + std::to_string(i % 40), i, "2024-05-01 10:00:00"));
  ASSERT_EQ(ok(append_samples(rows)), OJson(nullptr));
  const std::string old(20000, 'o');
  app.save_answer = disk.path() / "export.csv";
  { std::ofstream(*app.save_answer, std::ios::binary) << old; }

  EXPECT_EQ(err(export_as(kLive, Json{{"filter", all_filter()}})), "No space left on device (os error 28)");
  // Comparing inside EXPECT_TRUE keeps a failure from printing 20000 bytes.
  EXPECT_TRUE(file_bytes(*app.save_answer) == old) << "the old file is whole";
  std::vector<std::string> names;
  // Listing the whole directory also catches a partial file left under another name.
  for (const auto& e : std::filesystem::directory_iterator(disk.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"export.csv"});

  // Once there is room, the same export replaces the file.
  app.save_answer = tmp.path() / "roomy.csv";
  { std::ofstream(*app.save_answer, std::ios::binary) << old; }
  // Samples with the same device and time are not folded together: all 2500 rows come out as
  // separate lines.
  EXPECT_EQ(lines(kLive, Json{{"filter", all_filter()}}).size(), 2500u);
}

}  // namespace
}  // namespace tallymere::db
