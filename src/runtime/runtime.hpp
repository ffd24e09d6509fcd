#pragma once
// The task runtime: detached tasks on their own threads, which may block with time limits, and the
// few waiting primitives those tasks share (sleep, a first-come-first-served gate, a mutex with
// try-lock, a notifier that wakes everyone waiting now, a channel with timed receive).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tallymere::rt {

using Clock = std::chrono::steady_clock;

// Runs `task` on a thread of its own and returns at once. Long-lived and blocking tasks never
// starve each other, since none shares a thread.
void spawn(std::function<void()> task);

void sleep_for(Clock::duration d);

// A lock without a value whose waiters are served strictly in arrival order (a ticket lock).
// A wait has no time limit.
class FifoGate {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (gate_) std::exchange(gate_, nullptr)->unlock();
    }
    bool owns() const { return gate_ != nullptr; }

   private:
    friend class FifoGate;
    explicit Guard(FifoGate* gate) : gate_(gate) {}
    FifoGate* gate_ = nullptr;
  };

  FifoGate() = default;
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  Guard acquire();
  // Succeeds only when nobody holds the gate and nobody waits for it, so it never overtakes.
  std::optional<Guard> try_acquire();
  // Holder plus waiters; for diagnostics and tests.
  std::uint64_t queued() const;

 private:
  void unlock();
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A value behind a FifoGate: lock() waits its turn, try_lock() gives up at once when busy.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void release() {
      gate_.release();
      value_ = nullptr;
    }

   private:
    friend class Mutex;
    Guard(FifoGate::Guard gate, T* value) : gate_(std::move(gate)), value_(value) {}
    FifoGate::Guard gate_;
    T* value_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(gate_.acquire(), &value_); }
  std::optional<Guard> try_lock() {
    auto g = gate_.try_acquire();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  FifoGate gate_;
  T value_{};
};

// Wakes every task waiting at the moment of notify_waiters; stores no permit for later waiters.
// To never miss a wake between checking a condition and waiting, take a ticket first, then check,
// then wait with that ticket: a notify after the ticket was taken ends the wait at once.
class Notifier {
 public:
  struct Ticket {
    std::uint64_t generation;
  };

  Ticket prepare() const;
  void notify_waiters();
  // Each returns true when woken by a notify after the ticket, false when the time ran out.
  void wait(Ticket t) const;
  bool wait_until(Ticket t, Clock::time_point deadline) const;
  bool wait_for(Ticket t, Clock::duration d) const { return wait_until(t, Clock::now() + d); }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

enum class RecvStatus { item, ended, timed_out };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> item;  // set exactly when status is item

  bool has_item() const { return status == RecvStatus::item; }
  bool ended() const { return status == RecvStatus::ended; }
  bool timed_out() const { return status == RecvStatus::timed_out; }
};

// An unbounded first-in-first-out queue between producers and one reader. After close() the reader
// still gets what was queued, then "ended".
template <class T>
class Channel {
 public:
  // Returns false when the channel is closed (the item is dropped).
  bool send(T item) {
    {
      std::lock_guard lk(m_);
      if (closed_) return false;
      queue_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::size_t pending() const {
    std::lock_guard lk(m_);
    return queue_.size();
  }

  Received<T> receive() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    return take(lk);
  }
  Received<T> receive_until(Clock::time_point deadline) {
    std::unique_lock lk(m_);
    if (!cv_.wait_until(lk, deadline, [&] { return !queue_.empty() || closed_; }))
      return {RecvStatus::timed_out, std::nullopt};
    return take(lk);
  }
  Received<T> receive_for(Clock::duration d) { return receive_until(Clock::now() + d); }
  // Without waiting: an item, "ended", or "timed_out" when nothing is queued yet.
  Received<T> try_receive() {
    std::unique_lock lk(m_);
    if (queue_.empty() && !closed_) return {RecvStatus::timed_out, std::nullopt};
    return take(lk);
  }

 private:
  Received<T> take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return {RecvStatus::ended, std::nullopt};
    Received<T> r{RecvStatus::item, std::move(queue_.front())};
    queue_.pop_front();
    return r;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// Fan-out to the channels that listeners still hold: sends to each live one and forgets those
// that are gone or closed.
template <class S, class T>
void send_all(std::vector<std::weak_ptr<S>>& streams, const T& item) {
  std::erase_if(streams, [&](std::weak_ptr<S>& w) {
    auto s = w.lock();
    return !s || !s->send(item);
  });
}

template <class S>
void close_all(std::vector<std::weak_ptr<S>>& streams) {
  for (auto& w : streams)
    if (auto s = w.lock()) s->close();
  streams.clear();
}

}  // namespace tallymere::rt
