#pragma once
// A row of a route table: a command's name, its owner, how it runs, its arguments and its body.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command/call.hpp"

namespace tallymere {

enum class RunMode { Inline, Task };

// A body returns its result, or none when it will reply through Call::deferred_reply().
using CommandBody = std::function<std::optional<CommandResult>(Call&)>;

struct Route {
  std::string_view name;
  std::string_view owner;
  RunMode mode;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// Reads the arguments of `route` from `args` in table order; the first fault is the failure text.
// Value arguments refer into `args`, which must outlive `call`.
std::expected<void, std::string> read_call_args(const Route& route, const Json& args, Call& call);

// Turns an owner's std::expected into a body's result: its value as JSON (null for void), or its
// failure text unchanged.
template <class T>
std::optional<CommandResult> reply_of(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) return OJson(nullptr);
  else return OJson(std::move(*r));
}

}  // namespace tallymere
