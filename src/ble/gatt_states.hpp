#pragma once
// The two states that serialise GATT traffic: the gate that every exchange holds from start to
// end, and the adapter of the running or last scan with the link that an exchange left open.
#include <memory>
#include <optional>
#include <string>

#include "platform/central.hpp"
#include "runtime/runtime.hpp"

namespace tallymere::ble {

struct AdapterSlot {
  // Stored by each scan task with the first adapter it finds, and again when it takes one after
  // an outage of the service or the adapter; never cleared, so the device commands keep working
  // after a stop.
  std::shared_ptr<central::Adapter> adapter;
  // The device whose GATT link the last recorded exchange left open.
  std::optional<std::string> gatt_held_device_id;
};

// Locked only for a short read or write, never across a wait; may be taken while GattGate is held,
// never the other way round.
struct BleAdapterState : rt::Mutex<AdapterSlot> {};

// One holder at a time, first come first served, no time limit.
struct GattGate : rt::FifoGate {};

}  // namespace tallymere::ble
