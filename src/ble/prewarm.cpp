#include "ble/prewarm.hpp"

namespace tallymere::ble {

std::shared_ptr<rt::Notifier> GattPrewarmCoordinator::slot(std::string_view id) const {
  std::lock_guard lk(m_);
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second;
}

std::shared_ptr<rt::Notifier> GattPrewarmCoordinator::try_insert(std::string_view id) {
  std::lock_guard lk(m_);
  if (slots_.find(id) != slots_.end()) return nullptr;
  auto n = std::make_shared<rt::Notifier>();
  slots_.emplace(std::string(id), n);
  return n;
}

void GattPrewarmCoordinator::remove(std::string_view id) {
  std::lock_guard lk(m_);
  if (auto it = slots_.find(id); it != slots_.end()) slots_.erase(it);
}

void GattPrewarmCoordinator::schedule(const std::shared_ptr<GattPrewarmCoordinator>& self,
                                      std::shared_ptr<central::Adapter> adapter, std::string id,
                                      std::shared_ptr<GattGate> gate, std::shared_ptr<BleAdapterState> adapter_state,
                                      const LinkTiming& timing) {
  auto notifier = self->try_insert(id);
  if (!notifier) return;
  self->started_.fetch_add(1);
  PrewarmTask task{std::move(id), std::move(adapter), std::move(gate), std::move(adapter_state), self,
                   std::move(notifier), timing};
  const std::string key = task.id;
  try {
    rt::spawn([task = std::move(task)]() mutable { run_gatt_prewarm(std::move(task)); });
  } catch (...) {
    // A prewarm is only a head start: skip it, but leave no slot that would hold the worker back.
    self->remove(key);
  }
}

void run_gatt_prewarm(PrewarmTask task) {
  auto held = task.gate->acquire();
  // The connection work under the gate (resolve, connect, discover) is not built yet: the task
  // only takes its turn at the gate and clears its slot.
  held.release();
  task.coordinator->remove(task.id);
  task.notifier->notify_waiters();
}

}  // namespace tallymere::ble
