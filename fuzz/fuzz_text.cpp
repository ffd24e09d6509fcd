// The text helpers against GLib's UTF-8 functions: validity, lossy decoding (always valid, the
// identity on valid text, stable), trimming (a slice whose cut ends are Unicode white space and
// whose own ends are not) and the count of scalar values.
#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "util/text.hpp"

namespace {

namespace t = tallymere::text;

// GLib refuses NUL in a text of given length; NUL is valid UTF-8, so each piece between NULs is
// checked on its own.
bool reference_valid(std::string_view s) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = s.find('\0', start);
    const std::string_view piece = s.substr(start,
                                            nul == std::string_view::npos ? std::string_view::npos : nul - start);
    if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    start = nul + 1;
  }
}

// Unicode's White_Space property.
bool white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<gunichar> scalars(std::string_view valid) {
  std::vector<gunichar> out;
  for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p))
    out.push_back(*p == '\0' ? 0 : g_utf8_get_char(p));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const bool valid = t::is_valid_utf8(s);
  FUZZ_CHECK(valid == reference_valid(s), "validity differs from GLib's");

  const std::string lossy = t::lossy_utf8(s);
  FUZZ_CHECK(reference_valid(lossy), "lossy decoding is not valid UTF-8");
  FUZZ_CHECK(t::lossy_utf8(lossy) == lossy, "lossy decoding is not stable");
  FUZZ_CHECK(lossy.size() <= 3 * size, "lossy decoding grew too much");
  if (valid) FUZZ_CHECK(lossy == s, "lossy decoding changed valid text");

  // Trimming needs valid text; the lossy form always is.
  const std::string_view whole = lossy;
  const std::string_view trimmed = t::trim(whole);
  FUZZ_CHECK(trimmed.data() >= whole.data() && trimmed.data() + trimmed.size() <= whole.data() + whole.size(),
             "the trimmed text is not a slice");
  FUZZ_CHECK(t::trim(trimmed) == trimmed, "trimming is not stable");
  const auto head = whole.substr(0, static_cast<std::size_t>(trimmed.data() - whole.data()));
  const auto tail = whole.substr(static_cast<std::size_t>(trimmed.data() - whole.data()) + trimmed.size());
  for (gunichar c : scalars(head)) FUZZ_CHECK(white_space(c), "trimmed U+%04X at the start", c);
  for (gunichar c : scalars(tail)) FUZZ_CHECK(white_space(c), "trimmed U+%04X at the end", c);
  const auto kept = scalars(trimmed);
  if (!kept.empty()) FUZZ_CHECK(!white_space(kept.front()) && !white_space(kept.back()), "white space left at an end");

  FUZZ_CHECK(t::scalar_count(whole) == scalars(whole).size(), "scalar count differs");
  return 0;
}
