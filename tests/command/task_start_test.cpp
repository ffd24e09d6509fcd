// A task command whose thread cannot be started replies a failure instead of ending the process.
// The child process of the test has too little address space left for a thread's stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "command/dispatcher.hpp"
#include "support/test_app.hpp"

namespace tallymere {
namespace {

std::size_t vm_size_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Runs in the death-test child: replies are written to standard error, the exit status says
// whether exactly one failure reply came.
void call_without_room_for_a_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);

  testing::TestApp app;
  Dispatcher dispatcher(
      app, {{"a_task", "test", RunMode::Task, {{"id", ArgKind::Text}}, [](Call& c) -> std::optional<CommandResult> {
               return OJson(c.text("id"));
             }}});
  std::vector<CommandResult> replies;
  replies.reserve(4);

  const rlim_t room = vm_size_bytes() + 2 * 1024 * 1024;
  rlimit lim{room, room};
  if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
  const bool handled = dispatcher.dispatch("a_task", Json{{"id", "x"}},
                                           [&](CommandResult r) { replies.push_back(std::move(r)); });
  if (!handled || replies.size() != 1 || replies[0].has_value()) _exit(2);
  std::fprintf(stderr, "reply: %s\n", replies[0].error().c_str());
  _exit(0);
}

TEST(TaskStart, AThreadThatCannotStartIsAFailureReply) {
  // A fresh process, so that no stack of an earlier thread can be reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(call_without_room_for_a_thread(), ::testing::ExitedWithCode(0),
              "reply: command a_task could not be started: .+");
}

}  // namespace
}  // namespace tallymere
