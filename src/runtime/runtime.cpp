/*
 * Implements detached tasks, the ticket gate and the notifier. Gate and notifier work alike: a
 * counter changes under the mutex, all waiters are woken after it is released, and each waiter
 * checks the counter against the number it took earlier.
 */
#include "runtime/runtime.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace tallymere::rt {

void spawn(std::function<void()> task) {
  std::thread([task = std::move(task)]() {
    // Caught here because an exception that leaves a thread's function ends the whole process.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task ended abnormally: %s\n", e.what());
    }
  }).detach();
}

void sleep_for(Clock::duration d) {
  if (d > Clock::duration::zero()) std::this_thread::sleep_for(d);
}

// With the gate free at 0/0, the first caller draws ticket 0 and passes at once. The next draws 1
// and waits until the first guard's release raises serving_ to 1.
FifoGate::Guard FifoGate::acquire() {
  std::unique_lock lk(m_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lk, [&] { return serving_ == ticket; });
  return Guard(this);
}

std::optional<FifoGate::Guard> FifoGate::try_acquire() {
  std::lock_guard lk(m_);
  if (next_ticket_ != serving_) return std::nullopt;
  ++next_ticket_;
  return Guard(this);
}

std::uint64_t FifoGate::queued() const {
  std::lock_guard lk(m_);
  return next_ticket_ - serving_;
}

void FifoGate::unlock() {
  {
    std::lock_guard lk(m_);
    ++serving_;
  }
  // Every waiter checks its own ticket; only the next one proceeds.
  cv_.notify_all();
}

Notifier::Ticket Notifier::prepare() const {
  std::lock_guard lk(m_);
  return Ticket{generation_};
}

void Notifier::notify_waiters() {
  {
    std::lock_guard lk(m_);
    ++generation_;
  }
  cv_.notify_all();
}

void Notifier::wait(Ticket t) const {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return generation_ != t.generation; });
}

bool Notifier::wait_until(Ticket t, Clock::time_point deadline) const {
  std::unique_lock lk(m_);
  return cv_.wait_until(lk, deadline, [&] { return generation_ != t.generation; });
}

}  // namespace tallymere::rt
