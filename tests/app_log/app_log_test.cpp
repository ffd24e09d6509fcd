/*
 * Tests the log writer, its on/off switch, clearing and the opener against real files and
 * processes. Each fixture test gets its own directories and LogState, but LOG_ENABLED is a global
 * that outlives a test, so SetUp turns it on again. Where the exact date matters the test replaces
 * the state's clock; elsewhere it works out today's file name from the real one. The opener is
 * chosen through an environment variable, which the tests set before the call.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app_log/app_log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace tallymere::app_log {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::TestApp;
namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Local noon and a moment before local midnight of 2024-05-01, as the TZ the tests run in.
platform::SystemTime local_time(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from zero, so 2024-05 is stored as 124 and 4.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies. The result has whole
  // seconds, so the milliseconds are added afterwards.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOG_ENABLED = true;
    app.data_dir = tmp.path() / "data";
    // This only names the log directory. Tests that expect it to stay absent depend on nothing
    // creating it here.
    state = std::make_unique<LogState>(tmp.path() / "state" / "logs");
  }
  TempDir tmp;
  TestApp app;
  std::unique_ptr<LogState> state;
};

TEST_F(AppLogTest, LineFormatAndDayChange) {
  platform::SystemTime now = local_time(2024, 5, 1, 23, 59, 59, 7);
  // The clock captures now by reference, so assigning to now below moves the time. The two writes
  // are 1.243 s apart but fall on different days, and 7 ms must be padded to 007.
  state->clock = [&] { return now; };
  write_log(*state, "INFO", "application started v0.1.3");
  now = local_time(2024, 5, 2, 0, 0, 0, 250);
  write_log(*state, "INFO", "BLE scan started");

  EXPECT_EQ(read_file(state->dir / "2024-05-01.log"), "[2024-05-01 23:59:59.007] [INFO] application started v0.1.3\n");
  EXPECT_EQ(read_file(state->dir / "2024-05-02.log"), "[2024-05-02 00:00:00.250] [INFO] BLE scan started\n");
  auto guard = state->current_file.lock();
  ASSERT_TRUE(guard);
  ASSERT_TRUE((**guard).file());
  EXPECT_EQ((**guard).file()->date, "2024-05-02");
}

TEST_F(AppLogTest, RealClockLine) {
  write_log(*state, "INFO", "BLE scan stop requested");
  std::string day = platform::format_local_now("%Y-%m-%d");
  std::string content = read_file(state->dir / (day + ".log"));
  EXPECT_TRUE(std::regex_match(
      content, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] BLE scan stop requested\n)")))
      << content;
}

// Only a lone 0, once surrounding white space including U+3000 is trimmed, switches logging off. A
// missing, empty or malformed file leaves it on.
TEST_F(AppLogTest, FlagFileDecidesTheSwitch) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool enabled;
  } cases[] = {
      {std::nullopt, true},
      {"0", false},
      {" \t0\n", false},
      {"\u3000"
       "0\r\n",
       false},
      {"00", true},
      {"false", true},
      {"", true},
      {"1", true},
      {"\xff"
       "0",
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(*app.data_dir);
    if (c.content) write_file(*app.data_dir / "log_enabled", *c.content);
    // Starting from the opposite value means a case passes only if load_log_enabled really sets
    // the switch.
    LOG_ENABLED = !c.enabled;
    load_log_enabled(app);
    EXPECT_EQ(get_log_enabled(), c.enabled) << (c.content ? *c.content : "<none>");
  }
  app.data_dir.reset();
  LOG_ENABLED = false;
  load_log_enabled(app);
  EXPECT_TRUE(get_log_enabled()) << "no data directory means logging on";
}

TEST_F(AppLogTest, LoggingOffTouchesNothing) {
  LOG_ENABLED = false;
  write_log(*state, "INFO", "application started v0.1.3");
  EXPECT_FALSE(fs::exists(state->dir));
}

TEST_F(AppLogTest, SwitchingWritesTheFlagAndOnlyTheOnLine) {
  ASSERT_TRUE(set_log_enabled(app, *state, false));
  EXPECT_EQ(read_file(*app.data_dir / "log_enabled"), "0");
  EXPECT_FALSE(get_log_enabled());
  EXPECT_FALSE(fs::exists(state->dir)) << "switching off writes no line";

  ASSERT_TRUE(set_log_enabled(app, *state, true));
  EXPECT_EQ(read_file(*app.data_dir / "log_enabled"), "1");
  std::string day = platform::format_local_now("%Y-%m-%d");
  std::string content = read_file(state->dir / (day + ".log"));
  EXPECT_TRUE(content.ends_with("] [INFO] logging enabled\n")) << content;
  // One newline in the whole file shows that switching off earlier left no line behind.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
}

TEST_F(AppLogTest, FlagWriteFailureStillChangesTheSwitch) {
  // A regular file in the place of a parent directory makes the write fail whatever the user's
  // permissions, even for root.
  write_file(tmp.path() / "blocker", "x");
  app.data_dir = tmp.path() / "blocker" / "data";  // parent is a file
  auto r = set_log_enabled(app, *state, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  EXPECT_FALSE(get_log_enabled());
}

TEST_F(AppLogTest, ClearDeletesExactlyTheLogExtension) {
  // A directory whose name matches must survive, as only files are deleted.
  fs::create_directories(state->dir / "x.log");
  // std::filesystem gives ".log" an empty extension, since a leading dot belongs to the stem, and
  // "a.log.1" has the extension ".1". The comparison is also case-sensitive, which keeps "a.LOG".
  for (const char* name : {"a.log", "2024-05-01.log", "a.LOG", "a.log.1", ".log", "notes.txt"})
    write_file(state->dir / name, "x");
  write_file(*app.data_dir / "log_enabled", "1");
  write_log(*state, "INFO", "application started v0.1.3");  // leaves today's file open

  auto n = clear_log_files(*state);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u) << "a.log, 2024-05-01.log and today's file";
  for (const char* kept : {"a.LOG", "a.log.1", ".log", "notes.txt", "x.log"})
    EXPECT_TRUE(fs::exists(state->dir / kept)) << kept;
  EXPECT_FALSE(fs::exists(state->dir / "a.log"));
  EXPECT_TRUE(fs::exists(*app.data_dir / "log_enabled"));

  // Clearing removed the file that was open. If the state kept the old handle, this line would go
  // to an unlinked file and the name would not reappear in the directory.
  write_log(*state, "INFO", "BLE scan started");
  std::string day = platform::format_local_now("%Y-%m-%d");
  EXPECT_TRUE(read_file(state->dir / (day + ".log")).ends_with("BLE scan started\n")) << "the day file is opened anew";
}

TEST_F(AppLogTest, ClearMissingDirectoryAndPoisonedLock) {
  auto n = clear_log_files(*state);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // The directory must exist here, so that the error can come only from the lock and is_empty has
  // something to read.
  fs::create_directories(state->dir);
  state->current_file.mark_poisoned();
  auto r = clear_log_files(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  write_log(*state, "INFO", "BLE scan started");  // writes nothing, reports nothing
  EXPECT_TRUE(fs::is_empty(state->dir));
}

TEST_F(AppLogTest, OpenLogDirCreatesItAndReportsTheOpener) {
  // The standard commands true and false serve as openers that exit with 0 and 1. The variable has
  // to be read on every call for the three steps to differ.
  setenv("TALLYMERE_OPENER", "true", 1);
  EXPECT_TRUE(open_log_dir(*state));
  EXPECT_TRUE(fs::is_directory(state->dir));

  setenv("TALLYMERE_OPENER", "false", 1);
  auto r = open_log_dir(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "false exited with status 1");

  setenv("TALLYMERE_OPENER", "/nonexistent/opener", 1);
  r = open_log_dir(*state);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("failed to run /nonexistent/opener"), std::string::npos) << r.error();
  unsetenv("TALLYMERE_OPENER");
}

TEST_F(AppLogTest, LogDirTextIsLossy) {
  // The byte FF never occurs in UTF-8, yet a Linux path may hold it. The literal is split because
  // the hex escape would otherwise take the d as another digit.
  LogState odd(
      fs::path(std::string("/tmp/bad\xff"
                           "dir")));
  EXPECT_EQ(get_log_dir(odd),
            "/tmp/bad\xEF\xBF\xBD"
            "dir");
}

}  // namespace
}  // namespace tallymere::app_log

#include "platform/opener.hpp"

namespace tallymere::platform {
namespace {

// The opener becomes "sleep 5" with a limit of 1 s. The bound of 4 s leaves room for a slow
// machine but stays below 5 s, so waiting for the child to end would fail the test.
TEST(Opener, AHangingOpenerIsReportedNotWaitedFor) {
  setenv("TALLYMERE_OPENER", "sleep", 1);
  auto start = std::chrono::steady_clock::now();
  auto r = open_with_system("5", std::chrono::seconds(1));
  auto waited = std::chrono::steady_clock::now() - start;
  unsetenv("TALLYMERE_OPENER");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sleep did not finish within 1 s");
  EXPECT_LT(waited, std::chrono::seconds(4));
}

}  // namespace
}  // namespace tallymere::platform
