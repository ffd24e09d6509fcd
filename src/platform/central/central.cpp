/*
 * Converts between text and the values a Bluetooth LE central uses: UUIDs, peripheral ids and
 * adapter states. Uuid::parse brings the accepted spellings to 32 hex digits before decoding them,
 * and to_string writes the one dashed lower-case form. Adapter::find_peripheral scans what
 * peripherals() returns and passes its error on.
 */
#include "platform/central.hpp"

#include <cctype>

namespace tallymere::central {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 4 || text.size() == 8) {
    // Short forms sit in the first 32 bits of the base UUID.
    digits = std::string(8 - text.size(), '0') + std::string(text) + "00001000800000805f9b34fb";
  } else if (text.size() == 36) {
    // Dashes must stand at exactly these four places and nowhere else, which leaves 32 characters
    // for the decoder.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_here != (text[i] == '-')) return std::nullopt;
      if (!dash_here) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  // Bytes are stored in reading order. The short form "180d" becomes "0000180d" plus the base
  // tail, so bytes 2 and 3 are 0x18 and 0x0d.
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

PeripheralId peripheral_id_from_address(std::string_view address) {
  PeripheralId id;
  id.text.reserve(address.size());
  // The cast matters because tolower is undefined for negative char values.
  for (char c : address) id.text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return id;
}

std::string_view adapter_state_name(AdapterState state) {
  switch (state) {
    case AdapterState::powered_on: return "PoweredOn";
    case AdapterState::powered_off: return "PoweredOff";
    case AdapterState::unknown: break;
  }
  return "Unknown";
}

Result<std::shared_ptr<Peripheral>> Adapter::find_peripheral(const PeripheralId& id) {
  auto list = peripherals();
  if (!list) return std::unexpected(list.error());
  for (auto& p : *list) {
    if (p->id() == id) return p;
  }
  // An id that is not listed is a success holding a null pointer, so callers must check both the
  // result and the pointer.
  return std::shared_ptr<Peripheral>();
}

}  // namespace tallymere::central
