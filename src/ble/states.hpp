#pragma once
// Shared states of the device link, registered at start-up and kept for the whole run.
#include "ble/gatt_states.hpp"
#include "ble/metrics.hpp"
#include "ble/prewarm.hpp"
#include "ble/registry.hpp"
#include "ble/scan_flag.hpp"
