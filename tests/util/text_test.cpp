/*
 * Checks the UTF-8 helpers on raw byte strings: lossy decoding, validity, trimming and scalar
 * counting. Non-ASCII input is written as hex escapes, so the bytes under test are fixed exactly.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace tallymere::text {
namespace {

TEST(Text, LossyDecodingReplacesEachMaximalInvalidPart) {
  // "a\xFF" and "b" are separate literals because a hex escape takes every hex digit after it, b
  // included.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    // Decoding leaves valid input untouched, so equality doubles as the expected validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n\r\x0b\x0c"
                 "a b"
                 "\xC2\xA0\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x")
      << "zero-width space is not white space";
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(scalar_count("\xE4\xB8\xAD"
                         "a"),
            2u);
}

}  // namespace
}  // namespace tallymere::text
