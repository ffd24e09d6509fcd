#pragma once
// A peripheral of the BlueZ client: its properties and GATT objects come from the object cache,
// its actions (connect, discover, write, subscribe) go to BlueZ.
#include <memory>
#include <string>

#include "platform/bluez/connection.hpp"

namespace tallymere::central::bluez {

// The device at object path `path` of adapter `adapter_name`, known as `id`.
std::shared_ptr<Peripheral> make_peripheral(std::shared_ptr<BusConnection> bus, std::string adapter_name,
                                            std::string path, PeripheralId id);

}  // namespace tallymere::central::bluez
