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

// Task command; never fails. A second start while a run is on only writes a `scan_info` line.
// Otherwise it waits (bounded) for an older scan task to end, empties the registry, loads the
// stored names into it and starts the scan task of the new run.
void ble_start_scan(const LinkContext& ctx);

// Inline command; never fails and never waits for the scan task.
void ble_stop_scan(AppHandle& app, ScanRunningFlag& running, app_log::LogState* log);

// Task command: is there an adapter that can scan? Works on a manager of its own (for BlueZ its
// own bus connection), so it can neither stop nor disturb a running scan.
std::expected<void, std::string> ble_check_adapter(const central::ManagerFactory& central);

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
