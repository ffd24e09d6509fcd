#pragma once
// The task runtime: detached tasks on their own threads, which may block with time limits.
#include <functional>

namespace tallymere::rt {

// Runs `task` on a thread of its own and returns at once. Long-lived and blocking tasks never
// starve each other, since none shares a thread.
void spawn(std::function<void()> task);

}  // namespace tallymere::rt
