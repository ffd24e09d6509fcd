#include "ble/init_worker.hpp"

#include "lib/runtime.hpp"

namespace tallymere::ble {

void run_device_init_worker(const LinkContext& ctx, std::uint64_t run) {
  // The device work of a turn (picking a queued device and initialising it over GATT) is not
  // built yet; the turns, their pauses and their end with the run are.
  while (ctx.running->is_current(run)) {
    rt::sleep_for(ctx.timing().init_pause);
    if (!ctx.running->is_current(run)) return;
  }
}

}  // namespace tallymere::ble
