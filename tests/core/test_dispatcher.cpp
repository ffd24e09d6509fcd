/*
 * Sends commands by name to a dispatcher and checks the return value apart from the reply. An
 * unknown name returns false and sends nothing; a known name returns true even when its arguments
 * are refused, and the refusal goes to the reply function. Some tests use the built-in commands,
 * others pass a route table whose bodies record what they saw. Inline replies are there when
 * dispatch returns, except for calls made during a modal, while task replies are awaited through a
 * future. A last test covers the wording that type errors use for JSON values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "app_log/app_log.hpp"
#include "support/test_app.hpp"
#include "lib/dispatcher.hpp"
#include "util/json_read.hpp"

#include <fmt/format.h>

namespace tallymere {
namespace {

using testing::FakeApp;
using testing::TempDir;

// Keeps the replies of calls that answer on the calling thread. The function from fn() holds a
// pointer to this object, so the object must stay in place until the reply has come. There is no
// lock, which is why the task test takes its reply through a promise instead.
struct Replies {
  std::vector<CommandResult> got;
  ReplyFn fn() {
    return [this](CommandResult r) { got.push_back(std::move(r)); };
  }
};

// The temporary directory is declared first and so destroyed last, after the app and the states
// that hold paths inside it.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.data_dir = tmp.path() / "data";
    states.log_state = std::make_shared<app_log::LogState>(tmp.path() / "logs");
    // The switch is a global that outlives a test, so it is set again here and does not depend on
    // which test ran before.
    app_log::LOG_ENABLED = true;
  }
  TempDir tmp;
  FakeApp app;
  AppStates states;
};

// Names are compared whole, with case and white space: "get_log" is a mere prefix of a command and
// "get_log_dir " has one space too many, so neither is found.
TEST_F(DispatcherTest, NamesMustMatchExactly) {
  Dispatcher d(states, app);
  for (std::string name : {"Get_log_dir", "get_log_dir ", " get_log_dir", "", "get_log", "GET_LOG_ENABLED"}) {
    Replies r;
    EXPECT_FALSE(d.dispatch(name, Json::object(), r.fn())) << name;
    EXPECT_TRUE(r.got.empty()) << "nothing is sent for an unknown name";
  }
  // The name goes into the text unquoted and untrimmed. Its own trailing space plus the one before
  // "not found" gives two spaces, and so does an empty name.
  EXPECT_EQ(command_not_found_text("get_log_dir "), "Command get_log_dir  not found");
  EXPECT_EQ(command_not_found_text(""), "Command  not found");
}

// A command looks only at the keys it declares. The text under "enabled" would be a type error for
// set_log_enabled, but get_log_dir does not read that key.
TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
  Dispatcher d(states, app);
  Replies r;
  ASSERT_TRUE(d.dispatch("get_log_dir", Json{{"unused", 1}, {"enabled", "x"}}, r.fn()));
  ASSERT_EQ(r.got.size(), 1u);
  ASSERT_TRUE(r.got[0].has_value());
  EXPECT_EQ(*r.got[0], OJson((tmp.path() / "logs").string()));
}

// A refused argument must leave both the switch in memory and its stored file untouched. Nothing
// is converted: 0 and "false" are not booleans. Null counts as a value of the wrong type, not as a
// missing key, while "Enabled" leaves the key missing because keys are case-sensitive too.
TEST_F(DispatcherTest, ArgumentFaultsChangeNothing) {
  Dispatcher d(states, app);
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
    // Set again for each case, so that the check below speaks of this call alone.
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

// A route table of our own to show how each kind of argument is read.
std::vector<Route> probe_routes(std::vector<std::string>* seen) {
  // Writes one line per run as id, name and number of ids, such as "a|n|2". An optional argument
  // that is absent or null reads as "none", whereas an empty list reads as 0. The vector is held
  // by pointer and must outlive the dispatcher's calls.
  auto record = [seen](Call& c) -> std::optional<CommandResult> {
    const auto& t = c.opt_text("name");
    const auto& l = c.opt_text_list("ids");
    seen->push_back(fmt::format("{}|{}|{}", c.text("id"), t ? *t : "none", l ? std::to_string(l->size()) : "none"));
    return OJson(nullptr);
  };
  return {
      {"probe", "test", RunMode::Inline, {{"id", ArgKind::Text}, {"name", ArgKind::OptText}, {"ids", ArgKind::OptTextList}}, record},
      {"boom", "test", RunMode::Inline, {}, [](Call&) -> std::optional<CommandResult> { throw std::runtime_error("kaput"); }},
      {"slow_task", "test", RunMode::Task, {{"id", ArgKind::Text}},
       [](Call& c) -> std::optional<CommandResult> { return OJson(c.text("id")); }},
  };
}

// Arguments are checked in the order of the route's table and the first fault is the one reported.
// With name 5 and ids 7 the error is about name; with no id and name 5 it is about id. A list is
// checked element by element, so ["x", 2] is refused for the integer 2.
TEST_F(DispatcherTest, ArgumentKindsAreReadInTableOrder) {
  std::vector<std::string> seen;
  auto routes = probe_routes(&seen);
  Dispatcher d(states, app, routes);
  struct Case {
    Json args;
    std::string outcome;
  } cases[] = {
      {Json{{"id", "a"}}, "a|none|none"},
      {Json{{"id", "a"}, {"name", nullptr}, {"ids", nullptr}}, "a|none|none"},
      {Json{{"id", "a"}, {"name", "n"}, {"ids", Json::array({"x", "y"})}}, "a|n|2"},
      {Json{{"id", "a"}, {"ids", Json::array()}}, "a|none|0"},
      {Json{{"name", 5}}, "invalid args `id` for command `probe`: command probe missing required key id"},
      {Json{{"id", "a"}, {"name", 5}, {"ids", 7}},
       "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {Json{{"id", "a"}, {"ids", 7}}, "invalid args `ids` for command `probe`: invalid type: integer `7`, expected a sequence"},
      {Json{{"id", "a"}, {"ids", Json::array({"x", 2})}},
       "invalid args `ids` for command `probe`: invalid type: integer `2`, expected a string"},
      {Json{{"id", 1.5}}, "invalid args `id` for command `probe`: invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& c : cases) {
    seen.clear();
    Replies r;
    ASSERT_TRUE(d.dispatch("probe", c.args, r.fn()));
    ASSERT_EQ(r.got.size(), 1u);
    // A success is judged by the line the body recorded, a failure by its error text. "?" stands
    // for a success whose body recorded nothing, which matches no case.
    std::string outcome = r.got[0] ? (seen.empty() ? "?" : seen[0]) : r.got[0].error();
    EXPECT_EQ(outcome, c.outcome) << c.args.dump();
    if (!r.got[0]) {
      EXPECT_TRUE(seen.empty()) << "the body must not run after a refused argument";
    }
  }
}

// An exception from a command body does not leave dispatch. It becomes a single failure reply with
// the command's name and the exception's text.
TEST_F(DispatcherTest, AbnormalEndIsReportedOnce) {
  std::vector<std::string> seen;
  auto routes = probe_routes(&seen);
  Dispatcher d(states, app, routes);
  Replies r;
  ASSERT_TRUE(d.dispatch("boom", Json::object(), r.fn()));
  ASSERT_EQ(r.got.size(), 1u);
  ASSERT_FALSE(r.got[0]);
  EXPECT_EQ(r.got[0].error(), "command boom ended abnormally: kaput");
}

// The reply of a task command comes on another thread, so the test waits on a future and compares
// thread ids.
TEST_F(DispatcherTest, TaskCommandsReplyFromTheRuntime) {
  std::vector<std::string> seen;
  auto routes = probe_routes(&seen);
  Dispatcher d(states, app, routes);
  std::promise<std::pair<CommandResult, std::thread::id>> done;
  ASSERT_TRUE(d.dispatch("slow_task", Json{{"id", "t1"}},
                         [&](CommandResult r) { done.set_value({std::move(r), std::this_thread::get_id()}); }));
  // Taking the future after the dispatch is fine even if the reply came first, because the promise
  // keeps its value.
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [result, thread] = fut.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, OJson("t1"));
  EXPECT_NE(thread, std::this_thread::get_id());

  std::promise<CommandResult> refused;
  // Missing arguments of a task command are reported in the same words as for an inline one. The
  // wait works whichever thread sends the refusal.
  d.dispatch("slow_task", Json::object(), [&](CommandResult r) { refused.set_value(std::move(r)); });
  auto f2 = refused.get_future();
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f2.get().error(), "invalid args `id` for command `slow_task`: command slow_task missing required key id");
}

// Inline calls that arrive while a modal is open are put off, not run inside it. Notes 1 and 2 are
// dispatched before the dialog body ends, yet they run after the dialog's own reply, each followed
// by its reply before the next starts.
TEST_F(DispatcherTest, InlineCallsDuringAModalRunAfterItInOrder) {
  std::vector<std::string> order;
  // The dialog body needs the dispatcher, which is built from the routes, so it goes through this
  // pointer. It must be set before the first dispatch.
  Dispatcher* dp = nullptr;
  std::vector<Route> routes = {
      {"dialog", "test", RunMode::Inline, {},
       [&](Call&) -> std::optional<CommandResult> {
         // Lives until the body returns, so both nested dispatches fall within the modal.
         ModalScope modal;
         // What the nested loop of a modal dialog would deliver meanwhile.
         dp->dispatch("note", Json{{"id", "1"}}, [&](CommandResult) { order.push_back("reply 1"); });
         dp->dispatch("note", Json{{"id", "2"}}, [&](CommandResult) { order.push_back("reply 2"); });
         order.push_back("dialog closes");
         return OJson(nullptr);
       }},
      {"note", "test", RunMode::Inline, {{"id", ArgKind::Text}},
       [&](Call& c) -> std::optional<CommandResult> {
         order.push_back("run " + c.text("id"));
         return OJson(nullptr);
       }},
  };
  Dispatcher d(states, app, routes);
  dp = &d;
  d.dispatch("dialog", Json::object(), [&](CommandResult) { order.push_back("reply dialog"); });
  EXPECT_EQ(order, (std::vector<std::string>{"dialog closes", "reply dialog", "run 1", "reply 1", "run 2", "reply 2"}));
}

// A whole floating-point number keeps its ".0", which tells 2.0 from the integer 2. Quotes and
// backslashes in strings are escaped, and containers are named without their contents.
TEST(JsonRead, DescribesValuesInTheReadersWords) {
  struct Case {
    Json v;
    std::string words;
  } cases[] = {
      {nullptr, "unit value"},
      {true, "boolean `true`"},
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {"all", "string \"all\""},
      {"a\"b\\", "string \"a\\\"b\\\\\""},
      {Json::array({1}), "sequence"},
      {Json::object({{"a", 1}}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_read::describe(c.v), c.words) << c.v.dump();
}

}  // namespace
}  // namespace tallymere
