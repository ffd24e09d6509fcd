#pragma once
// A command through the dispatcher as the shell runs it, waiting for its one reply whether the
// command runs inline or as a task.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "command/dispatcher.hpp"

namespace tallymere::bench {

inline CommandResult call(Dispatcher& dispatcher, const std::string& name, Json args) {
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto reply = done->get_future();
  if (!dispatcher.dispatch(name, std::move(args), [done](CommandResult r) { done->set_value(std::move(r)); }))
    return std::unexpected("no command " + name);
  if (reply.wait_for(std::chrono::minutes(10)) != std::future_status::ready)
    return std::unexpected(name + " did not reply");
  return reply.get();
}

}  // namespace tallymere::bench
