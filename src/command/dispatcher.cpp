/*
 * Finds a command's route and runs its body either as a spawned task or inline on the UI thread.
 * Inline calls that arrive during a modal dialog or a drain are queued and run later in arrival
 * order. Both ways read the arguments first and answer through the same send-once reply.
 */
#include "command/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "command/modal_scope.hpp"
#include "runtime/runtime.hpp"

namespace tallymere {
namespace {

// Wraps a reply so that it is sent once; later calls are dropped.
std::shared_ptr<ReplyFn> once(ReplyFn reply) {
  auto sent = std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<ReplyFn>([reply = std::move(reply), sent](CommandResult r) {
    // The atomic exchange lets one caller through even when two threads reply at the same moment.
    if (!sent->exchange(true)) reply(std::move(r));
  });
}

void run_body(const Route& route, Call& call, const Json& args, const std::shared_ptr<ReplyFn>& reply) {
  if (auto read = read_call_args(route, args, call); !read) {
    (*reply)(std::unexpected(read.error()));
    return;
  }
  std::optional<CommandResult> result;
  try {
    result = route.body(call);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("command {} ended abnormally: {}", call.name(), e.what()));
  }
  // No result means the body answers later through its deferred reply.
  if (result) (*reply)(std::move(*result));
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(AppHandle& app, std::vector<Route> routes)
    : app_(app), routes_(std::make_shared<const std::vector<Route>>(std::move(routes))) {}

const Route* Dispatcher::find(std::string_view name) const {
  for (const Route& r : *routes_)
    if (r.name == name) return &r;
  return nullptr;
}

bool Dispatcher::dispatch(std::string name, Json args, ReplyFn reply) {
  const Route* route = find(name);
  if (!route) return false;
  auto r = once(std::move(reply));
  if (route->mode == RunMode::Task) {
    try {
      // `route` points into the table, so the task holds `routes_` to keep it alive. `name` is
      // copied because the catch below still needs it.
      rt::spawn([routes = routes_, route, name, args = std::move(args), r, &app = app_]() {
        Call call(name, app, r);
        run_body(*route, call, args, r);
      });
    } catch (const std::system_error& e) {
      // No thread, no task: the call still gets its one reply.
      (*r)(std::unexpected(fmt::format("command {} could not be started: {}", name, e.what())));
    }
    return true;
  }
  Pending p{route, std::move(name), std::move(args), r};
  if (ModalScope::active() || draining_) {
    pending_.push_back(std::move(p));
    return true;
  }
  run_inline(std::move(p));
  // Runs the calls that were queued while this body had a dialog open.
  drain_pending();
  return true;
}

void Dispatcher::run_inline(Pending p) {
  // `p` owns the arguments until the body returns; a body that replies later must not keep Value
  // references beyond that.
  Call call(p.name, app_, p.reply);
  run_body(*p.route, call, p.args, p.reply);
}

void Dispatcher::drain_pending() {
  if (draining_) return;
  draining_ = true;
  while (!pending_.empty() && !ModalScope::active()) {
    // Taken out before it runs, because the body may dispatch again and grow `pending_`, which
    // would invalidate a reference into it.
    Pending p = std::move(pending_.front());
    pending_.erase(pending_.begin());
    run_inline(std::move(p));
  }
  draining_ = false;
}

}  // namespace tallymere
