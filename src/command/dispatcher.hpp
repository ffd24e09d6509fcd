#pragma once
// The one command dispatcher: finds a command by its exact name in its route table, reads its
// arguments, runs it inline on the UI thread or as a task, and replies exactly once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/call.hpp"
#include "command/route.hpp"

namespace tallymere {

std::string command_not_found_text(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(AppHandle& app, std::vector<Route> routes);
  // UI thread. False when no command has that name: the caller then replies
  // command_not_found_text(name). Otherwise `reply` is called exactly once.
  bool dispatch(std::string name, Json args, ReplyFn reply);
  const Route* find(std::string_view name) const;

 private:
  struct Pending {
    const Route* route;
    std::string name;
    Json args;
    std::shared_ptr<ReplyFn> reply;
  };
  void run_inline(Pending p);
  void drain_pending();
  AppHandle& app_;
  // Shared with the tasks in flight, which may outlive the dispatcher.
  std::shared_ptr<const std::vector<Route>> routes_;
  std::vector<Pending> pending_;
  bool draining_ = false;
};

}  // namespace tallymere
