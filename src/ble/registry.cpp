/*
 * Copies out single entries, and empties or counts the registry shard by shard.
 */
#include "ble/registry.hpp"

namespace tallymere::ble {

std::optional<DeviceEntry> DeviceRegistry::get(std::string_view id) const {
  return read(id, [](const DeviceEntry* e) { return e ? std::optional(*e) : std::nullopt; });
}

void DeviceRegistry::clear() {
  for (Shard& s : shards_) {
    std::unique_lock lk(s.m);
    s.map.clear();
  }
}

// Only one shard is locked at a time, so during concurrent writes the sum may match no single
// moment.
std::size_t DeviceRegistry::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lk(s.m);
    n += s.map.size();
  }
  return n;
}

}  // namespace tallymere::ble
