#pragma once
// The one command dispatcher: finds a command by its exact name in the route table, reads its
// arguments, runs it inline on the UI thread or as a task, and replies exactly once.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/states.hpp"

namespace tallymere {

class AppHandle;

using Json = nlohmann::json;          // arguments: keys iterate in byte order
using OJson = nlohmann::ordered_json;  // replies: keys in the order written
using CommandResult = std::expected<OJson, std::string>;
using ReplyFn = std::function<void(CommandResult)>;

enum class RunMode { Inline, Task };
// Text, Boolean and Value are required; OptText and OptTextList take absent or null as none.
// Value hands the raw JSON to the owner, who reads records by its own rules.
enum class ArgKind { Text, Boolean, OptText, OptTextList, Value };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

class Call {
 public:
  // A Value argument points into the call's arguments, which outlive the body.
  using ArgValue = std::variant<std::string, bool, std::optional<std::string>,
                                std::optional<std::vector<std::string>>, const Json*>;
  Call(std::string name, AppStates& states, AppHandle& app, std::shared_ptr<ReplyFn> reply)
      : states(states), app(app), name_(std::move(name)), reply_(std::move(reply)) {}

  AppStates& states;
  AppHandle& app;
  const std::string& name() const { return name_; }

  const std::string& text(std::string_view key) const { return std::get<std::string>(arg(key)); }
  bool boolean(std::string_view key) const { return std::get<bool>(arg(key)); }
  const std::optional<std::string>& opt_text(std::string_view key) const {
    return std::get<std::optional<std::string>>(arg(key));
  }
  const std::optional<std::vector<std::string>>& opt_text_list(std::string_view key) const {
    return std::get<std::optional<std::vector<std::string>>>(arg(key));
  }
  const Json& value(std::string_view key) const { return *std::get<const Json*>(arg(key)); }

  // "invalid args `{key}` for command `{name}`: {description}"
  std::string invalid_args(std::string_view key, std::string_view description) const;
  // For a body that replies later: the reply channel, to be called exactly once.
  ReplyFn deferred_reply() const;

  std::map<std::string, ArgValue, std::less<>> args;

 private:
  const ArgValue& arg(std::string_view key) const;
  std::string name_;
  std::shared_ptr<ReplyFn> reply_;
};

// A body returns its result, or none when it will reply through Call::deferred_reply().
using CommandBody = std::function<std::optional<CommandResult>(Call&)>;

struct Route {
  std::string_view name;
  std::string_view owner;
  RunMode mode;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// Every command of the application, in the order of their owners.
const std::vector<Route>& route_table();

std::string command_not_found_text(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(AppStates& states, AppHandle& app, const std::vector<Route>& routes = route_table());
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
  AppStates& states_;
  AppHandle& app_;
  const std::vector<Route>& routes_;
  std::vector<Pending> pending_;
  bool draining_ = false;
};

// While a modal dialog runs its nested loop on the UI thread, inline commands that arrive wait
// and run after it, in order. Open one scope around each modal dialog.
class ModalScope {
 public:
  ModalScope();
  ~ModalScope();
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;
  static bool active();
};

// Reads the arguments of `route` from `args` in table order; the first fault is the failure text.
// Value arguments refer into `args`, which must outlive `call`.
std::expected<void, std::string> read_call_args(const Route& route, const Json& args, Call& call);

}  // namespace tallymere
