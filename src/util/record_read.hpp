#pragma once
// Reading records (JSON objects or arrays) field by field with the reader's refusal texts.
//
// An object's keys are visited in ascending byte order (nlohmann::json keeps them sorted); a key
// that names no field is skipped whatever its value; a known key's value is decoded at once and
// the first fault ends the reading; then the required fields that were not met are reported in
// declaration order. An array holds the fields in declaration order.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/json_read.hpp"

namespace tallymere::json_read {

enum class Presence {
  Required,  // must be given, in both forms
  Option,    // an absent key is none; in the array form its element must be there (null allowed)
  Default,   // may be absent, in both forms (the array may end before it); keeps its default
};

template <class R>
struct FieldOf {
  std::string_view name;
  Presence presence;
  Result<void> (*read)(R& record, const json& value);
};

// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "struct {name} with {n} element(s)"
std::string struct_with_elements(std::string_view name, std::size_t fields);
// "{n} element(s) in sequence"
std::string elements_in_sequence(std::size_t n);
// "unknown variant `{text}`, expected one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);
inline constexpr std::string_view kFewerElements = "fewer elements in array";

// Reads `value` into `record`, which holds the defaults of the fields that may be absent.
// Any value that is neither an object nor an array is "invalid type: {what}, expected struct {name}".
template <class R, std::size_t N>
Result<void> read_record(const json& value, std::string_view struct_name, const std::array<FieldOf<R>, N>& fields,
                         R& record) {
  if (value.is_object()) {
    std::array<bool, N> met{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        if (auto r = fields[i].read(record, it.value()); !r) return r;
        met[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!met[i] && fields[i].presence == Presence::Required) return std::unexpected(missing_field(fields[i].name));
    return {};
  }
  if (value.is_array()) {
    std::size_t n = value.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < n) {
        if (auto r = fields[i].read(record, value[i]); !r) return r;
      } else if (fields[i].presence != Presence::Default) {
        return std::unexpected(invalid_length(n, struct_with_elements(struct_name, N)));
      }
    }
    if (n > N) return std::unexpected(invalid_length(n, kFewerElements));
    return {};
  }
  return std::unexpected(invalid_type(value, std::string("struct ") + std::string(struct_name)));
}

// A required list of records: "invalid type: {what}, expected a sequence" unless an array; the
// first element that fails ends the reading with its text.
template <class R, std::size_t N, class Out>
Result<void> read_record_list(const json& value, std::string_view struct_name, const std::array<FieldOf<R>, N>& fields,
                              Out& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  out.reserve(out.size() + value.size());
  for (const json& element : value) {
    R record{};
    if (auto r = read_record(element, struct_name, fields, record); !r) return r;
    out.push_back(std::move(record));
  }
  return {};
}

}  // namespace tallymere::json_read
