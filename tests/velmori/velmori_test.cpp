/*
 * Checks how one encrypted 16-byte block becomes a record, how hex keys are parsed and how a
 * record is printed. Blocks start as hex text, are encrypted by a test helper where needed, and go
 * through try_parse_encrypted_blob for comparison with expected fields. Fixed ciphertexts anchor
 * the round trip, since an error shared by encryption and decryption would otherwise cancel out.
 */
#include "velmori/velmori.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/counter_block.hpp"

namespace tallymere::velmori {
namespace {

// Writing the bound as i + 1 < size avoids unsigned underflow on empty input and drops an odd last
// digit. A pair such as "zz" makes stoul throw, which fails the test.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

using testing::kTestKey;

// Takes the key first, while encrypt_blocks takes it last.
std::vector<std::uint8_t> encrypt(const AdvKey& key, const std::vector<std::uint8_t>& plain) {
  return testing::encrypt_blocks(plain, key);
}

TEST(VelmoriDecrypt, Fips197KnownAnswerDecryptsToTheAppendixPlaintext) {
  // FIPS-197 C.1: key 00..0f, plaintext 00112233..ff, ciphertext 69c4e0d8..c55a. Decrypting must
  // give the plaintext back, which proves the inverse cipher is used (not the forward one).
  const AdvKey key = *parse_key_hex("000102030405060708090a0b0c0d0e0f");
  const auto adv = try_parse_encrypted_blob(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), key);
  ASSERT_TRUE(adv);
  // The plaintext starts 00 11 22 33 44 55 66 77: type, firmware, four date bytes, then two lap
  // bytes. Low byte first, 22 33 44 55 reads as 0x55443322 and 66 77 as 0x7766.
  EXPECT_EQ(adv->device_type, 0x00);
  EXPECT_EQ(adv->firmware, 0x11);
  EXPECT_EQ(adv->date, 0x55443322u);
  EXPECT_EQ(adv->today_laps, 0x7766);
}

struct BlockCase {
  const char* name;
  const char* plain;   // for reading the table; the cipher text below was made from it
  const char* cipher;  // openssl enc -aes-128-ecb -nopad -K 2b7e1516...
  ParsedAdvertisement want;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a row would print as raw bytes,
// pointer values included.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class VelmoriBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(VelmoriBlocks, DecodesFieldsLittleEndian) {
  const BlockCase& c = GetParam();
  const auto cipher = hex(c.cipher);
  // Ties the plain column to the cipher column before decoding, so a mistyped row is reported as
  // such and not as a decoder failure.
  ASSERT_EQ(encrypt(kTestKey, hex(c.plain)), cipher) << "table row is inconsistent";
  const auto adv = try_parse_encrypted_blob(cipher, kTestKey);
  ASSERT_TRUE(adv);
  EXPECT_EQ(*adv, c.want);
}

// Row names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. In "typical", date bytes 02 fe 34 01 give 0x0134FE02 = 20250114, and lap bytes 2c
// 01 give 0x012C = 300.
INSTANTIATE_TEST_SUITE_P(TestKey, VelmoriBlocks,
                         ::testing::Values(BlockCase{"typical",
                                                     "010a02fe34012c010000000000000000",
                                                     "470843dad6b023c47e6fa8c989222b62",
                                                     {1, 10, 20250114, 300}},
                                           BlockCase{"tail_ignored",
                                                     "010a02fe34012c01deadbeef01234567",
                                                     "9ce4a38db392de79fa97252f8eb6d744",
                                                     {1, 10, 20250114, 300}},
                                           BlockCase{"zero_laps",
                                                     "0000010203040000ffffffffffffffff",
                                                     "b55d3246009248dfa950194aba7e39df",
                                                     {0, 0, 0x04030201, 0}},
                                           BlockCase{"max_laps",
                                                     "07ff02fe3401ffff0000000000000000",
                                                     "973fc8eb0d8decd90b8599a598017d78",
                                                     {7, 0xFF, 20250114, 65535}},
                                           BlockCase{"all_ones",
                                                     "ffffffffffffffffffffffffffffffff",
                                                     "8af2860142f786f409307c1a3f7eaaac",
                                                     {0xFF, 0xFF, 0xFFFFFFFFu, 65535}}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(VelmoriDecrypt, PlaintextBytes8To15NeverChangeTheRecord) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> plain = hex("030c02fe34019a020000000000000000");
  const auto base = try_parse_encrypted_blob(encrypt(kTestKey, plain), kTestKey);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, (ParsedAdvertisement{3, 12, 20250114, 666}));
  for (int round = 0; round < 50; ++round) {
    for (std::size_t i = 8; i < 16; ++i) plain[i] = static_cast<std::uint8_t>(rng());
    // Compares whole results, not dereferenced ones; base holds a value, so a failed decode counts
    // as a mismatch.
    EXPECT_EQ(try_parse_encrypted_blob(encrypt(kTestKey, plain), kTestKey), base);
  }
}

TEST(VelmoriDecrypt, OnlyExactlySixteenBytesDecode) {
  const auto block = hex("470843dad6b023c47e6fa8c989222b62");
  std::vector<std::uint8_t> longer = block;
  longer.insert(longer.end(), {0xAA, 0xBB, 0xCC, 0xDD});
  // The 17- and 20-byte inputs begin with a good block, so a decoder checking only for a minimum
  // length would wrongly accept them.
  for (std::size_t n : {0u, 1u, 15u, 17u, 20u, 32u}) {
    std::vector<std::uint8_t> bytes(longer.begin(), longer.begin() + std::min<std::size_t>(n, longer.size()));
    // Changes the size only for n = 32, where the 20 copied bytes gain 12 zeros; two full blocks
    // must be refused too.
    bytes.resize(n, 0);
    EXPECT_FALSE(try_parse_encrypted_blob(bytes, kTestKey)) << n << " bytes";
  }
  // A 20-byte payload is the caller's to cut: its first 16 bytes decode as the block itself.
  EXPECT_EQ(try_parse_encrypted_blob(std::span(longer).first(16), kTestKey), try_parse_encrypted_blob(block, kTestKey));
}

TEST(VelmoriDecrypt, KeysAlternatingOnOneThreadEachDecodeTheirOwnBlock) {
  // The per-thread cipher context is re-keyed when the key changes; a stale key would garble this.
  const AdvKey fips = *parse_key_hex("000102030405060708090a0b0c0d0e0f");
  const auto a = hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  const auto b = hex("470843dad6b023c47e6fa8c989222b62");
  // One pass switches only from fips to kTestKey; repeating it also covers the switch back.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(try_parse_encrypted_blob(a, fips)->firmware, 0x11);
    EXPECT_EQ(try_parse_encrypted_blob(b, kTestKey)->today_laps, 300);
  }
}

TEST(VelmoriKey, HexKeyParsing) {
  EXPECT_TRUE(parse_key_hex("2B7E151628AED2A6ABF7158809CF4F3C"));
  EXPECT_EQ(parse_key_hex("2B7E151628AED2A6ABF7158809CF4F3C"), parse_key_hex("2b7e151628aed2a6abf7158809cf4f3c"));
  EXPECT_FALSE(parse_key_hex(""));
  EXPECT_FALSE(parse_key_hex("2b7e151628aed2a6abf7158809cf4f3"));    // 31 digits
  EXPECT_FALSE(parse_key_hex("2b7e151628aed2a6abf7158809cf4f3c0"));  // 33 digits
  EXPECT_FALSE(parse_key_hex("2b7e151628aed2a6abf7158809cf4f3g"));
  // A space replaces one digit, keeping the length at 32, so a length check alone would not reject
  // this.
  EXPECT_FALSE(parse_key_hex("2b7e1516 8aed2a6abf7158809cf4f3c"));
}

TEST(VelmoriFormat, TextForms) {
  const ParsedAdvertisement adv{1, 10, 20250114, 300};
  EXPECT_EQ(format_parsed_adv(adv, true, 12), "类型=0x01 固件=0x0A 日期=20250114 当天圈数=300 广播增量=12");
  // With the flag false, the 12 passed in must not show.
  EXPECT_EQ(format_parsed_adv(adv, false, 12), "类型=0x01 固件=0x0A 日期=20250114 当天圈数=300 广播增量=—");
  // An increment of 0 is still an increment, not the dash.
  EXPECT_EQ(format_parsed_adv(adv, true, 0), "类型=0x01 固件=0x0A 日期=20250114 当天圈数=300 广播增量=0");
  // Type and firmware are padded to two uppercase hex digits, while the date is a plain number
  // without padding, so 0 prints as one digit.
  EXPECT_EQ(format_parsed_adv({0, 0xAB, 0, 0}, false, 0), "类型=0x00 固件=0xAB 日期=0 当天圈数=0 广播增量=—");
  // Every field at its maximum: a date formatted as signed 32-bit would print -1 here.
  EXPECT_EQ(format_parsed_adv({0xFF, 0xFF, 4294967295u, 65535}, true, 65535),
            "类型=0xFF 固件=0xFF 日期=4294967295 当天圈数=65535 广播增量=65535");
}

}  // namespace
}  // namespace tallymere::velmori
