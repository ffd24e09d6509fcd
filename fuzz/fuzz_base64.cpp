// The strict Base64 decoder: it accepts exactly the canonical encodings, decodes them to the bytes
// a plain decoder finds, and names every refusal with one of its four texts, pointing at the
// symbol at fault.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/base64.hpp"

namespace {

bool starts_with_number_then(std::string_view s, std::string_view after, std::size_t* value) {
  std::size_t i = 0, v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<std::size_t>(s[i++] - '0');
  if (i == 0 || s.substr(i, after.size()) != after) return false;
  *value = v;
  return true;
}

// "Invalid symbol B, offset I." / "Invalid last symbol B, offset I.": the byte B is at I.
bool names_its_symbol(std::string_view text, std::string_view prefix, std::string_view input) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  std::size_t byte = 0, offset = 0;
  if (!starts_with_number_then(text, ", offset ", &byte)) return false;
  text.remove_prefix(text.find(", offset ") + 9);
  if (!starts_with_number_then(text, ".", &offset) || text.find('.') + 1 != text.size()) return false;
  return offset < input.size() && static_cast<unsigned char>(input[offset]) == byte;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto got = tallymere::base64::decode_strict(input);
  const auto want = fuzzref::base64_canonical_decode(input);
  FUZZ_CHECK(got.has_value() == want.has_value(), "decoder %s a text the reference %s", got ? "accepted" : "refused",
             want ? "accepts" : "refuses");
  if (got) {
    FUZZ_CHECK(*got == *want, "decoded bytes differ");
    return 0;
  }
  const std::string& e = got.error();
  const bool known = names_its_symbol(e, "Invalid symbol ", input) ||
                     names_its_symbol(e, "Invalid last symbol ", input) || e == "Invalid padding" ||
                     e == "Invalid input length: " + std::to_string(size);
  FUZZ_CHECK(known, "unexpected refusal text: %s", e.c_str());
  return 0;
}
