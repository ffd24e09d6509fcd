/*
 * Runs page commands by name and lets at most one reply through for each. dispatch wraps the reply
 * with once, then hands the call to a task or runs it on the UI thread; both ways meet in
 * run_body, which reads the arguments, calls the route's body and sends its result. Inline calls
 * that arrive while a modal is open, or while the queue is being emptied, wait in pending_.
 * Routes, states and app are not copied, so they must outlive the dispatcher and its running
 * tasks.
 */
#include "lib/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "lib/runtime.hpp"
#include "util/json_read.hpp"

namespace tallymere {
namespace {

int g_modal_depth = 0;  // UI thread only

// Wraps a reply so that it is sent once; later calls are dropped.
std::shared_ptr<ReplyFn> once(ReplyFn reply) {
  // Shared and atomic because copies of the reply may be called from different threads; exchange
  // lets only the first through.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<ReplyFn>([reply = std::move(reply), sent](CommandResult r) {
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
  // No result means the body took deferred_reply() and answers later. If it threw after taking it,
  // the error above has used the one reply and the later answer is dropped.
  if (result) (*reply)(std::move(*result));
}

}  // namespace

std::string Call::invalid_args(std::string_view key, std::string_view description) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, description);
}

ReplyFn Call::deferred_reply() const {
  auto r = reply_;
  return [r](CommandResult res) { (*r)(std::move(res)); };
}

const Call::ArgValue& Call::arg(std::string_view key) const {
  auto it = args.find(key);
  // run_body turns this throw into an error reply, so a key misspelt in a body fails that call,
  // not the program.
  if (it == args.end()) throw std::logic_error(fmt::format("argument {} not in the route", key));
  return it->second;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::expected<void, std::string> read_call_args(const Route& route, const Json& args, Call& call) {
  for (const ArgSpec& spec : route.args) {
    const Json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(spec.key));
      if (it != args.end()) v = &*it;
    }
    bool optional = spec.kind == ArgKind::OptText || spec.kind == ArgKind::OptTextList;
    if (!v && !optional)
      return std::unexpected(
          call.invalid_args(spec.key, fmt::format("command {} missing required key {}", route.name, spec.key)));
    // Stands in for an absent optional argument, so absent and null take the same path through the
    // readers.
    static const Json null_value;
    const Json& value = v ? *v : null_value;
    auto fail = [&](const std::string& description) {
      return std::unexpected(call.invalid_args(spec.key, description));
    };
    std::string key(spec.key);
    switch (spec.kind) {
      case ArgKind::Text: {
        auto r = json_read::read_string(value);
        if (!r) return fail(r.error());
        call.args.insert_or_assign(key, std::move(*r));
        break;
      }
      case ArgKind::Boolean: {
        auto r = json_read::read_bool(value);
        if (!r) return fail(r.error());
        call.args.insert_or_assign(key, *r);
        break;
      }
      case ArgKind::OptText: {
        auto r = json_read::read_opt_string(value);
        if (!r) return fail(r.error());
        call.args.insert_or_assign(key, std::move(*r));
        break;
      }
      case ArgKind::OptTextList: {
        auto r = json_read::read_opt_string_list(value);
        if (!r) return fail(r.error());
        call.args.insert_or_assign(key, std::move(*r));
        break;
      }
      case ArgKind::Value:
        // Stores a pointer, not a copy. A missing key was refused above, so it points into `args`,
        // and an explicit null reaches the owner as null.
        call.args.insert_or_assign(key, &value);
        break;
    }
  }
  return {};
}

Dispatcher::Dispatcher(AppStates& states, AppHandle& app, const std::vector<Route>& routes)
    : states_(states), app_(app), routes_(routes) {}

const Route* Dispatcher::find(std::string_view name) const {
  for (const Route& r : routes_)
    if (r.name == name) return &r;
  return nullptr;
}

bool Dispatcher::dispatch(std::string name, Json args, ReplyFn reply) {
  const Route* route = find(name);
  if (!route) return false;
  auto r = once(std::move(reply));
  if (route->mode == RunMode::Task) {
    try {
      // `name` and `r` are copied, not moved, because the catch below still needs them if no
      // thread starts.
      rt::spawn([route, name, args = std::move(args), r, &states = states_, &app = app_]() {
        Call call(name, states, app, r);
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
  drain_pending();
  return true;
}

void Dispatcher::run_inline(Pending p) {
  Call call(p.name, states_, app_, p.reply);
  run_body(*p.route, call, p.args, p.reply);
}

void Dispatcher::drain_pending() {
  if (draining_) return;
  draining_ = true;
  while (!pending_.empty() && !ModalScope::active()) {
    // Taken out before it runs, since its body may open a modal and let dispatch append to
    // pending_, which can move the elements.
    Pending p = std::move(pending_.front());
    pending_.erase(pending_.begin());
    run_inline(std::move(p));
  }
  draining_ = false;
}

// A depth, not a flag, so closing an inner dialog leaves the outer one's scope active.
ModalScope::ModalScope() { ++g_modal_depth; }
ModalScope::~ModalScope() { --g_modal_depth; }
bool ModalScope::active() { return g_modal_depth > 0; }

}  // namespace tallymere
