#pragma once
// Shared states of the device link, registered at start-up and kept for the whole run.
#include <mutex>

#include "ble/gatt_states.hpp"
#include "ble/prewarm.hpp"
#include "ble/registry.hpp"
#include "ble/scan_flag.hpp"

namespace tallymere::ble {

// Timing samples and initialisation durations; filled by the GATT work, which is not built yet.
struct BleConnectionMetrics {
  std::mutex mutex;
};

}  // namespace tallymere::ble
