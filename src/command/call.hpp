#pragma once
// One command call as its body sees it: the name, the application handle, the arguments read by
// the route's declaration, and the reply channel for bodies that answer later.
#include <cstdint>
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

namespace tallymere {

class AppHandle;

using Json = nlohmann::json;           // arguments: keys iterate in byte order
using OJson = nlohmann::ordered_json;  // replies: keys in the order written
using CommandResult = std::expected<OJson, std::string>;
using ReplyFn = std::function<void(CommandResult)>;

// Text, Boolean and Value are required; OptText, OptTextList and OptInteger (a non-negative
// 64-bit integer: an id or a count) take absent or null as none. Value hands the raw JSON to the
// owner, who reads records by its own rules.
enum class ArgKind { Text, Boolean, OptText, OptTextList, OptInteger, Value };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

class Call {
 public:
  // A Value argument points into the call's arguments, which outlive the body.
  using ArgValue = std::variant<std::string, bool, std::optional<std::string>, std::optional<std::vector<std::string>>,
                                std::optional<std::int64_t>, const Json*>;
  Call(std::string name, AppHandle& app_handle, std::shared_ptr<ReplyFn> reply)
      : app(app_handle), name_(std::move(name)), reply_(std::move(reply)) {}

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
  const std::optional<std::int64_t>& opt_integer(std::string_view key) const {
    return std::get<std::optional<std::int64_t>>(arg(key));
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

}  // namespace tallymere
