#pragma once
// Polls a condition that changes without an event to wait for.
#include <chrono>
#include <thread>

namespace tallymere::testing {

// True once `pred` holds, false when `limit` passes first; `pred` is tried every `poll`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(3),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tallymere::testing
