#pragma once
// The adapter check as a backend does it itself (list the adapters, start a scan on the first and
// stop it), for a backend that can tell apart why Bluetooth cannot scan.
#include <expected>
#include <functional>
#include <string>

namespace tallymere::central {

enum class CheckCause {
  list_failed,          // the adapters cannot be listed, for none of the causes below
  no_system_bus,        // the system D-Bus cannot be reached
  service_not_running,  // nobody owns org.bluez: bluetoothd is not running
  access_denied,        // the bus's policy refuses this user
  no_adapter,
  powered_off,
  soft_blocked,   // rfkill, a software switch
  hard_blocked,   // rfkill, a hardware switch
  not_permitted,  // BlueZ refuses the scan
  scan_failed,    // the scan cannot start, for none of the causes above
};

struct CheckFailure {
  CheckCause cause = CheckCause::list_failed;
  // The platform's error: a D-Bus error's name and message; both empty when there was none.
  std::string error_name;
  std::string error_message;

  bool operator==(const CheckFailure&) const = default;
};

using CheckResult = std::expected<void, CheckFailure>;
using AdapterCheck = std::function<CheckResult()>;

}  // namespace tallymere::central
