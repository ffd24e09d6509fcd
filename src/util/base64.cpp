/*
 * Decodes Base64 text into bytes and refuses input that is not in canonical form. Groups before
 * the last go through a table lookup, four symbols to three bytes; the last is gathered apart, as
 * only there may padding and leftover bits occur. The first fault found ends the decoding with its
 * text.
 */
#include "util/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tallymere::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPad = '=';
constexpr int kInvalid = -1;

// '=' is not in the alphabet, so it stays kInvalid, and padding before the last group is refused
// as an invalid symbol.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> kTable = make_table();

std::string invalid_symbol(std::size_t index, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, index);
}

}  // namespace

std::expected<std::string, std::string> decode_strict(std::string_view in) {
  const std::size_t n = in.size();
  // Everything but the last group decodes without padding; the last group (1 to 4 bytes) carries
  // the padding and the trailing bits.
  const std::size_t body = n % 4 == 0 ? (n >= 4 ? n - 4 : 0) : n - n % 4;
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = kTable[static_cast<unsigned char>(in[i])];
    if (v == kInvalid) return std::unexpected(invalid_symbol(i, static_cast<unsigned char>(in[i])));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
    }
  }

  std::size_t symbols = 0, padding = 0, first_pad = 0;
  std::uint32_t tail = 0;
  int last_value = 0;
  std::size_t last_index = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    std::size_t i = body + k;
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b == kPad) {
      // Padding may only take the third and fourth places of the group.
      if (k % 4 < 2) return std::unexpected(invalid_symbol(padding ? first_pad : i, b));
      if (!padding) first_pad = i;
      ++padding;
      continue;
    }
    // "QQ=A" is refused at its first '=', offset 2, not at the 'A' that shows the padding to be
    // misplaced.
    if (padding) return std::unexpected(invalid_symbol(first_pad, kPad));
    int v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(i, b));
    tail = (tail << 6) | static_cast<std::uint32_t>(v);
    last_value = v;
    last_index = i;
    ++symbols;
  }
  // A lone symbol holds 6 bits, less than a byte. Testing this before the padding makes "QQQQQ"
  // fail with its length, 5.
  if (symbols == 1) return std::unexpected(fmt::format("Invalid input length: {}", n));
  if ((symbols + padding) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  if (symbols == 0) return out;

  // For "QQ==" tail is 16 * 64 + 16 = 1040: 12 bits, so one byte and 4 unused bits, all zero, and
  // 1040 >> 4 is 65, 'A'. "QR==" has a 1 in the unused bits and is refused at offset 1.
  std::size_t bytes = symbols * 6 / 8;
  std::size_t unused_bits = symbols * 6 - bytes * 8;
  if (tail & ((1u << unused_bits) - 1))
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(kAlphabet[last_value]), last_index));
  tail >>= unused_bits;
  for (std::size_t j = bytes; j-- > 0;) out += static_cast<char>((tail >> (8 * j)) & 0xFF);
  return out;
}

}  // namespace tallymere::base64
