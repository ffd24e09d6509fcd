/*
 * Carries out the page's commands on one counter, refusing what it can before any radio work. The
 * exchange commands check the id, the registry's ready flag and the adapter first, and only then
 * wait for the gate, which they hold until they return. Under it, run_gatt_command connects,
 * writes and waits for the reply, and the success work follows before another exchange may start.
 * Flashing and clock setting release the previous link first and record their own afterwards;
 * renaming does neither. The connection query stays outside the gate and only asks the adapter.
 */
#include "ble/device_commands.hpp"

#include <fmt/format.h>

#include "ble/debug_log.hpp"
#include "ble/device_events.hpp"
#include "ble/gatt_command.hpp"
#include "command/app_handle.hpp"
#include "db/profiles.hpp"
#include "util/text.hpp"

namespace tallymere::ble {
namespace {

using Fail = std::unexpected<std::string>;

// An id of white space alone is refused like an empty one. The trimmed copy, not the raw argument,
// is then used for registry look-ups, the adapter and events, so that they agree on the key.
std::expected<std::string, std::string> trimmed_id(std::string_view raw) {
  const std::string_view id = text::trim(raw);
  if (id.empty()) return Fail(std::string(kEmptyDeviceIdText));
  return std::string(id);
}

// A copy of the adapter, the lock released at once.
std::expected<std::shared_ptr<central::Adapter>, std::string> known_adapter(BleAdapterState& state,
                                                                            std::string_view no_adapter_text) {
  // The lock guard is a temporary that ends with this statement. The shared_ptr keeps the adapter
  // alive for the rest of the command, even if the state is given another one meanwhile.
  std::shared_ptr<central::Adapter> adapter = state.lock()->adapter;
  if (!adapter) return Fail(std::string(no_adapter_text));
  return adapter;
}

void emit_flash_led_started(AppHandle& app, const std::string& id) {
  nlohmann::ordered_json payload;
  payload["deviceId"] = id;
  try {
    app.emit(kFlashLedStartedEvent, payload);
  } catch (const std::exception&) {
    // The flash goes on without the page's notice.
  }
}

}  // namespace

// The entry pointer stays inside the callback and only a number comes out: 0 for no entry, 1 for
// an entry still initialising, 2 for ready. The two refusals have different texts because the
// page's user has to do different things about them.
std::expected<void, std::string> ensure_device_init_ready(const DeviceRegistry& registry, std::string_view device_id) {
  const int state = registry.read(device_id, [](const DeviceEntry* e) { return !e ? 0 : e->init_ready ? 2 : 1; });
  if (state == 0) return Fail(std::string(kNoEntryText));
  if (state == 1) return Fail(std::string(kNotReadyText));
  return {};
}

std::expected<bool, std::string> ble_is_device_connected(const LinkContext& ctx, std::string_view device_id) {
  auto id = trimmed_id(device_id);
  if (!id) return Fail(std::move(id.error()));
  auto adapter = known_adapter(*ctx.adapter_state, kNoAdapterConnectedText);
  if (!adapter) return Fail(std::move(adapter.error()));
  auto p = (*adapter)->find_peripheral(central::PeripheralId{*id});
  // A failed listing is an error, whereas a listing that merely lacks the device answers false
  // below.
  if (!p) return Fail(fmt::format(fmt::runtime(kListPeripheralsFailedTemplate), p.error()));
  if (!*p) return false;
  auto connected = (*p)->is_connected();
  if (!connected) return Fail(fmt::format(fmt::runtime(kIsConnectedFailedTemplate), connected.error()));
  return *connected;
}

std::expected<std::string, std::string> ble_flash_device_led(const LinkContext& ctx, std::string_view device_id) {
  auto id = trimmed_id(device_id);
  if (!id) return Fail(std::move(id.error()));
  if (auto ready = ensure_device_init_ready(*ctx.registry, *id); !ready) return Fail(std::move(ready.error()));
  auto adapter = known_adapter(*ctx.adapter_state, kNoAdapterFlashText);
  if (!adapter) return Fail(std::move(adapter.error()));

  auto gate = ctx.gatt_gate->acquire();
  // Needs the gate, so that no other exchange is using a link while it is released, and comes
  // before the connect in run_gatt_command.
  release_previous_gatt_link(**adapter, *ctx.adapter_state, *id);
  // The callback runs once the command is written and before the wait for the reply, so the page
  // hears of the flash while it happens, and hears nothing if connecting or writing failed.
  auto reply = run_gatt_command(
      **adapter, *id, flash_led_spec(ctx.timing()), wait_flashled_reply, [&] { emit_flash_led_started(*ctx.app, *id); },
      ctx.timing());
  std::string text;
  if (reply) {
    text = fmt::format("闪灯完成：{}", text::trim(*reply));
  } else if (!reply.error().reply_timed_out) {
    // Failures other than a missing reply, such as a failed connect or write or an ended stream,
    // leave here, before the link is recorded as held.
    return Fail(std::move(reply.error().text));
  }
  // The LED was asked to flash and the link is kept, answered or not.
  record_held_link(*ctx.adapter_state, *id);
  return text;
}

std::expected<void, std::string> ble_set_device_name(const LinkContext& ctx, std::string_view device_id,
                                                     std::string_view name) {
  auto id = trimmed_id(device_id);
  if (!id) return Fail(std::move(id.error()));
  if (auto ready = ensure_device_init_ready(*ctx.registry, *id); !ready) return Fail(std::move(ready.error()));
  // Checked before the gate, so a bad name is refused without waiting for a running exchange. The
  // trimmed result is what goes to the counter, the registry, the store and the page.
  auto valid = validate_device_name(name);
  if (!valid) return Fail(std::move(valid.error()));
  auto adapter = known_adapter(*ctx.adapter_state, kNoAdapterRenameText);
  if (!adapter) return Fail(std::move(adapter.error()));

  // No release of a held link, and this link is not recorded.
  auto gate = ctx.gatt_gate->acquire();
  auto reply = run_gatt_command(**adapter, *id, set_name_spec(*valid, ctx.timing()), wait_setname_reply, nullptr,
                                ctx.timing());
  // Unlike flashing, a missing reply is a failure here: the new name is stored and announced only
  // after the counter has confirmed it.
  if (!reply) return Fail(std::move(reply.error().text));

  // Stored and announced before the gate lets the next exchange in.
  ctx.registry->modify(*id, [&](DeviceEntry* e) {
    // The entry may have gone since the ready check; the store and the page are still told.
    if (e) e->profile_name = *valid;
  });
  // The result is dropped because the counter already bears the new name, so a missing or failing
  // store does not turn the rename into a failure.
  if (ctx.db) (void)db::persist_device_display_name(*ctx.db, *id, *valid);
  emit_device_name_updated(*ctx.app, *id, *valid);
  // A failed listing and an unknown id both become null and cost only the snapshot. It comes after
  // the registry change, so it shows the new name.
  if (auto p = (*adapter)->find_peripheral(central::PeripheralId{*id}).value_or(nullptr)) {
    PeripheralRef ref(**adapter, std::move(p));
    emit_device_snapshot(*ctx.app, ref, *ctx.registry);
  }
  return {};
}

std::expected<std::string, std::string> ble_sync_device_time(const LinkContext& ctx, std::string_view device_id) {
  auto id = trimmed_id(device_id);
  if (!id) return Fail(std::move(id.error()));
  if (auto ready = ensure_device_init_ready(*ctx.registry, *id); !ready) return Fail(std::move(ready.error()));
  auto adapter = known_adapter(*ctx.adapter_state, kNoAdapterSyncText);
  if (!adapter) return Fail(std::move(adapter.error()));

  auto gate = ctx.gatt_gate->acquire();
  release_previous_gatt_link(**adapter, *ctx.adapter_state, *id);
  // The time is read once the gate is held, right before connecting.
  const auto spec = sync_time_spec(clock_command_time(), ctx.timing());
  auto reply = run_gatt_command(**adapter, *id, spec, wait_setdate_reply, nullptr, ctx.timing());
  // A timeout also ends here, with the link left unrecorded.
  if (!reply) return Fail(std::move(reply.error().text));
  record_held_link(*ctx.adapter_state, *id);
  return std::string(kSyncDoneText);
}

}  // namespace tallymere::ble
