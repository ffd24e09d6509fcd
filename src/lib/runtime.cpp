/*
 * Runs each task on a detached thread, where an escaping std::exception is logged to stderr
 * instead of ending the process.
 */
#include "lib/runtime.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace tallymere::rt {

void spawn(std::function<void()> task) {
  std::thread([task = std::move(task)]() {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task ended abnormally: %s\n", e.what());
    }
  }).detach();
}

}  // namespace tallymere::rt
