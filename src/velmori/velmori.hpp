#pragma once
// The counters' advertisement block: one AES-128 block (ECB, no padding) under the advertisement
// key, holding device type, firmware, the counter's date and today's laps.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallymere::velmori {

inline constexpr std::uint16_t kCompanyId = 0x07D7;
inline constexpr std::size_t kBlockSize = 16;

using AdvKey = std::array<std::uint8_t, 16>;

struct ParsedAdvertisement {
  std::uint8_t device_type = 0;
  std::uint8_t firmware = 0;
  std::uint32_t date = 0;  // yyyymmdd as a number
  std::uint16_t today_laps = 0;

  bool operator==(const ParsedAdvertisement&) const = default;
};

// 32 hex digits (either case) to a key; anything else gives none.
std::optional<AdvKey> parse_key_hex(std::string_view hex);

// The key supplied with the build (TALLYMERE_ADV_KEY_HEX). Never log or show it.
const AdvKey& build_key();

// Decrypts and decodes exactly 16 bytes; any other length gives none. Every 16-byte input decodes:
// nothing in the block is validated.
std::optional<ParsedAdvertisement> try_parse_encrypted_blob(std::span<const std::uint8_t> bytes,
                                                            const AdvKey& key = build_key());

// The scan-log detail of a decoded block:
// "类型=0x01 固件=0x0A 日期=20250114 当天圈数=300 广播增量=12", or "广播增量=—" without an increment.
std::string format_parsed_adv(const ParsedAdvertisement& adv, bool has_increment, std::uint16_t increment);

}  // namespace tallymere::velmori
