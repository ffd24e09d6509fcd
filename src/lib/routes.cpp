// The route table: every command of the page with its owner, how it runs and its arguments.
#include "app_log/app_log.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/runtime.hpp"

namespace tallymere {
namespace {

// Turns an owner's std::expected into a reply.
template <class T>
std::optional<CommandResult> reply_of(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) return OJson(nullptr);
  else return OJson(std::move(*r));
}

CommandResult ok(OJson v) { return v; }

std::vector<Route> build_routes() {
  using enum RunMode;
  using K = ArgKind;
  return {
      // Application log
      {"get_log_dir", "app_log", Inline, {},
       [](Call& c) { return std::optional(ok(app_log::get_log_dir(*c.states.log_state))); }},
      {"open_log_dir", "app_log", Inline, {},
       [](Call& c) -> std::optional<CommandResult> {
         // The opener is waited for off the UI thread, so a hanging opener cannot freeze the window.
         auto state = c.states.log_state;
         auto reply = c.deferred_reply();
         rt::spawn([state, reply] {
           auto r = app_log::open_log_dir(*state);
           reply(r ? CommandResult(OJson(nullptr)) : CommandResult(std::unexpected(r.error())));
         });
         return std::nullopt;
       }},
      {"clear_log_files", "app_log", Inline, {},
       [](Call& c) { return reply_of(app_log::clear_log_files(*c.states.log_state)); }},
      {"set_log_enabled", "app_log", Inline, {{"enabled", K::Boolean}},
       [](Call& c) { return reply_of(app_log::set_log_enabled(c.app, *c.states.log_state, c.boolean("enabled"))); }},
      {"get_log_enabled", "app_log", Inline, {},
       [](Call&) { return std::optional(ok(app_log::get_log_enabled())); }},
  };
}

}  // namespace

const std::vector<Route>& route_table() {
  static const std::vector<Route> routes = build_routes();
  return routes;
}

}  // namespace tallymere
