/*
 * Feeds decode_strict a table of base64 texts and compares the decoded bytes or, where decoding
 * must fail, the exact error text. Symbols in the errors are character codes and offsets count
 * from zero: the line break in "QU\nJD" is symbol 10 at offset 2.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace tallymere::base64 {
namespace {

// In "QR==" two symbols carry 12 bits for one byte. R stands for 17, so its low four bits are 0001
// instead of zero, and it is refused as symbol 82 at offset 1.
TEST(Base64, StrictDecoding) {
  struct Case {
    std::string in;
    std::string out_or_error;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"QQ==", "A", true},
      {"QUI=", "AB", true},
      {"QUJD", "ABC", true},
      {"iVBORw0KGgo=", "\x89PNG\r\n\x1a\n", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"QUI", "Invalid padding", false},  // the "=" left off
      {"QQ=", "Invalid padding", false},
      {"Q", "Invalid input length: 1", false},
      {"QUJDR", "Invalid input length: 5", false},
      {"QR==", "Invalid last symbol 82, offset 1.", false},  // unused bits set
      {"QUJ=", "Invalid last symbol 74, offset 2.", false},
      {"QU\nJD", "Invalid symbol 10, offset 2.", false},
      {"QUJD\nQUJD", "Invalid symbol 10, offset 4.", false},
      {"QUJD QUJD", "Invalid symbol 32, offset 4.", false},
      {"-_-_", "Invalid symbol 45, offset 0.", false},  // URL-safe alphabet
      {"QUJD_w==", "Invalid symbol 95, offset 4.", false},
      {"Q=JD", "Invalid symbol 61, offset 1.", false},  // "=" before the end
      {"QU=D", "Invalid symbol 61, offset 2.", false},
      {"QQ==QUJD", "Invalid symbol 61, offset 2.", false},
      {"QQ===", "Invalid symbol 61, offset 2.", false},
      {"====", "Invalid symbol 61, offset 0.", false},
  };
  for (const auto& c : cases) {
    auto r = decode_strict(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in << " -> " << (r ? "ok" : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.out_or_error) << c.in;
  }
}

}  // namespace
}  // namespace tallymere::base64
