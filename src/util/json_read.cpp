/*
 * Turns JSON values into C++ types, or into a text saying what was found and what was expected.
 * Each reader tests the stored type before it calls get, so a mismatch becomes an error text
 * instead of a library exception. The optional and list readers build on the plain ones and pass
 * their error texts on unchanged. Nothing is converted between kinds, except that read_f64 takes
 * integers too.
 */
#include "util/json_read.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tallymere::json_read {
namespace {

// Quoted like a debug print of the text: backslash escapes for quotes, backslashes and controls.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control range below, so UTF-8 text is
  // copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // to_chars writes the shortest digits that read back as the same double, which fit well within
  // buf, so ec needs no test.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // Keeps a whole number recognisable as floating point: 5.0 is written "5" and becomes "5.0",
  // while "1e+300" already has its exponent and stays.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "unit value";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // Read as unsigned, since a value above the largest i64 would come out wrong through a signed
    // type.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Reached by the library's remaining kinds, binary and discarded values.
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::int64_t> read_i64(const json& v) {
  // is_number_integer is also true for unsigned values, so they are excluded here and get the
  // range test below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Without this test the cast would turn 9223372036854775808 into a negative number. The type
    // is right and only the size is not, hence "invalid value" rather than "invalid type".
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
    return static_cast<std::int64_t>(u);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

Result<std::int64_t> read_non_negative_i64(const json& v) {
  constexpr std::string_view expected = "a non-negative i64";
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return static_cast<std::int64_t>(u);
  }
  // Only signed storage is left here. It can still hold zero or more, for instance when the JSON
  // value was built in code from an int.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    return i;
  }
  // Floating-point numbers end here even when whole: 5.0 is refused as "floating point `5.0`".
  return std::unexpected(invalid_type(v, expected));
}

Result<std::optional<std::int64_t>> read_opt_non_negative_i64(const json& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  auto i = read_non_negative_i64(v);
  if (!i) return std::unexpected(i.error());
  return std::optional<std::int64_t>{*i};
}

Result<double> read_f64(const json& v) {
  // Integers are accepted as well, but beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

Result<std::optional<std::string>> read_opt_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

Result<std::vector<std::string>> read_string_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_string(e);
    // One bad element fails the whole list; the text describes that element but not its position.
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> read_opt_string_list(const json& v) {
  // null and an empty array stay distinct: the first gives no list, the second a list with no
  // elements.
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  auto l = read_string_list(v);
  if (!l) return std::unexpected(l.error());
  return std::optional<std::vector<std::string>>{std::move(*l)};
}

}  // namespace tallymere::json_read
