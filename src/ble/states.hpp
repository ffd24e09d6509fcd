#pragma once
// Shared states of the device link. The scan and GATT work fills them in; at start-up they are
// registered empty.
#include <mutex>

namespace tallymere::ble {

class DeviceRegistry {
 public:
  DeviceRegistry() = default;
};

struct BleAdapterState {
  std::mutex mutex;
};

struct GattGate {
  std::mutex mutex;
};

class GattPrewarmCoordinator {
 public:
  GattPrewarmCoordinator() = default;
};

struct BleConnectionMetrics {
  std::mutex mutex;
};

}  // namespace tallymere::ble
