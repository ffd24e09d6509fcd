#pragma once
// Connection prewarm: one slot per device whose prewarm is scheduled or running, so that at most
// one prewarm per device exists and the initialisation worker can wait for it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ble/gatt_states.hpp"
#include "ble/timing.hpp"
#include "platform/central.hpp"
#include "runtime/runtime.hpp"

namespace tallymere::ble {

class GattPrewarmCoordinator {
 public:
  GattPrewarmCoordinator() = default;
  GattPrewarmCoordinator(const GattPrewarmCoordinator&) = delete;
  GattPrewarmCoordinator& operator=(const GattPrewarmCoordinator&) = delete;

  // The notifier of the device's slot, or null when it has none.
  std::shared_ptr<rt::Notifier> slot(std::string_view id) const;
  bool has_slot(std::string_view id) const { return slot(id) != nullptr; }
  // Inserts a slot with a new notifier and returns it; null (and nothing changed) when the device
  // already has one.
  std::shared_ptr<rt::Notifier> try_insert(std::string_view id);
  void remove(std::string_view id);
  // Prewarm tasks started since start-up (diagnostics).
  std::uint64_t started() const { return started_.load(); }

  // Starts a prewarm of `id` unless one is scheduled or running; returns at once.
  static void schedule(const std::shared_ptr<GattPrewarmCoordinator>& self, std::shared_ptr<central::Adapter> adapter,
                       std::string id, std::shared_ptr<GattGate> gate, std::shared_ptr<BleAdapterState> adapter_state,
                       const LinkTiming& timing);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex m_;
  std::unordered_map<std::string, std::shared_ptr<rt::Notifier>, Hash, std::equal_to<>> slots_;
  std::atomic<std::uint64_t> started_{0};
};

// What one prewarm task owns.
struct PrewarmTask {
  std::string id;
  std::shared_ptr<central::Adapter> adapter;
  std::shared_ptr<GattGate> gate;
  std::shared_ptr<BleAdapterState> adapter_state;
  std::shared_ptr<GattPrewarmCoordinator> coordinator;
  std::shared_ptr<rt::Notifier> notifier;
  LinkTiming timing;
};

// The task body: under the gate, releases the link held for another device, finds the device in
// the adapter's cache and, unless its characteristics are already known, connects it (when not
// connected) and discovers its services. It writes, subscribes, stores and reports nothing, and
// leaves the link open. Whatever path it takes, it ends by releasing the gate, removing its slot
// and then waking every waiter, in that order.
void run_gatt_prewarm(PrewarmTask task);

// Returns once the coordinator has no slot for `id` (true), or false when `deadline` passes first.
// `notifier` is the slot's, taken when the caller found it. Never waits while holding GattGate.
bool wait_prewarm_cleared(const GattPrewarmCoordinator& coordinator, std::string_view id, const rt::Notifier& notifier,
                          rt::Clock::time_point deadline = rt::Clock::time_point::max());

}  // namespace tallymere::ble
