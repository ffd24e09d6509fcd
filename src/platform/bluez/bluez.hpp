#pragma once
// The BLE central over BlueZ on the system D-Bus. One client per manager: its own bus connection
// and event-loop thread, and a cache of BlueZ's objects that ObjectManager and PropertiesChanged
// signals keep current. Peripherals, properties and characteristics are served from that cache;
// only actions (scan, connect, write, subscribe) go to BlueZ.
#include <chrono>

#include "platform/central.hpp"

namespace tallymere::central {

// The BlueZ client's own limits (the device link's waits are separate, see ble/timing.hpp).
struct BluezOptions {
  // Any D-Bus call to BlueZ other than those below.
  std::chrono::milliseconds call_timeout{10'000};
  // Device1.Connect; an LE connection to a weak advertiser takes a while.
  std::chrono::milliseconds connect_timeout{30'000};
  // After Connect returned: until BlueZ reports ServicesResolved.
  std::chrono::milliseconds services_resolved_timeout{20'000};
  // After Disconnect returned: until BlueZ reports the link down.
  std::chrono::milliseconds disconnect_wait{5'000};
};

// A manager over its own connection to the system D-Bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
// Fails with a clear text when the bus or org.bluez is not there.
Result<std::shared_ptr<Manager>> bluez_manager(const BluezOptions& options = {});
ManagerFactory bluez_manager_factory(BluezOptions options = {});

}  // namespace tallymere::central
