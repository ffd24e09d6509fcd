/*
 * Goes through the steps of a scan on a private bus connection and returns the first failure with
 * its cause, or success once discovery has started. Each step catches its own errors and gives
 * cause_of a fallback that fits it, while errors that mean a refusal or a missing owner keep their
 * own cause at whatever step they come. The method calls block, each up to call_timeout, so a
 * check can take several timeouts in a row.
 */
#include "platform/bluez/adapter_check.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluez/object_cache.hpp"
#include "platform/bluez/variant.hpp"

namespace tallymere::central {
namespace {

using bluez::kAdapterIface;
using bluez::kBluezName;
using bluez::kObjectManagerIface;

// Refusals by the bus or its policy, whichever call they answer. sd-bus names errno failures
// "System.Error.<errno>".
constexpr std::array<std::string_view, 5> kDenied = {
    "org.freedesktop.DBus.Error.AccessDenied", "org.freedesktop.DBus.Error.AuthFailed",
    "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "System.Error.EACCES", "System.Error.EPERM"};
// The bus gives the first when asked for the owner of a free name, the second when a call is sent
// to such a name; so a bluetoothd that stops between two steps is still recognised.
constexpr std::array<std::string_view, 2> kNoOwner = {"org.freedesktop.DBus.Error.NameHasNoOwner",
                                                      "org.freedesktop.DBus.Error.ServiceUnknown"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The error's name wins over the step's fallback: System.Error.EACCES with no_system_bus as
// `otherwise` gives access_denied.
CheckCause cause_of(const sdbus::Error& e, CheckCause otherwise) {
  if (one_of(e.getName(), kDenied)) return CheckCause::access_denied;
  if (one_of(e.getName(), kNoOwner)) return CheckCause::service_not_running;
  return otherwise;
}

CheckResult fail(CheckCause cause, const sdbus::Error& e) {
  return std::unexpected(CheckFailure{cause, e.getName(), e.getMessage()});
}

// Why an adapter that is not powered cannot scan: a radio switch, or only its power.
CheckCause off_cause(const BluezCheckOptions& options, std::string_view adapter) {
  // A block returns its own cause; with none, the adapter is merely switched off.
  switch (platform::bluetooth_block(options.rfkill_dir, adapter)) {
    case platform::RadioBlock::hard: return CheckCause::hard_blocked;
    case platform::RadioBlock::soft: return CheckCause::soft_blocked;
    case platform::RadioBlock::none: break;
  }
  return CheckCause::powered_off;
}

}  // namespace

CheckResult bluez_check_adapter(const BluezCheckOptions& options) {
  // Declared outside the try blocks so that it serves all steps and is closed on every return,
  // after the proxies made on it are gone.
  std::unique_ptr<sdbus::IConnection> conn;
  try {
    conn = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return fail(cause_of(e, CheckCause::no_system_bus), e);
  }
  const auto timeout = options.call_timeout;
  // The inner blocks return their own failures; the outer one is for errors thrown between them,
  // such as when the adapter's proxy is created.
  try {
    // The bus answers for itself: a failure here is the bus, not BlueZ.
    try {
      auto bus = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      auto call = bus->createMethodCall("org.freedesktop.DBus", "GetNameOwner");
      call << std::string(kBluezName);
      // The reply is not read: it is enough that the call does not throw.
      bus->callMethod(call, timeout);
    } catch (const sdbus::Error& e) {
      return fail(cause_of(e, CheckCause::no_system_bus), e);
    }

    bluez::ManagedObjects objects;
    try {
      auto root = sdbus::createProxy(*conn, kBluezName, "/");
      auto call = root->createMethodCall(kObjectManagerIface, "GetManagedObjects");
      auto reply = root->callMethod(call, timeout);
      reply >> objects;
    } catch (const sdbus::Error& e) {
      return fail(cause_of(e, CheckCause::list_failed), e);
    }
    std::vector<std::string> adapters;
    for (const auto& [path, ifaces] : objects)
      if (ifaces.contains(kAdapterIface)) adapters.push_back(path);
    // No D-Bus call failed here, so the error's name and message stay empty.
    if (adapters.empty()) return std::unexpected(CheckFailure{CheckCause::no_adapter, {}, {}});
    // Only the first adapter in this order is checked; a failure on it is final even when others
    // exist.
    std::sort(adapters.begin(), adapters.end(), bluez::path_less);
    const std::string& path = adapters.front();
    // Both at() calls find their entry, since the path was taken from the same map. A missing
    // Powered counts as off, which matters only when the scan fails.
    const bool powered =
        bluez::prop<bool>(objects.at(sdbus::ObjectPath(path)).at(kAdapterIface), "Powered").value_or(false);

    // Asked even when the adapter is off, so that BlueZ's own answer is what the user sees.
    auto adapter = sdbus::createProxy(*conn, kBluezName, path);
    try {
      // The same transport and duplicate settings as in BluezAdapter::start_scan, without service
      // UUIDs.
      auto filter = adapter->createMethodCall(kAdapterIface, "SetDiscoveryFilter");
      filter << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))},
                                                      {"DuplicateData", sdbus::Variant(true)}};
      adapter->callMethod(filter, timeout);
      adapter->callMethod(adapter->createMethodCall(kAdapterIface, "StartDiscovery"), timeout);
    } catch (const sdbus::Error& e) {
      // Power is considered only when the error says nothing more exact. An adapter that is off
      // and answers NotReady starts as scan_failed and becomes soft_blocked if a software switch
      // is set, but AccessDenied stays access_denied. NotReady counts even when Powered was true,
      // as the adapter may have gone off since the listing.
      CheckCause cause = cause_of(e, CheckCause::scan_failed);
      if (e.getName() == "org.bluez.Error.NotPermitted") {
        cause = CheckCause::not_permitted;
      } else if (cause == CheckCause::scan_failed && (!powered || e.getName() == "org.bluez.Error.NotReady")) {
        cause = off_cause(options, bluez::basename(path));
      }
      return fail(cause, e);
    }
    try {
      adapter->callMethod(adapter->createMethodCall(kAdapterIface, "StopDiscovery"), timeout);
    } catch (const sdbus::Error&) {
      // Ignored: the discovery session ends with this connection anyway.
    }
  } catch (const sdbus::Error& e) {
    return fail(cause_of(e, CheckCause::list_failed), e);
  }
  // Also reached when Powered read false but BlueZ started the scan all the same, or when only the
  // stop failed.
  return {};
}

AdapterCheck bluez_adapter_check(BluezCheckOptions options) {
  // The options are copied into the closure, so it can run later and repeatedly, each time on a
  // new connection.
  return [options] { return bluez_check_adapter(options); };
}

}  // namespace tallymere::central
