#pragma once
// The device-initialisation worker of one scan run: one device per turn, in rotation, sets each
// queued counter's clock and reads its name, then marks it ready, stores and announces the name.
// A failed device is tried again 30 turns later, without limit; failures reach no one.
#include <cstdint>
#include <optional>
#include <string>

#include "ble/gatt_command.hpp"
#include "ble/link.hpp"

namespace tallymere::ble {

inline constexpr std::string_view kInitTimingTrace = "init_timing";

// The queued devices (pending, not ready) in ascending byte order; the one at `pick` modulo their
// number, or none when there are none. Holds no lock after it returns.
std::optional<std::string> pick_next_device_init(const DeviceRegistry& registry, std::uint64_t pick);

class DeviceInitWorker {
 public:
  DeviceInitWorker(LinkContext ctx, std::uint64_t run) : ctx_(std::move(ctx)), run_(run) {}

  // What follows each pause: the tick, then the device work of the turn (pick, back-off, adapter,
  // prewarm wait, the exchange under GattGate and its success or failure work).
  void after_pause() { ++tick_; }
  void turn();

  std::uint64_t tick() const { return tick_; }
  std::uint64_t picks() const { return pick_; }

 private:
  // No newer scan has started: only then do the turn's registry writes and events belong to the
  // scan whose registry this is. (A plain stop keeps them: a turn in progress runs to its end.)
  bool run_is_latest() const { return ctx_.running->generation() == run_; }
  // `f(entry)` under the entry's exclusive lock, if it still exists and the run is the latest; the
  // check inside the lock is safe because a new run's generation is set before its registry is
  // emptied.
  template <class F>
  void update_entry(const std::string& id, F&& f);

  GattResult<std::string> exchange(central::Adapter& adapter, const std::string& id, bool set_clock);
  void on_success(central::Adapter& adapter, const std::string& id, const std::string& name);

  LinkContext ctx_;
  std::uint64_t run_;
  std::uint64_t tick_ = 0;
  std::uint64_t pick_ = 0;
};

// Runs turns until `run` is no longer current, checking before and after every pause. A turn in
// progress always runs to its end.
void run_device_init_worker(const LinkContext& ctx, std::uint64_t run);

}  // namespace tallymere::ble
