#pragma once
// The adapter check over BlueZ, on a bus connection of its own, step by step so that each failure
// has its cause: the system bus, org.bluez on it, the bus's policy, the adapters, the first
// adapter's power and radio switches, and BlueZ's answer to a scan.
#include <chrono>
#include <filesystem>

#include "platform/adapter_check.hpp"
#include "platform/rfkill.hpp"

namespace tallymere::central {

struct BluezCheckOptions {
  std::chrono::milliseconds call_timeout{10'000};
  // The rfkill folder, read when the adapter is off (tests give a folder of their own).
  std::filesystem::path rfkill_dir = platform::kRfkillDir;
};

CheckResult bluez_check_adapter(const BluezCheckOptions& options = {});
AdapterCheck bluez_adapter_check(BluezCheckOptions options = {});

}  // namespace tallymere::central
