/*
 * Turns the raw JSON arguments of one command call into typed values that the command's body looks
 * up by key. Reading follows the route's declaration and fills the call's argument map, so it must
 * succeed before the body runs. Bad input comes back as failure text, while a body that asks for
 * an undeclared key gets an exception.
 */
#include "command/call.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "command/route.hpp"
#include "util/json_read.hpp"

namespace tallymere {

std::string Call::invalid_args(std::string_view key, std::string_view description) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, description);
}

ReplyFn Call::deferred_reply() const {
  // The returned function shares ownership of the channel, so it still works after this Call is
  // destroyed.
  auto r = reply_;
  return [r](CommandResult res) { (*r)(std::move(res)); };
}

const Call::ArgValue& Call::arg(std::string_view key) const {
  auto it = args.find(key);
  if (it == args.end()) throw std::logic_error(fmt::format("argument {} not in the route", key));
  return it->second;
}

std::expected<void, std::string> read_call_args(const Route& route, const Json& args, Call& call) {
  for (const ArgSpec& spec : route.args) {
    const Json* v = nullptr;
    // Arguments that are not an object count as having no keys: optional ones become none, and the
    // first required one fails as missing.
    if (args.is_object()) {
      auto it = args.find(std::string(spec.key));
      if (it != args.end()) v = &*it;
    }
    bool optional = spec.kind == ArgKind::OptText || spec.kind == ArgKind::OptTextList ||
                    spec.kind == ArgKind::OptInteger;
    if (!v && !optional)
      return std::unexpected(
          call.invalid_args(spec.key, fmt::format("command {} missing required key {}", route.name, spec.key)));
    // An absent optional key is read as JSON null, so the readers treat both cases alike.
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
      case ArgKind::OptInteger: {
        auto r = json_read::read_opt_non_negative_i64(value);
        if (!r) return fail(r.error());
        call.args.insert_or_assign(key, *r);
        break;
      }
      // Stores a pointer, not a copy. Value is required, so it points into `args` and never at
      // `null_value`; an explicit null reaches the owner as is.
      case ArgKind::Value: call.args.insert_or_assign(key, &value); break;
    }
  }
  return {};
}

}  // namespace tallymere
