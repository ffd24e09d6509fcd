#pragma once
// A value behind a blocking mutex that remembers when a holder failed abnormally (an exception
// left the critical section): every later lock then reports the poisoned text.
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace tallymere {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Locked* owner) : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  // The guard, or the poisoned text (the lock is released again at once).
  std::expected<Guard, std::string> lock() {
    Guard g(this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return g;
  }
  bool poisoned() const { return poisoned_; }
  // For tests that need a poisoned lock.
  void mark_poisoned() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // written only while mutex_ is held
};

}  // namespace tallymere
