#pragma once
// The device registry: what the device link knows of every peripheral seen since the last scan
// start. A sharded map; each shard has a reader-writer lock that is held for one read or one
// update and never across a wait.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmori/velmori.hpp"

namespace tallymere::ble {

struct DeviceEntry {
  // Worker tick before which a failed device is not tried again.
  std::optional<std::uint64_t> retry_after_tick;
  // The advertised local name; a reported name replaces it, a missing one keeps it.
  std::optional<std::string> local_name;
  // The saved or device-reported display name (an empty text counts as present).
  std::optional<std::string> profile_name;
  bool has_advert = false;
  velmori::ParsedAdvertisement advert{};
  // Today's laps of the previous snapshot: the base of the next increment.
  bool has_prev_laps = false;
  std::uint16_t prev_laps = 0;
  bool init_pending = false;
  bool date_synced = false;
  bool init_ready = false;

  bool operator==(const DeviceEntry&) const = default;
};

class DeviceRegistry {
 public:
  static constexpr std::size_t kShards = 16;

  DeviceRegistry() = default;
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // `f(const DeviceEntry*)` under the shard's shared lock; null when there is no entry.
  template <class F>
  decltype(auto) read(std::string_view id, F&& f) const {
    const Shard& s = shard(id);
    std::shared_lock lk(s.m);
    auto it = s.map.find(id);
    return std::invoke(std::forward<F>(f), it == s.map.end() ? nullptr : &it->second);
  }
  // `f(DeviceEntry&)` under the exclusive lock, creating a default entry when there is none.
  template <class F>
  decltype(auto) update(std::string_view id, F&& f) {
    Shard& s = shard(id);
    std::unique_lock lk(s.m);
    auto it = s.map.find(id);
    if (it == s.map.end()) it = s.map.emplace(std::string(id), DeviceEntry{}).first;
    return std::invoke(std::forward<F>(f), it->second);
  }
  // `f(DeviceEntry*)` under the exclusive lock without creating; null when there is no entry.
  template <class F>
  decltype(auto) modify(std::string_view id, F&& f) {
    Shard& s = shard(id);
    std::unique_lock lk(s.m);
    auto it = s.map.find(id);
    return std::invoke(std::forward<F>(f), it == s.map.end() ? nullptr : &it->second);
  }
  // `f(id, entry)` for every entry, one shard at a time under its shared lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.m);
      for (const auto& [id, e] : s.map) f(id, e);
    }
  }

  // A copy of the entry, or none.
  std::optional<DeviceEntry> get(std::string_view id) const;
  // Drops every entry (at scan start).
  void clear();
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex m;
    std::unordered_map<std::string, DeviceEntry, Hash, std::equal_to<>> map;
  };
  Shard& shard(std::string_view id) { return shards_[Hash{}(id) % kShards]; }
  const Shard& shard(std::string_view id) const { return shards_[Hash{}(id) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace tallymere::ble
