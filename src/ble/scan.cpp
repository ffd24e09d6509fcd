#include "ble/scan.hpp"

#include <algorithm>
#include <exception>
#include <span>

#include <fmt/format.h>

#include "app_log/app_log.hpp"
#include "ble/debug_log.hpp"
#include "ble/device_events.hpp"
#include "command/app_handle.hpp"
#include "platform/local_time.hpp"
#include "runtime/runtime.hpp"

namespace tallymere::ble {
namespace {

constexpr std::size_t kServicesShown = 6;
constexpr std::string_view kScanStartText =
    "已开始扫描 BLE。VelmoriCounter* 且含 0x07D7 厂商广播的设备将填入右侧列表。";
constexpr std::string_view kRadioLostText = "蓝牙服务或适配器已断开，恢复后将自动继续扫描。";
constexpr std::string_view kRadioBackText = "蓝牙适配器已恢复，已重新开始扫描。";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Spawns `task`, counted in `count` until it has ended; nothing is counted when spawning fails.
template <class F>
void spawn_counted(ScanRunningFlag::TaskCount& count, F task) {
  count.add();
  try {
    rt::spawn([&count, task = std::move(task)]() mutable {
      struct Done {
        ScanRunningFlag::TaskCount& count;
        ~Done() { count.done(); }
      } done{count};
      task();
    });
  } catch (...) {
    count.done();
    throw;
  }
}

// One 0x07D7 payload: log line first (with the increment against the previous snapshot), then
// the registry, the initialisation queue and prewarm, the names, and the snapshot.
void handle_counter_payload(const LinkContext& ctx, const std::shared_ptr<central::Adapter>& adapter,
                            StoredNameLookup& names, PeripheralRef& peripheral, const central::Bytes& payload) {
  AppHandle& app = *ctx.app;
  DeviceRegistry& registry = *ctx.registry;
  const central::PeripheralId& id = peripheral.id();
  auto reading = read_peripheral_properties(peripheral);
  auto line = [&](std::string detail) {
    emit_payload(app, BleDebugLogEntry{platform::local_now_string(), "mfg_data", id.text, reading.local_name,
                                       reading.rssi, std::move(detail)});
  };
  if (payload.size() < velmori::kBlockSize) {
    line(fmt::format("Velmori CID 0x{:04X} | 载荷过短 ({} bytes)", velmori::kCompanyId, payload.size()));
    return;
  }
  const auto adv = velmori::try_parse_encrypted_blob(std::span(payload).first(velmori::kBlockSize), ctx.setup->key);
  if (!adv) return;  // 16 bytes always decode

  const auto increment = registry.read(id.text, [&](const DeviceEntry* e) -> std::optional<std::uint16_t> {
    if (!e || !e->has_prev_laps) return std::nullopt;
    const std::uint16_t laps = adv->today_laps;
    return laps < e->prev_laps ? laps : static_cast<std::uint16_t>(laps - e->prev_laps);
  });
  line(fmt::format("Velmori CID 0x{:04X} | {}", velmori::kCompanyId,
                   velmori::format_parsed_adv(*adv, increment.has_value(), increment.value_or(0))));

  const bool needs_init = registry.update(id.text, [&](DeviceEntry& e) {
    const bool first = !e.has_advert;
    e.has_advert = true;
    e.advert = *adv;
    return first && !e.init_ready;
  });
  if (needs_init) {
    hydrate_cached_profile(names, registry, id.text);
    registry.modify(id.text, [](DeviceEntry* e) {
      if (!e) return;
      e->init_pending = true;
      e->date_synced = false;
    });
    GattPrewarmCoordinator::schedule(ctx.prewarm, adapter, id.text, ctx.gatt_gate, ctx.adapter_state, ctx.timing());
  }
  record_advertised_name(peripheral, registry);
  hydrate_cached_profile(names, registry, id.text);
  emit_device_snapshot(app, peripheral, registry);
}

void handle_event(const LinkContext& ctx, const std::shared_ptr<central::Adapter>& adapter, StoredNameLookup& names,
                  const central::CentralEvent& event) {
  namespace ev = central::event;
  AppHandle& app = *ctx.app;
  auto seen = [&](std::string_view trace, const central::PeripheralId& id) {
    PeripheralRef p(*adapter, id);
    log_peripheral_event(p, app, trace);
    record_advertised_name(p, *ctx.registry);
    emit_device_snapshot(app, p, *ctx.registry);
  };
  auto line = [&](std::string_view trace, const central::PeripheralId& id, std::optional<std::string> detail) {
    PeripheralRef p(*adapter, id);
    log_peripheral_event(p, app, trace, std::move(detail));
  };
  std::visit(Overloaded{
                 [&](const ev::DeviceDiscovered& e) { seen("discovered", e.id); },
                 [&](const ev::DeviceUpdated& e) { seen("updated", e.id); },
                 [&](const ev::DeviceConnected& e) { line("connected", e.id, std::nullopt); },
                 [&](const ev::DeviceDisconnected& e) { line("disconnected", e.id, std::nullopt); },
                 [&](const ev::StateUpdate& e) {
                   emit_debug_log_line(app, "adapter_state", std::string(central::adapter_state_name(e.state)));
                 },
                 [&](const ev::ServiceDataAdvertisement& e) {
                   std::optional<std::string> detail;
                   if (!e.data.empty()) {
                     const auto& [uuid, bytes] = *e.data.begin();
                     detail = fmt::format("svc {} … {} bytes", truncate_uuid(uuid), bytes.size());
                   }
                   line("service_data", e.id, std::move(detail));
                 },
                 [&](const ev::ServicesAdvertisement& e) {
                   std::string shown;
                   for (std::size_t i = 0; i < std::min(e.services.size(), kServicesShown); ++i) {
                     if (i) shown += ", ";
                     shown += truncate_uuid(e.services[i]);
                   }
                   line("services_adv", e.id, fmt::format("{} service(s): {}", e.services.size(), shown));
                 },
                 [&](const ev::ManufacturerDataAdvertisement& e) {
                   PeripheralRef p(*adapter, e.id);
                   for (const auto& [cid, payload] : e.data) {
                     if (cid == velmori::kCompanyId) {
                       handle_counter_payload(ctx, adapter, names, p, payload);
                     } else {
                       log_peripheral_event(
                           p, app, "mfg_data",
                           fmt::format("mfg CID 0x{:04X} ({} bytes, 非 Velmori)", cid, payload.size()));
                     }
                   }
                 },
             },
             event);
}

// The check over the central interface: the step that failed is the cause. The central's own text
// goes to the application log only; the page gets the check's text alone, as before.
central::CheckResult check_over_central(const central::ManagerFactory& central) {
  using enum central::CheckCause;
  auto fail = [](central::CheckCause cause, std::string text = {}) {
    return std::unexpected(central::CheckFailure{cause, {}, std::move(text)});
  };
  if (!central) return fail(list_failed);
  auto manager = central();
  if (!manager) return fail(list_failed, manager.error());
  auto adapters = (*manager)->adapters();
  if (!adapters) return fail(list_failed, adapters.error());
  if (adapters->empty()) return fail(no_adapter);
  auto& adapter = adapters->front();
  if (auto started = adapter->start_scan({}); !started) return fail(scan_failed, started.error());
  (void)adapter->stop_scan();
  return {};
}

std::string_view cause_text(central::CheckCause cause) {
  using enum central::CheckCause;
  switch (cause) {
    case list_failed: return kCheckListFailed;
    case no_system_bus: return kCheckNoSystemBus;
    case service_not_running: return kCheckServiceNotRunning;
    case access_denied: return kCheckAccessDenied;
    case no_adapter: return kCheckNoAdapter;
    // The text of a scan that cannot start already asks to turn Bluetooth on.
    case powered_off: return kCheckScanFailed;
    case soft_blocked: return kCheckSoftBlocked;
    case hard_blocked: return kCheckHardBlocked;
    case not_permitted: return kCheckNotPermitted;
    case scan_failed: return kCheckScanFailed;
  }
  return kCheckListFailed;
}

// The cause in the application log's words.
std::string_view cause_words(central::CheckCause cause) {
  using enum central::CheckCause;
  switch (cause) {
    case list_failed: return "adapters cannot be listed";
    case no_system_bus: return "no system D-Bus";
    case service_not_running: return "bluetoothd not running";
    case access_denied: return "access denied by the D-Bus policy";
    case no_adapter: return "no adapter";
    case powered_off: return "adapter powered off";
    case soft_blocked: return "rfkill soft block";
    case hard_blocked: return "rfkill hard block";
    case not_permitted: return "scan not permitted";
    case scan_failed: return "scan cannot start";
  }
  return "?";
}

// The adapter that the scan listens on, and its event stream (null once it has ended).
struct Radio {
  std::shared_ptr<central::Adapter> adapter;
  std::shared_ptr<central::EventStream> events;
};

// Scanning again after an outage, with the filter of the first start. A powered-off adapter still
// reports its events: once it is powered again, its discovery is started afresh (the service
// dropped it with the power). When the stream has ended, the service or the adapter went away:
// the manager's first adapter is taken again, with a new stream, and stored for the device
// commands and the initialisation worker. False while no adapter can scan yet.
bool resume(const LinkContext& ctx, central::Manager& manager, Radio& radio) {
  if (radio.events) return radio.adapter->start_scan({}).has_value();
  auto adapters = manager.adapters();
  if (!adapters || adapters->empty()) return false;
  std::shared_ptr<central::Adapter> adapter = adapters->front();
  // The stream first, as at the start: nothing heard as the discovery starts again is missed.
  auto events = adapter->events();
  if (!events || !adapter->start_scan({})) return false;
  ctx.adapter_state->lock()->adapter = adapter;
  radio = Radio{std::move(adapter), std::move(*events)};
  return true;
}

}  // namespace

void ble_start_scan(const LinkContext& ctx) {
  const auto run = ctx.running->try_start();
  if (!run) {
    emit_debug_log_line(*ctx.app, "scan_info", "扫描已在进行中。");
    return;
  }
  if (ctx.log) app_log::write_log(*ctx.log, "INFO", "BLE scan started");

  std::lock_guard starting(ctx.running->starts);
  // A stop and a start within one wait of the older loop: let that task end first, so that its
  // loop never writes into the registry of this run and its lines come before this run's.
  (void)ctx.running->scan_tasks.wait_none_until(rt::Clock::now() + ctx.timing().restart_wait);
  // Stopped while waiting: there is nothing to start.
  if (!ctx.running->is_current(*run)) return;

  ctx.registry->clear();
  preload_stored_names(ctx.db.get(), *ctx.registry);

  try {
    spawn_counted(ctx.running->scan_tasks, [ctx, r = *run] { run_scan_task(ctx, r); });
  } catch (const std::exception& e) {
    ctx.running->finish(*run);
    emit_debug_log_line(*ctx.app, "scan_error", e.what());
  }
}

void ble_stop_scan(AppHandle& app, ScanRunningFlag& running, app_log::LogState* log) {
  if (!running.request_stop()) return;
  emit_debug_log_line(app, "scan_stop_req", "停止扫描标记已发送。");
  if (log) app_log::write_log(*log, "INFO", "BLE scan stop requested");
}

std::string check_failure_text(const central::CheckFailure& failure) {
  const std::string_view text = cause_text(failure.cause);
  if (failure.error_name.empty()) return std::string(text);
  if (failure.error_message.empty()) return fmt::format("{}\n详情：{}", text, failure.error_name);
  return fmt::format("{}\n详情：{}: {}", text, failure.error_name, failure.error_message);
}

std::expected<void, std::string> ble_check_adapter(const LinkSetup& setup, app_log::LogState* log) {
  central::CheckResult result = setup.check_adapter ? setup.check_adapter() : check_over_central(setup.central);
  if (result) return {};
  const auto& f = result.error();
  if (log) {
    std::string error = f.error_name;
    if (!f.error_message.empty()) error += error.empty() ? f.error_message : ": " + f.error_message;
    app_log::write_log(*log, "INFO",
                       error.empty() ? fmt::format("BLE adapter check failed ({})", cause_words(f.cause))
                                     : fmt::format("BLE adapter check failed ({}): {}", cause_words(f.cause), error));
  }
  return std::unexpected(check_failure_text(f));
}

void run_scan_task(const LinkContext& ctx, std::uint64_t run) {
  // Every path out ends this run, and only this run.
  struct Finish {
    ScanRunningFlag& flag;
    std::uint64_t run;
    ~Finish() { flag.finish(run); }
  } finish{*ctx.running, run};
  AppHandle& app = *ctx.app;

  try {
    spawn_counted(ctx.running->init_workers, [ctx, run] { ctx.setup->init_worker(ctx, run); });
  } catch (const std::exception& e) {
    emit_debug_log_line(app, "scan_error", e.what());
    return;
  }

  auto manager = ctx.setup->central();
  auto adapters = manager ? (*manager)->adapters()
                          : central::Result<std::vector<std::shared_ptr<central::Adapter>>>(
                                std::unexpected(manager.error()));
  if (!adapters) {
    emit_debug_log_line(app, "scan_error", fmt::format("枚举适配器失败：{}", adapters.error()));
    return;
  }
  if (adapters->empty()) {
    emit_debug_log_line(app, "scan_error", "未发现可用的蓝牙适配器。");
    return;
  }
  std::shared_ptr<central::Adapter> adapter = adapters->front();
  adapters->clear();
  ctx.adapter_state->lock()->adapter = adapter;

  auto info = adapter->adapter_info();
  emit_debug_log_line(app, "adapter_info", info ? std::move(*info) : std::string("?"));

  if (auto r = run_scan_event_loop(ctx, **manager, std::move(adapter), run); !r)
    emit_debug_log_line(app, "scan_error", r.error());
}

std::expected<void, std::string> run_scan_event_loop(const LinkContext& ctx, central::Manager& manager,
                                                     std::shared_ptr<central::Adapter> adapter, std::uint64_t run) {
  AppHandle& app = *ctx.app;
  // The stream holds only what is heard after it is taken: taken before the discovery starts, it
  // misses nothing heard as it starts, and "scan_start" means advertisements are being received.
  auto stream = adapter->events();
  if (!stream) return std::unexpected(stream.error());
  if (auto started = adapter->start_scan({}); !started) return std::unexpected(started.error());
  emit_debug_log_line(app, "scan_start", std::string(kScanStartText));
  Radio radio{std::move(adapter), std::move(*stream)};
  // The service or the adapter is away: the stream has ended, or the adapter was powered off.
  bool away = false;
  auto went_away = [&] {
    if (away) return;
    away = true;
    emit_debug_log_line(app, "scan_error", std::string(kRadioLostText));
  };
  StoredNameLookup names(ctx.db.get());
  const auto wait = ctx.timing().scan_event_wait;
  try {
    while (ctx.running->is_current(run)) {
      if (away) {
        // A manager that can never reach the platform again would be waited for in vain.
        if (auto lost = manager.connection_lost()) {
          (void)radio.adapter->stop_scan();
          return std::unexpected(std::move(*lost));
        }
        if (resume(ctx, manager, radio)) {
          away = false;
          emit_debug_log_line(app, "scan_info", std::string(kRadioBackText));
        } else if (!radio.events) {
          rt::sleep_for(wait);
          continue;
        }
      }
      auto got = radio.events->receive_for(wait);
      if (got.timed_out()) continue;
      if (got.ended()) {
        radio.events.reset();
        went_away();
        continue;
      }
      handle_event(ctx, radio.adapter, names, *got.item);
      if (const auto* state = std::get_if<central::event::StateUpdate>(&*got.item);
          state && state->state == central::AdapterState::powered_off)
        went_away();
    }
  } catch (const std::exception& e) {
    // A fault of the central or of the machine: the scan task reports it, the radio stops.
    (void)radio.adapter->stop_scan();
    return std::unexpected(std::string(e.what()));
  }
  (void)radio.adapter->stop_scan();
  emit_debug_log_line(app, "scan_stop", "后台扫描循环结束。");
  return {};
}

}  // namespace tallymere::ble
