/*
 * Initialises the queued counters of one scan run, one device per turn: it sets the clock if that
 * is still due, asks for the name and publishes the result. run_device_init_worker paces the
 * turns; each turn picks a device, lets a prewarm finish, takes the gate and runs exchange, then
 * hands the name to on_success or sets a back-off. Progress is kept in the shared registry, so a
 * later turn continues where a failed one stopped. Registry writes go through update_entry, which
 * drops them once the run is no longer the latest.
 */
#include "ble/init_worker.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "ble/debug_log.hpp"
#include "ble/device_events.hpp"
#include "db/profiles.hpp"
#include "runtime/runtime.hpp"

namespace tallymere::ble {

std::optional<std::string> pick_next_device_init(const DeviceRegistry& registry, std::uint64_t pick) {
  std::vector<std::string> queued;
  registry.for_each([&](const std::string& id, const DeviceEntry& e) {
    if (e.init_pending && !e.init_ready) queued.push_back(id);
  });
  if (queued.empty()) return std::nullopt;
  // Sorting makes the rotation independent of the order in which the registry visits its entries.
  std::sort(queued.begin(), queued.end());
  // With a, b and c queued, pick 4 gives 4 % 3 = 1, so b. The empty test above also keeps the
  // divisor from being zero.
  return queued[pick % queued.size()];
}

template <class F>
void DeviceInitWorker::update_entry(const std::string& id, F&& f) {
  // The entry is null when the device is not in the registry. That test and the run check happen
  // in the same registry call as the change.
  ctx_.registry->modify(id, [&](DeviceEntry* e) {
    if (e && run_is_latest()) f(*e);
  });
}

void DeviceInitWorker::turn() {
  auto picked = pick_next_device_init(*ctx_.registry, pick_);
  if (!picked) return;
  // Advanced before the checks below, so a turn that ends early still moves on: with a and b
  // queued and a backing off, the next turn reaches b.
  ++pick_;
  const std::string& id = *picked;
  // A device in back-off still takes its place in the rotation.
  const bool backing_off = ctx_.registry->read(
      id, [&](const DeviceEntry* e) { return e && e->retry_after_tick && tick_ < *e->retry_after_tick; });
  if (backing_off) return;
  // Copies the pointer and releases the state at once; the copy keeps this adapter alive for the
  // whole turn even if the slot gets another one.
  const std::shared_ptr<central::Adapter> adapter = ctx_.adapter_state->lock()->adapter;
  if (!adapter) return;
  // The clock confirmed in an earlier attempt of this scan is not set twice.
  const bool date_synced = ctx_.registry->read(id, [](const DeviceEntry* e) { return e && e->date_synced; });
  if (ctx_.metrics) ctx_.metrics->mark_init_started(id);

  // Before the gate, never under it, so that the prewarm can take the gate and finish.
  if (auto notifier = ctx_.prewarm ? ctx_.prewarm->slot(id) : nullptr)
    (void)wait_prewarm_cleared(*ctx_.prewarm, id, *notifier, rt::Clock::now() + ctx_.timing().prewarm_wait);

  // Reached even if the prewarm did not clear in time, as the result of that wait is ignored. The
  // gate is held to the end of the turn and so covers on_success as well.
  auto gate = ctx_.gatt_gate->acquire();
  release_previous_gatt_link(*adapter, *ctx_.adapter_state, id);
  auto name = exchange(*adapter, id, !date_synced);
  if (!name) {
    const std::uint64_t turns = ctx_.timing().init_retry_turns;
    // Stops at the maximum, since a wrapped sum would be a small tick that has already passed.
    // Normally tick 10 with 5 retry turns gives 15, and the device is taken again from tick 15 on.
    const std::uint64_t retry_at = tick_ > std::numeric_limits<std::uint64_t>::max() - turns
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : tick_ + turns;
    update_entry(id, [&](DeviceEntry& e) { e.retry_after_tick = retry_at; });
    return;
  }
  on_success(*adapter, id, *name);
}

GattResult<std::string> DeviceInitWorker::exchange(central::Adapter& adapter, const std::string& id, bool set_clock) {
  const LinkTiming& timing = ctx_.timing();
  const auto start = rt::Clock::now();
  auto opened = open_counter_session(adapter, id, timing);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Writes use the session's handles rather than the connection's, because a recovery may have
  // renewed the link.
  const GattSession& s = opened->session;

  if (set_clock) {
    // The time is read only now, so that the seconds spent on connecting do not make it stale.
    const auto spec = init_set_date_spec(clock_command_time(), timing);
    if (auto w = write_device_command(*s.peripheral, s.chars.write_char, spec.command); !w)
      return std::unexpected(std::move(w.error()));
    if (auto r = await_reply(spec, wait_setdate_reply, *s.stream); !r)
      return std::unexpected(std::move(r.error().text));
    // Stored before the name query: if that fails, the retry skips the clock and only asks for the
    // name.
    update_entry(id, [](DeviceEntry& e) { e.date_synced = true; });
  }

  // The same session and stream serve the name query.
  const auto spec = get_name_spec(timing);
  if (auto w = write_device_command(*s.peripheral, s.chars.write_char, spec.command); !w)
    return std::unexpected(std::move(w.error()));
  auto name = await_name_reply(spec, *s.stream);
  if (!name) return std::unexpected(std::move(name.error().text));

  const auto end = rt::Clock::now();
  const GattConnection& conn = opened->connection;
  // Only a complete exchange is sampled, as each failure returns earlier. With the characteristics
  // found at 900 ms and the end at 1500 ms, the two spans are 600 and 1500.
  if (ctx_.metrics)
    ctx_.metrics->record_gatt(GattSample{conn.resolve_ms, conn.connect_ms, conn.discover_ms,
                                         whole_ms(end - opened->chars_found), whole_ms(end - start),
                                         conn.discover_skipped});
  return std::move(*name);
}

void DeviceInitWorker::on_success(central::Adapter& adapter, const std::string& id, const std::string& name) {
  AppHandle& app = *ctx_.app;
  auto finished = [&] { return ctx_.metrics ? ctx_.metrics->record_init_finished(id) : std::nullopt; };

  // An empty name is a valid answer: the device becomes ready, but no profile name is stored or
  // saved.
  if (name.empty()) {
    update_entry(id, [](DeviceEntry& e) {
      e.retry_after_tick.reset();
      e.init_pending = false;
      e.date_synced = true;
      e.init_ready = true;
    });
    const auto ms = finished();
    if (!run_is_latest()) return;
    emit_device_init_ready(app, id, "");
    if (ms) emit_debug_log_line(app, kInitTimingTrace, fmt::format("{} init {}ms (no name)", id, *ms));
    return;
  }

  update_entry(id, [](DeviceEntry& e) { e.retry_after_tick.reset(); });
  const auto ms = finished();
  // Either flag alone takes the device out of pick_next_device_init. The name is set in the same
  // registry call that marks the entry ready.
  update_entry(id, [&](DeviceEntry& e) {
    e.profile_name = name;
    e.init_pending = false;
    e.date_synced = true;
    e.init_ready = true;
  });
  // A failed save changes nothing: the registry and the events still carry the name.
  if (ctx_.db) (void)db::persist_device_display_name(*ctx_.db, id, name);
  // The link stays open; a later exchange with another device closes it through
  // release_previous_gatt_link.
  record_held_link(*ctx_.adapter_state, id);
  // The events of a scan that a newer one has replaced would describe a registry that is gone.
  if (!run_is_latest()) return;
  emit_device_init_ready(app, id, name);
  emit_device_name_updated(app, id, name);
  if (ms)
    emit_debug_log_line(app, kInitTimingTrace,
                        fmt::format("设备 {} 初始化完成，耗时 {} ms（含 resolve + GATT 对时/取名称）", id, *ms));
  if (auto p = adapter.find_peripheral(central::PeripheralId{id}).value_or(nullptr)) {
    PeripheralRef ref(adapter, std::move(p));
    emit_device_snapshot(app, ref, *ctx_.registry);
  }
}

void run_device_init_worker(const LinkContext& ctx, std::uint64_t run) {
  DeviceInitWorker worker(ctx, run);
  while (ctx.running->is_current(run)) {
    rt::sleep_for(ctx.timing().init_pause);
    worker.after_pause();
    // The run may have been replaced during the pause. A turn already under way is not
    // interrupted, which is why update_entry checks the run again.
    if (!ctx.running->is_current(run)) return;
    try {
      worker.turn();
    } catch (const std::exception& e) {
      // A fault in one device's turn must not end the initialisation of every other device.
      std::fprintf(stderr, "[ble] initialisation turn failed: %s\n", e.what());
    }
  }
}

}  // namespace tallymere::ble
