#pragma once
// The kernel's radio switches (rfkill) as its sysfs folder shows them: one folder per switch with
// the files `type`, `name`, `soft` and `hard`.
#include <filesystem>
#include <string_view>

namespace tallymere::platform {

inline constexpr const char* kRfkillDir = "/sys/class/rfkill";

enum class RadioBlock { none, soft, hard };

// How the Bluetooth switches under `dir` block the adapter `adapter` ("hci0"): the switches of type
// "bluetooth" named after that adapter or after no adapter at all (a laptop's own Bluetooth
// switch); those of other adapters do not count. A hard block wins over a soft one. A folder or a
// switch that cannot be read blocks nothing.
RadioBlock bluetooth_block(const std::filesystem::path& dir, std::string_view adapter);

}  // namespace tallymere::platform
