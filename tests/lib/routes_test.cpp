// The application's route table as the page reaches it: exact names, extra keys, and the
// dispatcher's invalid-arguments text around every owner's refusal, with nothing changed.
#include "lib/routes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "app_config.hpp"
#include "app_log/app_log.hpp"
#include "command/dispatcher.hpp"
#include "lib/app.hpp"
#include "support/fake_opener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace tallymere {
namespace {

using testing::FakeOpener;
using testing::TempDir;
using namespace std::string_literals;

// Sends commands by name through a Dispatcher built on the application's route table and checks
// the value, the error text or the refusal to dispatch. DispatcherTest prepares the states with
// setup_app over temporary directories; its call builds a new Dispatcher each time, but the data
// lives in the shared states, so a later read sees an earlier append. Replies suits commands that
// answer before dispatch returns, while call and the promises wait for answers from other threads.
// Chart bytes take a second step: the reply holds only a path, and the block itself is taken from
// states.reply_bytes.
const std::string kMall = "https://"s + config::kMallDetailHost + "/";
using testing::TestApp;

// The callback keeps a pointer to this object, so a Replies has to outlive the dispatch it is
// given to. got has no lock and is read as soon as dispatch returns.
struct Replies {
  std::vector<CommandResult> got;
  ReplyFn fn() {
    return [this](CommandResult r) { got.push_back(std::move(r)); };
  }
};

// Every state registered by setup, as the page finds them.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories are set before setup_app is given the app.
    app.data_dir = tmp.path() / "data";
    app.log_dir = tmp.path() / "logs";
    app_log::LOG_ENABLED = true;
    states.running = std::make_shared<ScanRunningFlag>(false);
    states.registry = std::make_shared<ble::DeviceRegistry>();
    setup_app(app, states);
    // The switch is global to the process. Set again here, it is on at the start of each test,
    // whatever setup_app or an earlier test left.
    app_log::LOG_ENABLED = true;
  }
  // The reply of a command, inline or a task.
  CommandResult call(const std::string& name, Json args) {
    Dispatcher d(app, route_table(states));
    // Shared with the callback, so that a reply that comes after the wait has given up still finds
    // the promise alive.
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto reply = done->get_future();
    EXPECT_TRUE(d.dispatch(name, std::move(args), [done](CommandResult r) { done->set_value(std::move(r)); })) << name;
    // An unknown name ends here too: dispatch returns false, nobody calls back, and the wait runs
    // its full ten seconds.
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("no reply"));
    return reply.get();
  }
  // Declared first and so destroyed last, once the states and the app that were given paths inside
  // it are gone.
  TempDir tmp;
  TestApp app;
  AppStates states;
};

TEST_F(DispatcherTest, NamesMustMatchExactly) {
  Dispatcher d(app, route_table(states));
  // Wrong case, a space at either end, nothing at all and a mere beginning of a real name:
  // together they rule out case folding, trimming and prefix matching.
  for (std::string name : {"Get_log_dir", "get_log_dir ", " get_log_dir", "", "get_log", "GET_LOG_ENABLED"}) {
    Replies r;
    EXPECT_FALSE(d.dispatch(name, Json::object(), r.fn())) << name;
    EXPECT_TRUE(r.got.empty()) << "nothing is sent for an unknown name";
  }
  // The name goes into the text untouched, so its trailing space gives two spaces before "not
  // found".
  EXPECT_EQ(command_not_found_text("get_log_dir "), "Command get_log_dir  not found");
  EXPECT_EQ(command_not_found_text(""), "Command  not found");
}

TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
  Dispatcher d(app, route_table(states));
  Replies r;
  // `enabled` belongs to set_log_enabled, which would refuse a string; get_log_dir does not read
  // the key, so its type does not matter either.
  ASSERT_TRUE(d.dispatch("get_log_dir", Json{{"unused", 1}, {"enabled", "x"}}, r.fn()));
  ASSERT_EQ(r.got.size(), 1u);
  ASSERT_TRUE(r.got[0].has_value());
  EXPECT_EQ(*r.got[0], OJson((tmp.path() / "logs").string()));
}

TEST_F(DispatcherTest, ArgumentFaultsChangeNothing) {
  Dispatcher d(app, route_table(states));
  // A missing key and a null are told apart: the first is a missing required key, the second a
  // wrong type. Nothing is converted, so "false" and 0 are refused, and `Enabled` counts as
  // missing because keys are matched by case.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(),
       "invalid args `enabled` for command `set_log_enabled`: command set_log_enabled missing required key enabled"},
      {Json{{"enabled", nullptr}},
       "invalid args `enabled` for command `set_log_enabled`: invalid type: unit value, expected a boolean"},
      {Json{{"enabled", "false"}},
       "invalid args `enabled` for command `set_log_enabled`: invalid type: string \"false\", expected a boolean"},
      {Json{{"enabled", 0}},
       "invalid args `enabled` for command `set_log_enabled`: invalid type: integer `0`, expected a boolean"},
      {Json{{"Enabled", false}},
       "invalid args `enabled` for command `set_log_enabled`: command set_log_enabled missing required key enabled"},
  };
  for (const auto& c : cases) {
    // On before each case, because "false", 0 or false would turn it off if one of them got
    // through.
    app_log::LOG_ENABLED = true;
    Replies r;
    ASSERT_TRUE(d.dispatch("set_log_enabled", c.args, r.fn()));
    ASSERT_EQ(r.got.size(), 1u);
    ASSERT_FALSE(r.got[0].has_value()) << c.args.dump();
    EXPECT_EQ(r.got[0].error(), c.error);
    EXPECT_TRUE(app_log::LOG_ENABLED) << "a refused call leaves the switch alone";
    EXPECT_FALSE(std::filesystem::exists(*app.data_dir / "log_enabled"));
  }
}

// An owner's refusal of an argument comes inside the dispatcher's text for its key, and the
// command changes nothing: no sample, no hidden device, no dialog, no exchange.
TEST_F(DispatcherTest, RefusedArgumentsOfEveryOwner) {
  const std::string text = "invalid type: integer `42`, expected a string";
  // A fault deep inside an argument still names the outer key: a sample without `incremental` is
  // reported under `samples`, and only the end of the text names the field. For `afterId` the
  // wording depends on the value: -1 is an integer out of range and so an invalid value, while 1.5
  // and "3" are invalid types.
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"append_device_samples", Json::object(),
       "invalid args `samples` for command `append_device_samples`: command append_device_samples missing required key "
       "samples"},
      {"append_device_samples", Json{{"samples", nullptr}},
       "invalid args `samples` for command `append_device_samples`: invalid type: unit value, expected a sequence"},
      {"append_device_samples", Json{{"samples", {{{"deviceId", "a"}}}}},
       "invalid args `samples` for command `append_device_samples`: missing field `incremental`"},
      {"hide_device_from_list", Json{{"deviceId", 42}},
       "invalid args `deviceId` for command `hide_device_from_list`: " + text},
      {"hide_device_from_list", Json::object(),
       "invalid args `deviceId` for command `hide_device_from_list`: command hide_device_from_list missing required key "
       "deviceId"},
      {"get_live_chart_series", Json{{"deviceIds", 5}},
       "invalid args `deviceIds` for command `get_live_chart_series`: invalid type: integer `5`, expected a sequence"},
      {"get_live_chart_columns", Json{{"afterId", -1}},
       "invalid args `afterId` for command `get_live_chart_columns`: invalid value: integer `-1`, expected a "
       "non-negative i64"},
      {"demo_get_chart_columns", Json{{"afterId", 1.5}},
       "invalid args `afterId` for command `demo_get_chart_columns`: invalid type: floating point `1.5`, expected a "
       "non-negative i64"},
      {"get_live_chart_columns", Json{{"deviceIds", {"a"}}, {"afterId", "3"}},
       "invalid args `afterId` for command `get_live_chart_columns`: invalid type: string \"3\", expected a "
       "non-negative i64"},
      {"demo_get_chart_columns", Json{{"deviceIds", 5}, {"afterId", 1}},
       "invalid args `deviceIds` for command `demo_get_chart_columns`: invalid type: integer `5`, expected a sequence"},
      {"export_devices_save_as", Json::object(),
       "invalid args `args` for command `export_devices_save_as`: command export_devices_save_as missing required key "
       "args"},
      {"export_devices_save_as", Json{{"args", {{"mergeByHour", true}}}},
       "invalid args `args` for command `export_devices_save_as`: missing field `filter`"},
      {"demo_export_devices_save_as", Json{{"args", {{"filter", "all"}}}},
       "invalid args `args` for command `demo_export_devices_save_as`: invalid type: string \"all\", expected "
       "internally tagged enum ExportFilter"},
      {"save_chart_png_save_as", Json{{"args", {{"defaultFileName", "a.png"}}}},
       "invalid args `args` for command `save_chart_png_save_as`: missing field `pngBase64`"},
      {"save_chart_png_save_as", Json{{"args", {{"pngBase64", nullptr}, {"defaultFileName", "a.png"}}}},
       "invalid args `args` for command `save_chart_png_save_as`: invalid type: unit value, expected a string"},
      {"ble_set_device_name", Json{{"deviceId", "aa:00:00:00:00:0a"}},
       "invalid args `name` for command `ble_set_device_name`: command ble_set_device_name missing required key name"},
      {"ble_flash_device_led", Json::object(),
       "invalid args `deviceId` for command `ble_flash_device_led`: command ble_flash_device_led missing required key "
       "deviceId"},
      {"ble_sync_device_time", Json{{"deviceId", 42}},
       "invalid args `deviceId` for command `ble_sync_device_time`: " + text},
      {"ble_is_device_connected", Json{{"deviceId", nullptr}},
       "invalid args `deviceId` for command `ble_is_device_connected`: invalid type: unit value, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  // The cases above share one set of states, so these two reads at the end show what any of them
  // would have left behind.
  auto rows = call("get_device_table_rows", Json::object());
  auto hidden = call("list_hidden_device_ids", Json::object());
  ASSERT_TRUE(rows && hidden);
  EXPECT_EQ(*rows, OJson::array());
  EXPECT_EQ(*hidden, OJson::array());
  EXPECT_TRUE(app.save_requests.empty());
}

// Reads of every stored sample run off the UI thread; what writes, opens a save dialog or reads
// only a few rows stays inline, in the order the page sent it.
TEST_F(DispatcherTest, ReadsOfEveryStoredSampleRunAsTasks) {
  Dispatcher d(app, route_table(states));
  struct Case {
    const char* command;
    RunMode mode;
  } cases[] = {
      {"get_live_chart_series", RunMode::Task},      {"demo_get_chart_series", RunMode::Task},
      {"get_live_chart_columns", RunMode::Task},     {"demo_get_chart_columns", RunMode::Task},
      {"get_live_chart_bytes", RunMode::Task},       {"demo_get_chart_bytes", RunMode::Task},
      {"get_device_table_rows", RunMode::Task},      {"list_sample_devices", RunMode::Task},
      {"append_device_samples", RunMode::Inline},    {"clear_all_devices", RunMode::Inline},
      {"list_hidden_device_ids", RunMode::Inline},   {"demo_get_device_table_rows", RunMode::Inline},
      {"demo_list_sample_devices", RunMode::Inline}, {"demo_ensure_dataset", RunMode::Inline},
      {"export_devices_save_as", RunMode::Inline},   {"demo_export_devices_save_as", RunMode::Inline},
      {"save_chart_png_save_as", RunMode::Inline},
  };
  for (const auto& c : cases) {
    // find only looks the route up, so the modes are checked without running a command.
    const Route* route = d.find(c.command);
    ASSERT_NE(route, nullptr) << c.command;
    EXPECT_EQ(route->mode, c.mode) << c.command;
  }
  // A task replies from its own thread, with what the inline append before it stored.
  Json row{{"deviceId", "a"}, {"incremental", 2}, {"todayCount", 2},
           {"synced", true},  {"speed", 1.0},     {"recordedAt", "2024-05-01 10:00:00"}};
  // call returns only after the append has replied, so the row is stored before the task below
  // starts to read.
  ASSERT_TRUE(call("append_device_samples", Json{{"samples", {row}}}));
  std::promise<std::pair<CommandResult, std::thread::id>> done;
  ASSERT_TRUE(d.dispatch("get_live_chart_columns", Json{{"afterId", 0}}, [&](CommandResult r) {
    // The id is taken inside the callback, the one place where it is the replying thread's; after
    // f.get() it would be the test's own.
    done.set_value({std::move(r), std::this_thread::get_id()});
  }));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [columns, thread] = f.get();
  ASSERT_TRUE(columns) << columns.error();
  EXPECT_NE(thread, std::this_thread::get_id());
  // Compared as text, so the order of the keys counts too. The stored 10:00:00 comes out as
  // 1714557600000, which is that time of day in UTC.
  EXPECT_EQ(columns->dump(),
            R"({"lastId":1,"firstDateKey":"2024-05-01","series":[)"
            R"({"deviceId":"a","name":"a","capturedAtMs":[1714557600000],"dayIndex":[0],"laps":[2]}]})");
}

// A full load's bytes hold the columns reply's numbers, in the order of the head's series; the
// page fetches them once.
TEST_F(DispatcherTest, ChartBytesCarryTheColumnsOnce) {
  Json rows = Json::array();
  // The two devices are interleaved and the times cross midnight, so the series differ in length,
  // three points for a and two for b, and a point put under the wrong series or day shows.
  const std::pair<const char*, const char*> samples[] = {
      {"b", "2024-05-01 10:00:00"}, {"a", "2024-05-01 10:01:00"}, {"b", "2024-05-02 23:59:00"},
      {"a", "2024-05-03 00:00:00"}, {"a", "2024-05-03 00:01:00"},
  };
  // Raised inside the braces below, which are evaluated left to right: `incremental` raises n
  // before `todayCount` reads it. The rows hold 7 and 1, 14 and 2, up to 35 and 5, so no two
  // points can be mistaken for each other.
  int n = 0;
  for (auto [id, at] : samples)
    rows.push_back({{"deviceId", id},
                    {"incremental", 7 * ++n},
                    {"todayCount", n},
                    {"synced", true},
                    {"speed", 1.0},
                    {"recordedAt", at}});
  ASSERT_TRUE(call("append_device_samples", Json{{"samples", rows}}));
  // Nothing is appended between the two reads, so both describe the same rows and their `lastId`
  // must agree.
  auto columns = call("get_live_chart_columns", Json::object());
  auto head = call("get_live_chart_bytes", Json::object());
  ASSERT_TRUE(columns) << columns.error();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["lastId"], (*columns)["lastId"]);
  EXPECT_EQ((*head)["firstDateKey"], (*columns)["firstDateKey"]);
  ASSERT_EQ((*head)["points"], 5);

  const std::string path = (*head)["bytesPath"].get<std::string>();
  EXPECT_TRUE(path.starts_with("/.reply-bytes/")) << path;
  auto bytes = states.reply_bytes->take(path);
  ASSERT_TRUE(bytes);
  // A point takes 20 bytes: 8 for the time, 8 for the laps and 4 for the day index. They lie in
  // three blocks, not point by point: with five points the times fill bytes 0 to 39, the laps 40
  // to 79 and the day indexes 80 to 99.
  ASSERT_EQ(bytes->size(), 5u * 20u);
  EXPECT_FALSE(states.reply_bytes->take(path)) << "a second fetch";

  // zero is passed for its type alone. The bytes are copied out with memcpy because a string's
  // data need not be aligned for a double, and they are read in the machine's own byte order.
  auto number = [&](std::size_t offset, auto zero) {
    decltype(zero) v;
    std::memcpy(&v, bytes->data() + offset, sizeof v);
    return v;
  };
  // Counts on across the series without a reset, as each block holds the series end to end. After
  // a first series of three points, the second starts at byte 24 for times, 64 for laps and 92 for
  // day indexes.
  std::size_t at = 0;
  ASSERT_EQ((*head)["series"].size(), (*columns)["series"].size());
  for (std::size_t i = 0; i < (*columns)["series"].size(); ++i) {
    const auto& want = (*columns)["series"][i];
    const auto& got = (*head)["series"][i];
    EXPECT_EQ(got["deviceId"], want["deviceId"]);
    EXPECT_EQ(got["name"], want["name"]);
    // Asserted, not just expected: a wrong count would shift the offsets of the points that
    // follow.
    ASSERT_EQ(got["points"], want["laps"].size());
    for (std::size_t k = 0; k < want["laps"].size(); ++k, ++at) {
      EXPECT_EQ(number(at * 8, 0.0), want["capturedAtMs"][k].get<double>()) << i << "/" << k;
      EXPECT_EQ(number(5 * 8 + at * 8, 0.0), want["laps"][k].get<double>()) << i << "/" << k;
      EXPECT_EQ(number(5 * 16 + at * 4, std::int32_t{0}), want["dayIndex"][k].get<std::int32_t>()) << i << "/" << k;
    }
  }

  // An empty store: a head without points and an empty block.
  ASSERT_TRUE(call("clear_all_devices", Json::object()));
  auto empty = call("get_live_chart_bytes", Json{{"deviceIds", {"a"}}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["points"], 0);
  EXPECT_EQ((*empty)["series"], OJson::array());
  // An empty block is still stored under a path, so the take gives an empty string and not
  // nullopt, and the page can fetch it like any other.
  auto none = states.reply_bytes->take((*empty)["bytesPath"].get<std::string>());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The shop link is opened from off the UI thread: the inline command replies later.
TEST_F(FakeOpener, ShopLinkRepliesFromOffTheUiThread) {
  TestApp app;
  // Left as constructed, without setup_app: this command works with no state set up.
  AppStates states;
  Dispatcher d(app, route_table(states));
  auto call = [&](Json args) {
    std::promise<std::pair<CommandResult, std::thread::id>> done;
    EXPECT_TRUE(d.dispatch("open_shop_product_in_browser", std::move(args), [&](CommandResult r) {
      done.set_value({std::move(r), std::this_thread::get_id()});
    }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  };
  auto [opened, thread] = call(Json{{"url", kMall + "item.htm?id=9"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, OJson(nullptr));
  EXPECT_NE(thread, std::this_thread::get_id());
  // The address reaches the opener unchanged, query included.
  EXPECT_EQ(calls(), "1\n" + kMall + "item.htm?id=9\n");

  // Null is accepted for `url`, whereas a required text such as `deviceId` refuses it as a unit
  // value.
  EXPECT_TRUE(call(Json{{"url", nullptr}}).first);
  // This refusal is the command's own and comes bare; the wrong type below is caught earlier and
  // comes inside the dispatcher's text.
  EXPECT_EQ(call(Json{{"url", "https://evil.example/"}}).first.error(), "unsupported shop url");
  // rfind from position 0 tests for a beginning: only the key and the command are pinned down, not
  // the reason after them.
  EXPECT_EQ(
      call(Json{{"url", 5}}).first.error().rfind("invalid args `url` for command `open_shop_product_in_browser`", 0),
      0u);
}

}  // namespace
}  // namespace tallymere
