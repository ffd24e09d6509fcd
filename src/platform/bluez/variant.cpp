/*
 * Turns loosely typed D-Bus variants into the central's own map, list and flag types. The variant
 * readers check the outer type before taking it, since a mismatched get throws in sdbus-c++, and
 * then pass over single entries they cannot use, so one bad entry costs only itself.
 */
#include "platform/bluez/variant.hpp"

namespace tallymere::central::bluez {

ManufacturerData read_manufacturer_data(const sdbus::Variant& v) {
  ManufacturerData out;
  if (!v.containsValueOfType<std::map<std::uint16_t, sdbus::Variant>>()) return out;
  for (const auto& [cid, inner] : v.get<std::map<std::uint16_t, sdbus::Variant>>()) {
    if (inner.containsValueOfType<std::vector<std::uint8_t>>()) out[cid] = inner.get<std::vector<std::uint8_t>>();
  }
  return out;
}

ServiceData read_service_data(const sdbus::Variant& v) {
  ServiceData out;
  if (!v.containsValueOfType<std::map<std::string, sdbus::Variant>>()) return out;
  for (const auto& [key, inner] : v.get<std::map<std::string, sdbus::Variant>>()) {
    // Two texts that parse to the same UUID share one entry and the later key wins: "ffe0" sorts
    // after its full form and replaces it.
    auto uuid = Uuid::parse(key);
    if (uuid && inner.containsValueOfType<std::vector<std::uint8_t>>())
      out[*uuid] = inner.get<std::vector<std::uint8_t>>();
  }
  return out;
}

std::vector<Uuid> read_uuids(const sdbus::Variant& v) {
  std::vector<Uuid> out;
  if (!v.containsValueOfType<std::vector<std::string>>()) return out;
  for (const auto& s : v.get<std::vector<std::string>>()) {
    if (auto u = Uuid::parse(s)) out.push_back(*u);
  }
  return out;
}

std::uint16_t read_char_flags(const std::vector<std::string>& flags) {
  static const std::map<std::string, std::uint16_t, std::less<>> kFlags = {
      {"broadcast", char_prop::broadcast},
      {"read", char_prop::read},
      {"write-without-response", char_prop::write_without_response},
      {"write", char_prop::write},
      {"notify", char_prop::notify},
      {"indicate", char_prop::indicate},
      {"authenticated-signed-writes", char_prop::authenticated_signed_writes},
      {"extended-properties", char_prop::extended_properties},
  };
  std::uint16_t bits = 0;
  for (const auto& f : flags) {
    // "write" with "write-without-response" gives 8 | 4 = 12; a repeated word changes nothing.
    if (auto it = kFlags.find(f); it != kFlags.end()) bits |= it->second;
  }
  return bits;
}

}  // namespace tallymere::central::bluez
