// The advertisement decoder and its text form: exactly 16 bytes decode, to the fields that an
// independent AES-128 decryption of the block holds, under any key and after any other key; the
// scan-log text shows those fields.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "velmori/velmori.hpp"

namespace {

namespace v = tallymere::velmori;

std::array<std::uint8_t, 16> reference_decrypt(const v::AdvKey& key, const std::uint8_t* block) {
  std::array<std::uint8_t, 16> out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  FUZZ_CHECK(ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_DecryptUpdate(ctx, out.data(), &n, block, 16) == 1 &&
                 n == 16,
             "reference decryption failed");
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string reference_text(const v::ParsedAdvertisement& a, bool has_increment, unsigned increment) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "类型=0x%02X 固件=0x%02X 日期=%u 当天圈数=%u 广播增量=", a.device_type, a.firmware,
                a.date, static_cast<unsigned>(a.today_laps));
  std::string s(buf);
  s += has_increment ? std::to_string(increment) : "—";
  return s;
}

void check_block(const v::AdvKey& key, std::span<const std::uint8_t> bytes, bool has_increment, std::uint16_t inc) {
  const auto got = v::try_parse_encrypted_blob(bytes, key);
  if (bytes.size() != 16) {
    FUZZ_CHECK(!got, "a block of %zu bytes decoded", bytes.size());
    return;
  }
  FUZZ_CHECK(got, "a 16-byte block did not decode");
  const auto p = reference_decrypt(key, bytes.data());
  FUZZ_CHECK(got->device_type == p[0] && got->firmware == p[1], "type or firmware differ");
  FUZZ_CHECK(got->date == (p[2] | p[3] << 8 | p[4] << 16 | static_cast<std::uint32_t>(p[5]) << 24), "date differs");
  FUZZ_CHECK(got->today_laps == (p[6] | p[7] << 8), "laps differ");
  const std::string text = v::format_parsed_adv(*got, has_increment, inc);
  FUZZ_CHECK(text == reference_text(*got, has_increment, inc), "text form differs: %s", text.c_str());
}

}  // namespace

// Input: a key (16 bytes), a flag byte, two increment bytes, then the block.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 19) return 0;
  v::AdvKey key{};
  std::copy(data, data + 16, key.begin());
  const bool has_increment = data[16] & 1;
  const std::uint16_t inc = static_cast<std::uint16_t>(data[17] | data[18] << 8);
  const std::span<const std::uint8_t> block(data + 19, size - 19);
  check_block(key, block, has_increment, inc);
  // The build's key next, then the first key again: the decoder re-keys its context between them.
  check_block(v::build_key(), block, !has_increment, inc);
  check_block(key, block, has_increment, inc);
  return 0;
}
