#pragma once
// Counter advertisement blocks as a counter encrypts them, under the tests' own key.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "velmori/velmori.hpp"

namespace tallymere::testing {

// The FIPS-197 appendix B key stands in for the counters' key.
inline const velmori::AdvKey kTestKey = *velmori::parse_key_hex("2b7e151628aed2a6abf7158809cf4f3c");

// AES-128-ECB without padding: `plain` must be whole 16-byte blocks.
inline std::vector<std::uint8_t> encrypt_blocks(std::span<const std::uint8_t> plain,
                                                const velmori::AdvKey& key = kTestKey) {
  if (plain.size() % 16 != 0) throw std::invalid_argument("encrypt_blocks takes whole blocks");
  std::vector<std::uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// One encrypted block: type, firmware, date (yyyymmdd) and today's laps little-endian, zeros to
// the end of the block, then `extra` bytes 0xEE.
inline std::vector<std::uint8_t> counter_block(std::uint16_t laps, std::uint32_t date = 20250114, std::uint8_t type = 1,
                                               std::uint8_t firmware = 10, std::size_t extra = 0) {
  std::uint8_t plain[16] = {type, firmware};
  for (int i = 0; i < 4; ++i) plain[2 + i] = static_cast<std::uint8_t>(date >> (8 * i));
  plain[6] = static_cast<std::uint8_t>(laps);
  plain[7] = static_cast<std::uint8_t>(laps >> 8);
  std::vector<std::uint8_t> out = encrypt_blocks(plain);
  out.insert(out.end(), extra, 0xEE);
  return out;
}

}  // namespace tallymere::testing
