/*
 * Turns one encrypted 16-byte block into its advertisement fields and formats them as text. The
 * build's key is parsed at compile time, and other hex keys go through the same parser at run
 * time. Decoding uses a decryptor kept per thread, so threads share no cipher state and need no
 * lock, then reads little-endian fields from the first eight plaintext bytes.
 */
#include "velmori/velmori.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "app_config.hpp"

namespace tallymere::velmori {
namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::optional<AdvKey> parse_key(std::string_view hex) {
  // Checking the length first keeps the highest index below, 2 * 15 + 1 = 31, in range.
  if (hex.size() != 32) return std::nullopt;
  AdvKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "A7" gives 10 * 16 + 7 = 167.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

static_assert(parse_key(config::kAdvKeyHex).has_value(),
              "TALLYMERE_ADV_KEY_HEX must be 16 bytes written as 32 hex digits");

// One cipher context per thread, re-keyed only when another key comes in: the key schedule is
// the costly part of a one-block decrypt.
class Decryptor {
 public:
  Decryptor() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Decryptor() { EVP_CIPHER_CTX_free(ctx_); }
  // A copy would free the same context a second time.
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;

  bool decrypt(const AdvKey& key, const std::uint8_t* in, std::uint8_t* out) {
    if (!ctx_) return false;
    if (!keyed_ || key != key_) {
      keyed_ = EVP_DecryptInit_ex(ctx_, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
      if (!keyed_) return false;
      key_ = key;
    }
    // ECB without padding carries nothing from one block to the next and holds nothing back, so
    // one update per block is the whole decryption.
    int n = 0;
    if (EVP_DecryptUpdate(ctx_, out, &n, in, static_cast<int>(kBlockSize)) != 1) {
      // Forces a fresh key setup on the next call, even under the same key.
      keyed_ = false;
      return false;
    }
    return n == static_cast<int>(kBlockSize);
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  AdvKey key_{};
  bool keyed_ = false;
};

}  // namespace

std::optional<AdvKey> parse_key_hex(std::string_view hex) { return parse_key(hex); }

const AdvKey& build_key() {
  // The dereference relies on the static_assert above, which stops the build when the key does not
  // parse.
  static constexpr AdvKey key = *parse_key(config::kAdvKeyHex);
  return key;
}

std::optional<ParsedAdvertisement> try_parse_encrypted_blob(std::span<const std::uint8_t> bytes, const AdvKey& key) {
  if (bytes.size() != kBlockSize) return std::nullopt;
  thread_local Decryptor decryptor;
  std::array<std::uint8_t, kBlockSize> plain{};
  if (!decryptor.decrypt(key, bytes.data(), plain.data())) return std::nullopt;
  ParsedAdvertisement adv;
  adv.device_type = plain[0];
  adv.firmware = plain[1];
  // Lowest byte first: 02 FE 34 01 is 0x0134FE02, the date 20250114. Widening before the shifts
  // keeps the top byte out of a signed int's sign bit.
  adv.date = static_cast<std::uint32_t>(plain[2]) | static_cast<std::uint32_t>(plain[3]) << 8 |
             static_cast<std::uint32_t>(plain[4]) << 16 | static_cast<std::uint32_t>(plain[5]) << 24;
  // 2C 01 gives 44 + 256 = 300 laps.
  adv.today_laps = static_cast<std::uint16_t>(plain[6] | plain[7] << 8);
  return adv;
}

std::string format_parsed_adv(const ParsedAdvertisement& adv, bool has_increment, std::uint16_t increment) {
  std::string text = fmt::format("类型=0x{:02X} 固件=0x{:02X} 日期={} 当天圈数={}", adv.device_type, adv.firmware,
                                 adv.date, adv.today_laps);
  if (has_increment) {
    text += fmt::format(" 广播增量={}", increment);
  } else {
    text += " 广播增量=—";
  }
  return text;
}

}  // namespace tallymere::velmori
