/*
 * Holds byte strings under random names until they are fetched once, pushed out by newer ones or
 * expired; put and take share entries_ under one mutex and drop expired entries first.
 */
#include "lib/reply_bytes.hpp"

#include <algorithm>

#include "util/random_hex.hpp"

namespace tallymere {

std::string ReplyBytes::put(std::string bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::string name = random_hex(16);
  std::lock_guard lock(mutex_);
  drop_expired(now);
  while (!entries_.empty() && entries_.size() >= capacity_) entries_.pop_front();
  // With the default capacity of 4, a fifth reply has just pushed out the oldest.
  entries_.push_back({name, std::move(bytes), now + lifetime_});
  return std::string(kPathPrefix) + name;
}

std::optional<std::string> ReplyBytes::take(std::string_view path) {
  if (!path.starts_with(kPathPrefix)) return std::nullopt;
  const std::string_view name = path.substr(kPathPrefix.size());
  std::lock_guard lock(mutex_);
  drop_expired(std::chrono::steady_clock::now());
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (it == entries_.end()) return std::nullopt;
  std::string bytes = std::move(it->bytes);
  entries_.erase(it);
  return bytes;
}

// The caller holds mutex_. An entry is gone at the very moment its lifetime ends, not after it.
void ReplyBytes::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return e.until <= now; });
}

}  // namespace tallymere
