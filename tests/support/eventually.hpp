#pragma once
// Polls a condition that changes without an event to wait for.
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tallymere::testing {

// Limits are upper bounds on what a loaded machine may take; a passing wait returns at once, so
// they are stretched (x3 unless TALLYMERE_TEST_WAIT_SCALE says otherwise), as the window tests' are.
inline std::chrono::milliseconds scaled_wait(std::chrono::milliseconds limit) {
  static const double scale = [] {
    const char* text = std::getenv("TALLYMERE_TEST_WAIT_SCALE");
    const double value = text ? std::atof(text) : 0.0;
    return value > 0.0 ? value : 3.0;
  }();
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * scale));
}

// True once `pred` holds, false when `limit` (scaled) passes first; `pred` is tried every `poll`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(3),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + scaled_wait(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tallymere::testing
