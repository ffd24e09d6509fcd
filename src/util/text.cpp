/*
 * Decodes UTF-8 by hand, one sequence at a time, and builds validation, repair and trimming on
 * that one decoder. decode_at reports a malformed sequence as length zero, and each caller decides
 * what that means: reject the text, substitute a character or stop trimming. Counting skips the
 * decoder and so relies on valid input.
 */
#include "util/text.hpp"

#include <cstdint>

namespace tallymere::text {
namespace {

// Length of the valid sequence at s[i], or 0 when invalid; `bad` receives how many bytes form the
// maximal invalid subpart to replace.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t* cp, std::size_t* bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size();
  *bad = 1;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len;
  // These bounds apply to the second byte only. After E0 and F0 they shut out overlong forms,
  // after ED the surrogates, after F4 values above U+10FFFF: ED A0 80 would be U+D800 and fails at
  // k = 1.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end is one subpart: a final E2 82 gives bad = 2.
    if (i + k >= n) {
      *bad = k;
      return 0;
    }
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) {
      *bad = k;
      return 0;
    }
    v = (v << 6) | (cc & 0x3F);
  }
  *cp = v;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t len = decode_at(s, i, &cp, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t len = decode_at(s, i, &cp, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop advances on malformed input too.
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t bad;
    std::size_t len = decode_at(s, start, &cp, &bad);
    if (len == 0 || !is_space(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the lead byte of the last scalar.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t bad;
    std::size_t len = decode_at(s, k, &cp, &bad);
    // The length check stops at stray continuation bytes: in "a", 20, 80 the space at k = 1 ends
    // at 2, not 3.
    if (len == 0 || k + len != end || !is_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace tallymere::text
