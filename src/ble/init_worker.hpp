#pragma once
// The device-initialisation worker of one scan run.
#include <cstdint>

#include "ble/link.hpp"

namespace tallymere::ble {

// Runs turns until `run` is no longer current, checking before and after every pause.
void run_device_init_worker(const LinkContext& ctx, std::uint64_t run);

}  // namespace tallymere::ble
