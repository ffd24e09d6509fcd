// The dispatcher over route tables of its own: how each kind of argument is read, abnormal ends,
// task commands, and inline calls that arrive while a modal dialog runs.
#include "command/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "command/modal_scope.hpp"
#include "support/test_app.hpp"

namespace tallymere {
namespace {

using testing::TestApp;

// Collects replies in the order they arrive. The returned function holds a pointer to this object,
// so the object must outlive any call that may still reply. Nothing is locked, which suits inline
// commands, whose replies come on the calling thread.
struct Replies {
  std::vector<CommandResult> got;
  ReplyFn fn() {
    return [this](CommandResult r) { got.push_back(std::move(r)); };
  }
};

// A route table of our own to show how each kind of argument is read.
std::vector<Route> probe_routes(std::vector<std::string>* seen) {
  // Writes the arguments as one line, id|name|number of ids|after, with "none" for an absent
  // optional. For example, id "a", name "n", two ids and after 7 give "a|n|2|7". The vector behind
  // seen must outlive the dispatcher that holds these routes.
  auto record = [seen](Call& c) -> std::optional<CommandResult> {
    const auto& t = c.opt_text("name");
    const auto& l = c.opt_text_list("ids");
    const auto& n = c.opt_integer("after");
    seen->push_back(fmt::format("{}|{}|{}|{}", c.text("id"), t ? *t : "none", l ? std::to_string(l->size()) : "none",
                                n ? std::to_string(*n) : "none"));
    return OJson(nullptr);
  };
  return {
      {"probe",
       "test",
       RunMode::Inline,
       {{"id", ArgKind::Text},
        {"name", ArgKind::OptText},
        {"ids", ArgKind::OptTextList},
        {"after", ArgKind::OptInteger}},
       record},
      {"boom",
       "test",
       RunMode::Inline,
       {},
       [](Call&) -> std::optional<CommandResult> { throw std::runtime_error("kaput"); }},
      {"slow_task",
       "test",
       RunMode::Task,
       {{"id", ArgKind::Text}},
       [](Call& c) -> std::optional<CommandResult> { return OJson(c.text("id")); }},
  };
}

TEST(Dispatcher, NamesMustMatchExactly) {
  TestApp app;
  std::vector<std::string> seen;
  Dispatcher d(app, probe_routes(&seen));
  // Case, surrounding spaces and prefixes all count. For an unknown name dispatch returns false
  // and leaves the reply function uncalled, so it is the caller who has to produce the not-found
  // text.
  for (std::string name : {"Probe", "probe ", " probe", "", "prob", "PROBE"}) {
    Replies r;
    EXPECT_FALSE(d.dispatch(name, Json{{"id", "a"}}, r.fn())) << name;
    EXPECT_TRUE(r.got.empty()) << "nothing is sent for an unknown name";
  }
  EXPECT_TRUE(seen.empty());
  // The name is inserted unchanged, so its trailing space gives two spaces before "not found".
  EXPECT_EQ(command_not_found_text("probe "), "Command probe  not found");
  EXPECT_EQ(command_not_found_text(""), "Command  not found");
}

TEST(Dispatcher, ArgumentKindsAreReadInTableOrder) {
  TestApp app;
  std::vector<std::string> seen;
  auto routes = probe_routes(&seen);
  Dispatcher d(app, routes);
  // The outcome is either the line written by the probe body or the error text. A missing optional
  // and an explicit null read the same, while an empty list counts as present with size 0. For
  // "after", 9223372036854775807 is the largest value accepted and one more is refused, as is 2.0
  // even though it is whole. Where two arguments are bad, the one earlier in the route table is
  // reported: a missing id comes before a name of 5.
  struct Case {
    Json args;
    std::string outcome;
  } cases[] = {
      {Json{{"id", "a"}}, "a|none|none|none"},
      {Json{{"id", "a"}, {"name", nullptr}, {"ids", nullptr}, {"after", nullptr}}, "a|none|none|none"},
      {Json{{"id", "a"}, {"name", "n"}, {"ids", Json::array({"x", "y"})}, {"after", 7}}, "a|n|2|7"},
      {Json{{"id", "a"}, {"ids", Json::array()}, {"after", 0}}, "a|none|0|0"},
      {Json{{"id", "a"}, {"after", 9223372036854775807LL}}, "a|none|none|9223372036854775807"},
      {Json{{"id", "a"}, {"after", -1}},
       "invalid args `after` for command `probe`: invalid value: integer `-1`, expected a non-negative i64"},
      {Json{{"id", "a"}, {"after", 9223372036854775808ULL}},
       "invalid args `after` for command `probe`: invalid value: integer `9223372036854775808`, expected a "
       "non-negative i64"},
      {Json{{"id", "a"}, {"after", 2.0}},
       "invalid args `after` for command `probe`: invalid type: floating point `2.0`, expected a non-negative i64"},
      {Json{{"id", "a"}, {"after", "7"}},
       "invalid args `after` for command `probe`: invalid type: string \"7\", expected a non-negative i64"},
      {Json{{"name", 5}}, "invalid args `id` for command `probe`: command probe missing required key id"},
      {Json{{"id", "a"}, {"name", 5}, {"ids", 7}},
       "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {Json{{"id", "a"}, {"ids", 7}},
       "invalid args `ids` for command `probe`: invalid type: integer `7`, expected a sequence"},
      {Json{{"id", "a"}, {"ids", Json::array({"x", 2})}},
       "invalid args `ids` for command `probe`: invalid type: integer `2`, expected a string"},
      {Json{{"id", 1.5}},
       "invalid args `id` for command `probe`: invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& c : cases) {
    seen.clear();
    Replies r;
    // True means that the name was found, not that the command succeeded; a refused argument also
    // returns true and arrives as an error reply.
    ASSERT_TRUE(d.dispatch("probe", c.args, r.fn()));
    ASSERT_EQ(r.got.size(), 1u);
    // The question mark stands for a success reply without a run of the body, which matches no
    // expected outcome and so fails the case.
    std::string outcome = r.got[0] ? (seen.empty() ? "?" : seen[0]) : r.got[0].error();
    EXPECT_EQ(outcome, c.outcome) << c.args.dump();
    if (!r.got[0]) {
      EXPECT_TRUE(seen.empty()) << "the body must not run after a refused argument";
    }
  }
}

TEST(Dispatcher, AbnormalEndIsReportedOnce) {
  TestApp app;
  std::vector<std::string> seen;
  auto routes = probe_routes(&seen);
  Dispatcher d(app, routes);
  Replies r;
  // The exception must not escape from dispatch. It is turned into an error reply that carries the
  // command name and the text of the exception.
  ASSERT_TRUE(d.dispatch("boom", Json::object(), r.fn()));
  ASSERT_EQ(r.got.size(), 1u);
  ASSERT_FALSE(r.got[0]);
  EXPECT_EQ(r.got[0].error(), "command boom ended abnormally: kaput");
}

TEST(Dispatcher, TaskCommandsReplyFromTheRuntime) {
  TestApp app;
  std::vector<std::string> seen;
  auto routes = probe_routes(&seen);
  Dispatcher d(app, routes);
  // The reply comes from another thread, so it is handed over through a promise together with the
  // id of the thread that ran it. A second reply would make set_value throw.
  std::promise<std::pair<CommandResult, std::thread::id>> done;
  ASSERT_TRUE(d.dispatch("slow_task", Json{{"id", "t1"}}, [&](CommandResult r) {
    done.set_value({std::move(r), std::this_thread::get_id()});
  }));
  auto fut = done.get_future();
  // A lost reply fails here after five seconds, while calling get() directly would block for good.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [result, thread] = fut.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, OJson("t1"));
  EXPECT_NE(thread, std::this_thread::get_id());

  std::promise<CommandResult> refused;
  // A task command with a bad argument is refused through the same reply path, with the error text
  // an inline command would give.
  d.dispatch("slow_task", Json::object(), [&](CommandResult r) { refused.set_value(std::move(r)); });
  auto f2 = refused.get_future();
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f2.get().error(), "invalid args `id` for command `slow_task`: command slow_task missing required key id");
}

TEST(Dispatcher, InlineCallsDuringAModalRunAfterItInOrder) {
  TestApp app;
  std::vector<std::string> order;
  // The dialog body needs the dispatcher, but the dispatcher is built from the routes. The body
  // therefore captures this pointer by reference, and it must be set before the first dispatch.
  Dispatcher* dp = nullptr;
  std::vector<Route> routes = {
      {"dialog",
       "test",
       RunMode::Inline,
       {},
       [&](Call&) -> std::optional<CommandResult> {
         // While this object lives, inline calls are held back instead of run. It lasts until the
         // body returns, so both notes below are still waiting when "dialog closes" is recorded.
         ModalScope modal;
         // What the nested loop of a modal dialog would deliver meanwhile.
         dp->dispatch("note", Json{{"id", "1"}}, [&](CommandResult) { order.push_back("reply 1"); });
         dp->dispatch("note", Json{{"id", "2"}}, [&](CommandResult) { order.push_back("reply 2"); });
         order.push_back("dialog closes");
         return OJson(nullptr);
       }},
      {"note",
       "test",
       RunMode::Inline,
       {{"id", ArgKind::Text}},
       [&](Call& c) -> std::optional<CommandResult> {
         order.push_back("run " + c.text("id"));
         return OJson(nullptr);
       }},
  };
  Dispatcher d(app, routes);
  dp = &d;
  // The held calls run before this outer dispatch returns, so the order can be checked right away
  // without waiting.
  d.dispatch("dialog", Json::object(), [&](CommandResult) { order.push_back("reply dialog"); });
  // The dialog gets its own reply before any held call starts. The notes then run in arrival
  // order, each one replying before the next begins: run 1, reply 1, run 2, reply 2.
  EXPECT_EQ(order, (std::vector<std::string>{"dialog closes", "reply dialog", "run 1", "reply 1", "run 2", "reply 2"}));
}

}  // namespace
}  // namespace tallymere
