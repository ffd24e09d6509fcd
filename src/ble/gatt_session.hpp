#pragma once
// The GATT session with a counter: find it in the adapter's cache, make sure it is connected and
// its services are known, find its two characteristics and subscribe to its notifications. Every
// step fails with one text, which callers pass on or classify with gatt_err_recoverable.
//
// Rules of every exchange: it runs wholly while its task holds GattGate; BleAdapterState is taken
// only briefly after the gate, never across a wait; links are never closed at the end of an
// exchange, only by release_previous_gatt_link, a session recovery, a reconnect or the platform.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ble/gatt_states.hpp"
#include "ble/timing.hpp"
#include "platform/central.hpp"
#include "runtime/runtime.hpp"

namespace tallymere::ble {

template <class T>
using GattResult = std::expected<T, std::string>;

inline constexpr std::string_view kNotInCacheText =
    "在适配器缓存中找不到该设备。请确认「开始采集」已开启且本机已扫描到设备出现在列表。";
// Each takes the central's error text.
inline constexpr std::string_view kIsConnectedFailedTemplate = "检查连接状态失败：{}";
inline constexpr std::string_view kConnectFailedTemplate = "连接设备失败（请靠近设备并保持广播）：{}";
inline constexpr std::string_view kReconnectFailedTemplate = "重连设备失败：{}";
inline constexpr std::string_view kDiscoverFailedTemplate = "GATT discover_services 失败：{}";
inline constexpr std::string_view kDiscoverRetryFailedTemplate = "GATT discover_services 重试失败：{}";
inline constexpr std::string_view kSubscribeFailedTemplate = "订阅通知失败：{}";
inline constexpr std::string_view kStreamFailedTemplate = "获取通知流失败：{}";
// Each takes the UUID's text.
inline constexpr std::string_view kNoWriteCharTemplate = "未找到写特征 {}";
inline constexpr std::string_view kNoNotifyCharTemplate = "未找到通知特征 {}";

// Whole milliseconds of a monotonic-clock difference, rounded down; 0 when negative.
std::uint64_t whole_ms(rt::Clock::duration d);

struct GattConnection {
  std::shared_ptr<central::Peripheral> peripheral;
  std::uint64_t resolve_ms = 0;
  std::uint64_t connect_ms = 0;   // 0 when it was already connected
  std::uint64_t discover_ms = 0;  // 0 when discovery was skipped
  bool discover_skipped = false;  // both characteristics were known right after connecting
};

struct GattChars {
  central::Characteristic write_char;
  central::Characteristic notify_char;
};

// A subscribed session: what the command writes go through and where the replies come from.
struct GattSession {
  std::shared_ptr<central::Peripheral> peripheral;
  GattChars chars;
  std::shared_ptr<central::NotificationStream> stream;
};

struct ResolvedPeripheral {
  std::shared_ptr<central::Peripheral> peripheral;
  std::uint64_t resolve_ms = 0;
};

// Up to `resolve_attempts` looks into the adapter's cache, `resolve_pause` apart.
GattResult<ResolvedPeripheral> resolve_peripheral_from_cache(central::Adapter& adapter, std::string_view device_id,
                                                             const LinkTiming& timing);

// Resolves, connects unless connected, and makes sure the counter's characteristics are known:
// discovery (with its one retry) when they are not, and one reconnect with a fresh discovery
// when they still are not.
GattResult<GattConnection> connect_with_retry(central::Adapter& adapter, std::string_view device_id,
                                              const LinkTiming& timing);

// Every characteristic the central knows for the peripheral now, each once, in its order; asks
// the device nothing.
std::vector<central::Characteristic> collect_all_characteristics(central::Peripheral& peripheral);
// Both the write and the notify characteristic are known, in any service.
bool gatt_chars_present(central::Peripheral& peripheral);

// Discovery, and one more after `discover_retry_pause` when the characteristics are still
// missing; the milliseconds since the first request.
GattResult<std::uint64_t> discover_services_with_retry(central::Peripheral& peripheral, const LinkTiming& timing);

// The write and notify characteristics: inside the counter service first, else anywhere. With
// both missing, the write failure is the one reported.
GattResult<GattChars> velmori_gatt_find_chars(central::Peripheral& peripheral);

// Drops an earlier subscription of the open link (result ignored), subscribes afresh and takes the
// peripheral's notification stream (it carries every characteristic; readers filter by content).
GattResult<std::shared_ptr<central::NotificationStream>> subscribe_notifications(
    central::Peripheral& peripheral, const central::Characteristic& notify_char);

// Subscribes. A recoverable failure gets one recovery: disconnect, `session_recovery_pause`,
// connect_with_retry, velmori_gatt_find_chars, subscribe; the first failure of those is returned.
// After a recovery the session holds the renewed link's peripheral and characteristics, which the
// caller then writes through.
GattResult<GattSession> open_gatt_session(central::Adapter& adapter, std::string_view device_id,
                                          std::shared_ptr<central::Peripheral> peripheral, GattChars chars,
                                          const LinkTiming& timing);

// A failure that a fresh link may cure: a closed or aborted link, a lost one, or characteristics
// that went missing.
bool gatt_err_recoverable(std::string_view text);

// Disconnects the first known peripheral of that id when it reports a link; every failure is
// swallowed.
void disconnect_gatt_peripheral(central::Adapter& adapter, std::string_view device_id);

// Right after the gate was taken: closes the link that the last recorded exchange left open to
// another device and forgets it (only if it is still the one recorded). Never records an id.
void release_previous_gatt_link(central::Adapter& adapter, BleAdapterState& state, std::string_view device_id);

// After a successful exchange that keeps its link, still under the gate.
void record_held_link(BleAdapterState& state, std::string_view device_id);

// The whole chain connect_with_retry -> velmori_gatt_find_chars -> open_gatt_session, with the
// connection's timings and the moment the characteristics were found.
struct OpenedSession {
  GattConnection connection;
  GattSession session;
  rt::Clock::time_point chars_found;
};
GattResult<OpenedSession> open_counter_session(central::Adapter& adapter, std::string_view device_id,
                                               const LinkTiming& timing);

}  // namespace tallymere::ble
