#include "ble/prewarm.hpp"

#include "ble/gatt_session.hpp"

namespace tallymere::ble {
namespace {

// Steps under the gate; any failure only ends the prewarm early.
void warm_up(const PrewarmTask& task) {
  if (!task.adapter) return;
  central::Adapter& adapter = *task.adapter;
  release_previous_gatt_link(adapter, *task.adapter_state, task.id);
  auto resolved = resolve_peripheral_from_cache(adapter, task.id, task.timing);
  if (!resolved) return;
  central::Peripheral& p = *resolved->peripheral;
  if (gatt_chars_present(p)) return;  // already warm
  auto connected = p.is_connected();  // a failed query counts as not connected
  if (!connected || !*connected) {
    if (!p.connect()) return;
  }
  (void)discover_services_with_retry(p, task.timing);
}

}  // namespace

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
  PrewarmTask task{std::move(id), std::move(adapter),  std::move(gate), std::move(adapter_state),
                   self,          std::move(notifier), timing};
  const std::string key = task.id;
  try {
    rt::spawn([task = std::move(task)]() mutable { run_gatt_prewarm(std::move(task)); });
  } catch (...) {
    // A prewarm is only a head start: skip it, but leave no slot that would hold the worker back.
    self->remove(key);
  }
}

void run_gatt_prewarm(PrewarmTask task) {
  {
    auto held = task.gate->acquire();
    try {
      warm_up(task);
    } catch (const std::exception&) {
      // Still only a head start: the slot must go, or the worker would wait for it in vain.
    }
  }
  task.coordinator->remove(task.id);
  task.notifier->notify_waiters();
}

bool wait_prewarm_cleared(const GattPrewarmCoordinator& coordinator, std::string_view id, const rt::Notifier& notifier,
                          rt::Clock::time_point deadline) {
  while (true) {
    // The ticket comes before the check, so a wake between the two is not missed.
    const auto ticket = notifier.prepare();
    if (!coordinator.has_slot(id)) return true;
    if (deadline == rt::Clock::time_point::max()) {
      notifier.wait(ticket);
    } else if (!notifier.wait_until(ticket, deadline)) {
      return !coordinator.has_slot(id);
    }
  }
}

}  // namespace tallymere::ble
