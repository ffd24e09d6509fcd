#pragma once
// Reading BlueZ's D-Bus values: property maps and the shapes of advertisement data, UUID lists and
// characteristic flags. A value of an unexpected type reads as absent (or is left out).
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/central.hpp"

namespace tallymere::central::bluez {

inline constexpr const char* kBluezName = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";

using VariantMap = std::map<std::string, sdbus::Variant>;
using InterfaceMap = std::map<std::string, VariantMap>;
using ManagedObjects = std::map<sdbus::ObjectPath, InterfaceMap>;

// The property `key` when present with type T.
template <class T>
std::optional<T> prop(const VariantMap& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// a{qv} of byte arrays.
ManufacturerData read_manufacturer_data(const sdbus::Variant& v);
// a{sv} of byte arrays, keyed by UUID text.
ServiceData read_service_data(const sdbus::Variant& v);
// as of UUID texts; texts that are no UUID are left out.
std::vector<Uuid> read_uuids(const sdbus::Variant& v);
// The characteristic's flag words as char_prop bits; unknown words are ignored.
std::uint16_t read_char_flags(const std::vector<std::string>& flags);

}  // namespace tallymere::central::bluez
