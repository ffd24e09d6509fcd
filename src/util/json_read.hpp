#pragma once
// Reading JSON values into typed fields with the refusal texts the page is shown
// ("invalid type: integer `42`, expected a string", "missing field `kind`", ...).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallymere::json_read {

using json = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;

// The reader's words for a value: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const json& value);
// "invalid type: {describe(value)}, expected {expected}"
std::string invalid_type(const json& value, std::string_view expected);
// "missing field `{name}`"
std::string missing_field(std::string_view name);

Result<std::string> read_string(const json& value);
Result<bool> read_bool(const json& value);
Result<std::int64_t> read_i64(const json& value);
// An integer from 0 to the largest i64 (an id, a count).
Result<std::int64_t> read_non_negative_i64(const json& value);
Result<double> read_f64(const json& value);
// null gives none.
Result<std::optional<std::string>> read_opt_string(const json& value);
// An array whose elements are all texts.
Result<std::vector<std::string>> read_string_list(const json& value);
// null gives none, else as read_non_negative_i64.
Result<std::optional<std::int64_t>> read_opt_non_negative_i64(const json& value);
// null gives none, else as read_string_list.
Result<std::optional<std::vector<std::string>>> read_opt_string_list(const json& value);

}  // namespace tallymere::json_read
