/*
 * Builds the refusal texts for reading records, fitting plural endings and joining words to the
 * counts given.
 */
#include "util/record_read.hpp"

#include <fmt/format.h>

namespace tallymere::json_read {

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string struct_with_elements(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  std::string out = fmt::format("unknown variant `{}`, expected ", text);
  if (variants.empty()) return out + "no variant";
  if (variants.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // Two names read "expected `a` or `b`"; three or more follow "one of" and are parted by commas
    // alone. A single name stands by itself.
    if (i) out += variants.size() == 2 ? " or " : ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return out;
}

}  // namespace tallymere::json_read
