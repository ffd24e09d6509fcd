#pragma once
// The page's commands on one counter: is it connected, flash its LED, rename it, set its clock.
// Each works with the device id trimmed of white space. The three exchange commands need the
// device's initialisation to have finished and run their exchange and success work under
// GattGate; they keep working after a scan stopped, as long as an adapter is known.
#include <expected>
#include <string>
#include <string_view>

#include "ble/link.hpp"

namespace tallymere::ble {

inline constexpr std::string_view kFlashLedStartedEvent = "flash-led-started";

inline constexpr std::string_view kEmptyDeviceIdText = "设备 ID 不能为空";
inline constexpr std::string_view kNoEntryText = "设备尚未就绪，请确认设备仍在列表中且「开始采集」已开启。";
inline constexpr std::string_view kNotReadyText = "设备正在同步（同步日期与获取名称），请稍候再操作。";
inline constexpr std::string_view kNoAdapterConnectedText =
    "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再操作。";
inline constexpr std::string_view kNoAdapterFlashText =
    "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再点「闪灯」。";
inline constexpr std::string_view kNoAdapterRenameText =
    "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再修改名称。";
inline constexpr std::string_view kNoAdapterSyncText =
    "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再点「同步时间」。";
inline constexpr std::string_view kListPeripheralsFailedTemplate = "枚举 BLE 外围设备列表失败：{}";
inline constexpr std::string_view kSyncDoneText = "校准时间成功（保持连接）";

// The device has an entry and its initialisation finished.
std::expected<void, std::string> ensure_device_init_ready(const DeviceRegistry& registry, std::string_view device_id);

// Whether the central reports a link to the device; false when the adapter does not know it.
// Takes no gate: it may run during an exchange.
std::expected<bool, std::string> ble_is_device_connected(const LinkContext& ctx, std::string_view device_id);

// "闪灯完成：" and the counter's reply; the empty text when it did not answer in time, which is
// still a success (the page has had `flash-led-started` and the link is kept).
std::expected<std::string, std::string> ble_flash_device_led(const LinkContext& ctx, std::string_view device_id);

// Renames the counter, then its registry entry, the stored name and the page (name event and a
// fresh snapshot). Leaves every held link alone.
std::expected<void, std::string> ble_set_device_name(const LinkContext& ctx, std::string_view device_id,
                                                     std::string_view name);

// Sets the counter's clock to the local time now.
std::expected<std::string, std::string> ble_sync_device_time(const LinkContext& ctx, std::string_view device_id);

}  // namespace tallymere::ble
