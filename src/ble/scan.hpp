#pragma once
// Scan control: the three commands, the scan task and its central-event loop.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ble/link.hpp"

namespace tallymere::ble {

// Texts of the adapter check.
inline constexpr std::string_view kCheckListFailed = "无法枚举蓝牙适配器，请检查驱动是否正常。";
inline constexpr std::string_view kCheckNoAdapter =
    "未检测到蓝牙适配器。请确认电脑内置或外接了蓝牙硬件，并已在系统设置中开启蓝牙。";
inline constexpr std::string_view kCheckScanFailed = "蓝牙已检测到但无法启动扫描，请在系统设置中确认蓝牙已开启。";
// Causes that only a backend which tells them apart reports (BlueZ).
inline constexpr std::string_view kCheckNoSystemBus =
    "无法连接系统 D-Bus 消息总线，因此无法访问蓝牙服务。请确认系统的 D-Bus 服务（dbus）正在运行，然后重试。";
inline constexpr std::string_view kCheckServiceNotRunning =
    "蓝牙服务（bluetoothd）未运行。请启动蓝牙服务（例如执行 sudo systemctl start bluetooth）后重试。";
inline constexpr std::string_view kCheckAccessDenied =
    "系统拒绝了本程序对蓝牙服务的访问（D-Bus 权限策略不允许）。请确认当前用户有权使用蓝牙（例如在本机的图形会话中登录，或请管理员调整蓝牙的 D-Bus 权限），然后重试。";
inline constexpr std::string_view kCheckSoftBlocked =
    "蓝牙已被系统的无线开关（rfkill 软件阻止）关闭。请在系统设置中开启蓝牙，或执行 rfkill unblock bluetooth，然后重试。";
inline constexpr std::string_view kCheckHardBlocked =
    "蓝牙已被硬件开关关闭（rfkill 硬件阻止）。请打开电脑上的无线或蓝牙开关（或在 BIOS 设置中启用蓝牙），然后重试。";
inline constexpr std::string_view kCheckNotPermitted =
    "蓝牙服务不允许本程序开始扫描。请确认当前用户有权使用蓝牙，且没有其他程序或系统策略禁止扫描，然后重试。";

// Task command; never fails. A second start while a run is on only writes a `scan_info` line.
// Otherwise it waits (bounded) for an older scan task to end, empties the registry, loads the
// stored names into it and starts the scan task of the new run.
void ble_start_scan(const LinkContext& ctx);

// Inline command; never fails and never waits for the scan task.
void ble_stop_scan(AppHandle& app, ScanRunningFlag& running, app_log::LogState* log);

// The page's text of a failed adapter check: the cause's text, and the platform's error (a D-Bus
// error's name and message) on a line of its own when there is one.
std::string check_failure_text(const central::CheckFailure& failure);

// Task command: is there an adapter that can scan? With `setup.check_adapter`, the backend's own
// check, which tells the causes apart; otherwise the check over `setup.central`. Either works on a
// connection of its own, so it can neither stop nor disturb a running scan. A failure is also
// written to the application log (when logging is on).
std::expected<void, std::string> ble_check_adapter(const LinkSetup& setup, app_log::LogState* log);

// The scan task of run `run`: starts the initialisation worker, picks the first adapter, runs the
// loop, reports failures on the scan log, and at its end clears the flag if `run` is still current.
void run_scan_task(const LinkContext& ctx, std::uint64_t run);

// Starts the scan, reads the central's events while `run` is current, stops the scan. Fails with
// the central's text when the scan or the event stream is refused (a scan that was started is
// stopped again).
//
// The scan outlives the service and the adapter: when the event stream ends (the service left
// the bus, the adapter went away) or the adapter is powered off, one `scan_error` line says so and
// the loop keeps waiting, at most one event wait at a time, so a stop still ends it within one
// wait. Once the adapter can scan again (powered again, or the manager's first adapter after the
// service or adapter came back), discovery starts afresh with the first start's filter and one
// `scan_info` line says so. A manager whose connection is lost for good (the system bus itself is
// gone) is not waited for: the loop ends with that failure text, which the scan task reports, and
// the next start connects afresh.
std::expected<void, std::string> run_scan_event_loop(const LinkContext& ctx, central::Manager& manager,
                                                     std::shared_ptr<central::Adapter> adapter, std::uint64_t run);

}  // namespace tallymere::ble
