#pragma once
// An adapter of the BlueZ client: discovery with the LE filter, its event streams, and the
// peripherals the object cache holds under it.
#include <memory>
#include <string>

#include "platform/bluez/connection.hpp"

namespace tallymere::central::bluez {

// The adapter at object path `path` ("/org/bluez/hci0").
std::shared_ptr<Adapter> make_adapter(std::shared_ptr<BusConnection> bus, std::string path);

}  // namespace tallymere::central::bluez
