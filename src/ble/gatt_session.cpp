/*
 * Brings one counter from an entry in the adapter's cache to a subscribed notification stream.
 * open_counter_session runs the chain: connect_with_retry supplies a connected peripheral,
 * velmori_gatt_find_chars copies out its two characteristics, and open_gatt_session subscribes,
 * rebuilding the link once if the failure looks curable. Failures travel as plain text and
 * gatt_err_recoverable judges them by that text, so the wording of the templates is part of the
 * control flow. The held device id in BleAdapterState is the shared state:
 * release_previous_gatt_link reads and clears it before an exchange, record_held_link sets it
 * afterwards.
 */
#include "ble/gatt_session.hpp"

#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace tallymere::ble {
namespace {

namespace c = central;

// The template arrives as a run-time value, hence fmt::runtime. The error text goes in as an
// argument, so braces inside it are not read as placeholders.
std::string fill(std::string_view templ, std::string_view value) { return fmt::format(fmt::runtime(templ), value); }

// Compares b with the room left above a, because the unsigned sum itself would wrap. With a two
// below the maximum and b = 5, the room is 2, so the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The first characteristic of that UUID inside the counter service, else the first anywhere.
const c::Characteristic* find_char(const std::vector<c::Characteristic>& all, const c::Uuid& uuid) {
  // The result points into `all` and is valid only as long as the caller's vector; nullptr means
  // that neither pass found the UUID.
  for (const auto& ch : all)
    if (ch.uuid == uuid && ch.service_uuid == c::kCounterService) return &ch;
  for (const auto& ch : all)
    if (ch.uuid == uuid) return &ch;
  return nullptr;
}

}  // namespace

std::uint64_t whole_ms(rt::Clock::duration d) {
  // Without this test a negative count would become a huge unsigned number in the cast below. A
  // positive 1.9 ms gives 1.
  if (d <= rt::Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

GattResult<ResolvedPeripheral> resolve_peripheral_from_cache(c::Adapter& adapter, std::string_view device_id,
                                                             const LinkTiming& timing) {
  const auto start = rt::Clock::now();
  const c::PeripheralId id{std::string(device_id)};
  // The pause falls between looks, not after the last one: three attempts make two pauses. With
  // zero attempts the not-in-cache text is returned at once.
  for (unsigned attempt = 1; attempt <= timing.resolve_attempts; ++attempt) {
    // An adapter error and an unknown device both end up as nullptr here, so either one just costs
    // an attempt and the adapter's own text is not reported.
    if (auto p = adapter.find_peripheral(id).value_or(nullptr))
      return ResolvedPeripheral{std::move(p), whole_ms(rt::Clock::now() - start)};
    if (attempt < timing.resolve_attempts) rt::sleep_for(timing.resolve_pause);
  }
  return std::unexpected(std::string(kNotInCacheText));
}

std::vector<c::Characteristic> collect_all_characteristics(c::Peripheral& peripheral) {
  std::vector<c::Characteristic> out;
  std::set<c::Characteristic> seen;
  // The set only detects repeats, while the vector keeps the central's order. insert copies the
  // characteristic before push_back moves from it, so the two steps cannot be swapped.
  for (auto& ch : peripheral.characteristics())
    if (seen.insert(ch).second) out.push_back(std::move(ch));
  return out;
}

bool gatt_chars_present(c::Peripheral& peripheral) {
  bool write = false, notify = false;
  for (const auto& ch : collect_all_characteristics(peripheral)) {
    write = write || ch.uuid == c::kCounterWriteChar;
    notify = notify || ch.uuid == c::kCounterNotifyChar;
  }
  return write && notify;
}

GattResult<std::uint64_t> discover_services_with_retry(c::Peripheral& peripheral, const LinkTiming& timing) {
  const auto start = rt::Clock::now();
  // A failed request ends the call at once. The second discovery is for a request that succeeded
  // but left a characteristic unknown.
  if (auto r = peripheral.discover_services(); !r) return std::unexpected(fill(kDiscoverFailedTemplate, r.error()));
  if (gatt_chars_present(peripheral)) return whole_ms(rt::Clock::now() - start);
  rt::sleep_for(timing.discover_retry_pause);
  if (auto r = peripheral.discover_services(); !r)
    return std::unexpected(fill(kDiscoverRetryFailedTemplate, r.error()));
  // Whether or not they are there now: a missing one shows in velmori_gatt_find_chars.
  return whole_ms(rt::Clock::now() - start);
}

GattResult<GattConnection> connect_with_retry(c::Adapter& adapter, std::string_view device_id,
                                              const LinkTiming& timing) {
  auto resolved = resolve_peripheral_from_cache(adapter, device_id, timing);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  GattConnection conn;
  conn.peripheral = std::move(resolved->peripheral);
  conn.resolve_ms = resolved->resolve_ms;
  // A plain reference to the object that conn.peripheral owns; conn has to keep that pointer for
  // as long as p is used.
  c::Peripheral& p = *conn.peripheral;

  auto connected = p.is_connected();
  // An unreadable link state is a failure of its own and is not taken for "not connected".
  if (!connected) return std::unexpected(fill(kIsConnectedFailedTemplate, connected.error()));
  if (!*connected) {
    const auto start = rt::Clock::now();
    if (auto r = p.connect(); !r) return std::unexpected(fill(kConnectFailedTemplate, r.error()));
    conn.connect_ms = whole_ms(rt::Clock::now() - start);
  }

  if (gatt_chars_present(p)) {
    conn.discover_skipped = true;
    return conn;
  }
  auto discovered = discover_services_with_retry(p, timing);
  if (!discovered) return std::unexpected(std::move(discovered.error()));
  conn.discover_ms = *discovered;
  if (gatt_chars_present(p)) return conn;

  // The counter service is still incomplete: one fresh link and discovery. Not counted in
  // connect_ms, which keeps the first connect's time.
  (void)p.disconnect();
  rt::sleep_for(timing.reconnect_pause);
  if (auto r = p.connect(); !r) return std::unexpected(fill(kReconnectFailedTemplate, r.error()));
  auto again = discover_services_with_retry(p, timing);
  if (!again) return std::unexpected(std::move(again.error()));
  // Adds up both discoveries: 400 ms and then 300 ms give 700. The reconnect and its pause are in
  // neither figure.
  conn.discover_ms = saturating_add(conn.discover_ms, *again);
  // Returned without another look at the characteristics, so success here does not prove that both
  // exist; velmori_gatt_find_chars has to follow.
  return conn;
}

GattResult<GattChars> velmori_gatt_find_chars(c::Peripheral& peripheral) {
  const auto all = collect_all_characteristics(peripheral);
  const c::Characteristic* write = find_char(all, c::kCounterWriteChar);
  if (!write) return std::unexpected(fill(kNoWriteCharTemplate, c::kCounterWriteChar.to_string()));
  const c::Characteristic* notify = find_char(all, c::kCounterNotifyChar);
  if (!notify) return std::unexpected(fill(kNoNotifyCharTemplate, c::kCounterNotifyChar.to_string()));
  // Copies both values, since the pointers refer to the local list that ends with this call.
  return GattChars{*write, *notify};
}

GattResult<std::shared_ptr<c::NotificationStream>> subscribe_notifications(c::Peripheral& peripheral,
                                                                           const c::Characteristic& notify_char) {
  // A subscription left by an earlier exchange on this open link is dropped first.
  (void)peripheral.unsubscribe(notify_char);
  if (auto r = peripheral.subscribe(notify_char); !r) return std::unexpected(fill(kSubscribeFailedTemplate, r.error()));
  auto stream = peripheral.notifications();
  if (!stream) return std::unexpected(fill(kStreamFailedTemplate, stream.error()));
  return std::move(*stream);
}

GattResult<GattSession> open_gatt_session(c::Adapter& adapter, std::string_view device_id,
                                          std::shared_ptr<c::Peripheral> peripheral, GattChars chars,
                                          const LinkTiming& timing) {
  auto stream = subscribe_notifications(*peripheral, chars.notify_char);
  if (stream) return GattSession{std::move(peripheral), std::move(chars), std::move(*stream)};
  // The text tested here already carries the template's wording around the central's error, and a
  // marker may match in either part.
  if (!gatt_err_recoverable(stream.error())) return std::unexpected(std::move(stream.error()));

  // One recovery on a fresh link; there is no second.
  disconnect_gatt_peripheral(adapter, device_id);
  rt::sleep_for(timing.session_recovery_pause);
  // This call may itself reconnect once when characteristics are missing, so a single recovery can
  // connect twice.
  auto conn = connect_with_retry(adapter, device_id, timing);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto found = velmori_gatt_find_chars(*conn->peripheral);
  if (!found) return std::unexpected(std::move(found.error()));
  auto renewed = subscribe_notifications(*conn->peripheral, found->notify_char);
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  // The renewed link's own handles: the old ones may not name its characteristics any more.
  return GattSession{std::move(conn->peripheral), std::move(*found), std::move(*renewed)};
}

bool gatt_err_recoverable(std::string_view text) {
  // Markers match anywhere in the text: "Connection Closed" is lower-cased and then contains
  // "closed". New Latin markers must be in lower case. The last two entries are the opening words
  // of kNoWriteCharTemplate and kNoNotifyCharTemplate, so a change to those templates has to be
  // made here too.
  static constexpr std::array<std::string_view, 10> kMarkers = {
      "已关闭",     "已中止",       "closed", "aborted",      "0x80000013",
      "0x80004004", "disconnected", "断开",   "未找到写特征", "未找到通知特征",
  };
  // Lower-casing ASCII is enough: no other letter lower-cases into one of these markers.
  std::string lower(text);
  // Works byte by byte, which leaves the Chinese text intact: the bytes of a multi-byte UTF-8
  // character all lie above the ASCII range.
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (auto m : kMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

void disconnect_gatt_peripheral(c::Adapter& adapter, std::string_view device_id) {
  auto p = adapter.find_peripheral(c::PeripheralId{std::string(device_id)}).value_or(nullptr);
  if (!p) return;
  auto connected = p->is_connected();
  // If the link state cannot be read, no disconnect is attempted.
  if (!connected || !*connected) return;
  (void)p->disconnect();
}

void release_previous_gatt_link(c::Adapter& adapter, BleAdapterState& state, std::string_view device_id) {
  // The id is copied and the lock ends with this statement, so the disconnect below runs without
  // holding the state.
  std::optional<std::string> held = state.lock()->gatt_held_device_id;
  // A link held to the same device stays open for connect_with_retry to reuse.
  if (!held || *held == device_id) return;
  disconnect_gatt_peripheral(adapter, *held);
  auto slot = state.lock();
  // Compared again because the state was unlocked during the disconnect; an id recorded meanwhile
  // for another device must survive.
  if (slot->gatt_held_device_id == held) slot->gatt_held_device_id.reset();
}

void record_held_link(BleAdapterState& state, std::string_view device_id) {
  state.lock()->gatt_held_device_id = std::string(device_id);
}

GattResult<OpenedSession> open_counter_session(c::Adapter& adapter, std::string_view device_id,
                                               const LinkTiming& timing) {
  auto conn = connect_with_retry(adapter, device_id, timing);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto chars = velmori_gatt_find_chars(*conn->peripheral);
  if (!chars) return std::unexpected(std::move(chars.error()));
  // Taken before subscribing, so that a span measured from here includes the subscription and any
  // session recovery.
  const auto chars_found = rt::Clock::now();
  // The peripheral pointer is copied, leaving `conn` whole for the result. After a recovery `conn`
  // still describes the first link, so writes must go through the session's peripheral.
  auto session = open_gatt_session(adapter, device_id, conn->peripheral, std::move(*chars), timing);
  if (!session) return std::unexpected(std::move(session.error()));
  return OpenedSession{std::move(*conn), std::move(*session), chars_found};
}

}  // namespace tallymere::ble
