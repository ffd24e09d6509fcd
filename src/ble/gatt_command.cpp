/*
 * Speaks the counter's text protocol: a command such as "@getname/" is written, and the answer
 * comes back as a notification. A spec holds the command, its time limit and the words for a
 * timeout, while a separate wait function decides which notification counts as the answer.
 * run_gatt_command opens the session with its notification stream, writes, then waits;
 * notifications that do not match are passed over. The outcome is the reply's value or a
 * CommandFailure, whose flag tells a passed deadline from other failures, since a caller may
 * accept the former.
 */
#include "ble/gatt_command.hpp"

#include <span>

#include <fmt/format.h>

#include "platform/local_time.hpp"
#include "util/text.hpp"

namespace tallymere::ble {
namespace {

namespace c = central;

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through
// untouched and the locale plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Contains the token in any ASCII letter case (the original spelling is one of them).
bool contains_token(std::string_view text, std::string_view lower_token) {
  // Only the text is lowered; a token holding a capital would never be found.
  return ascii_lower(text).find(lower_token) != std::string::npos;
}

// Removes NULs at the end only; one inside the text stays.
std::string_view strip_trailing_nuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Trim, drop trailing NULs, trim again.
std::string_view clean(std::string_view text) { return text::trim(strip_trailing_nuls(text::trim(text))); }

std::string notification_text(const c::ValueNotification& n) {
  return text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(n.value.data()), n.value.size()));
}

// The deadline is a fixed point in time, so unrelated notifications do not prolong the wait. The
// item is read only once both the ended and the timed-out case are ruled out.
ReplyOutcome wait_matching(c::NotificationStream& stream, rt::Clock::time_point deadline,
                           const std::function<std::optional<std::string>(std::string_view)>& match) {
  while (true) {
    auto got = stream.receive_until(deadline);
    if (got.ended()) return {ReplyOutcome::Kind::ended, {}};
    if (got.timed_out()) return {ReplyOutcome::Kind::timed_out, {}};
    if (auto value = match(notification_text(*got.item))) return {ReplyOutcome::Kind::matched, std::move(*value)};
  }
}

// `secs` is merely the figure quoted in the timeout text; `limit` is the wait itself. Neither is
// derived from the other.
GattCommandSpec spec(std::string command, std::uint64_t secs, rt::Clock::duration limit, std::string_view label,
                     std::string_view expected) {
  return GattCommandSpec{std::move(command), secs, limit, std::string(label), std::string(expected)};
}

}  // namespace

// Fourteen digits from year to second without separators, as the "@date" command carries them.
std::string clock_command_time() { return platform::format_local_now("%Y%m%d%H%M%S"); }

GattCommandSpec flash_led_spec(const LinkTiming& timing) {
  return spec("@flashled/", 20, timing.flash_led_reply, "velmori_ble_flash_led", "flashledOK");
}
// The name goes in as it is, so it must have passed validate_device_name: a slash inside it would
// look like the end of the command.
GattCommandSpec set_name_spec(std::string_view valid_name, const LinkTiming& timing) {
  return spec(fmt::format("@setname{}/", valid_name), 12, timing.set_name_reply, "velmori_ble_set_name", "SetNameOK");
}
GattCommandSpec sync_time_spec(std::string_view local_time, const LinkTiming& timing) {
  return spec(fmt::format("@date{}/", local_time), 12, timing.sync_time_reply, "velmori_ble_sync", "SetDateOK");
}
// Sends the same command as sync_time_spec, but with a time limit and label of its own.
GattCommandSpec init_set_date_spec(std::string_view local_time, const LinkTiming& timing) {
  return spec(fmt::format("@date{}/", local_time), 12, timing.init_set_date_reply, "velmori_ble_init_sync_date",
              "SetDateOK");
}
// The expected text here is only for the timeout message; parse_getname_response does the
// matching.
GattCommandSpec get_name_spec(const LinkTiming& timing) {
  return spec("@getname/", 8, timing.get_name_reply, "velmori_ble_get_name", "[n]名称[/n]");
}

std::string reply_timeout_text(const GattCommandSpec& spec) {
  return fmt::format("{}：{} 秒内未收到 {}。\n命令已写入，请检查设备是否在 FFE4 上上报字符串。\n蓝牙连接仍会保持。",
                     kReplyTimeoutPrefix, spec.timeout_secs, spec.expected);
}

// Trimming comes first, so surrounding white space does not count towards the length. The limit
// counts Unicode characters and not bytes: a Chinese character of three UTF-8 bytes counts as one.
std::expected<std::string, std::string> validate_device_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return std::unexpected(std::string(kNameEmptyText));
  if (trimmed.find('/') != std::string_view::npos) return std::unexpected(std::string(kNameSlashText));
  if (text::scalar_count(trimmed) > kMaxNameChars) return std::unexpected(std::string(kNameTooLongText));
  return std::string(trimmed);
}

bool parse_setdate_ok(std::string_view text) { return contains_token(clean(text), "setdateok"); }
bool parse_setname_ok(std::string_view text) { return contains_token(clean(text), "setnameok"); }

// Hands back the counter's own words in their own letter case, since the flash command shows them
// to the page: "FlashLedOK" followed by two NULs gives "FlashLedOK".
std::optional<std::string> parse_flashled_reply(std::string_view text) {
  if (!contains_token(text, "flashledok")) return std::nullopt;
  return std::string(text::trim(strip_trailing_nuls(text)));
}

// Sorts a text by its markers: "[n]Hall 2[/n]" is a name, "[n]Ha" is a reply still open, and a
// text without "[n]" gives the default reply. "[n] [/n]" is a complete answer with an empty name,
// so a wait ends on it instead of running to its deadline.
NameReply parse_getname_response(std::string_view text) {
  const std::string_view t = clean(text);
  if (t.empty()) return {};
  const auto open = t.find("[n]");
  if (open == std::string_view::npos) return {};
  // The closing marker is sought only after the opening one, so "[/n][n]A[/n]" still gives "A".
  const std::string_view rest = t.substr(open + 3);
  const auto close = rest.find("[/n]");
  if (close == std::string_view::npos) return {NameReply::Kind::open, {}};
  const std::string_view inner = text::trim(rest.substr(0, close));
  if (inner.empty()) return {NameReply::Kind::name, {}};
  auto valid = validate_device_name(inner);
  // A name the rules refuse (over-long, holding a slash) still answers the query, as no name: the
  // device keeps the name it is known by and can be renamed to a valid one.
  if (!valid) return {NameReply::Kind::name, {}};
  return {NameReply::Kind::name, std::move(*valid)};
}

// The matched value is left empty, as the confirmation itself is all a caller needs.
ReplyOutcome wait_setdate_reply(c::NotificationStream& stream, rt::Clock::time_point deadline) {
  return wait_matching(stream, deadline, [](std::string_view t) {
    return parse_setdate_ok(t) ? std::optional<std::string>(std::string()) : std::nullopt;
  });
}

ReplyOutcome wait_setname_reply(c::NotificationStream& stream, rt::Clock::time_point deadline) {
  return wait_matching(stream, deadline, [](std::string_view t) {
    return parse_setname_ok(t) ? std::optional<std::string>(std::string()) : std::nullopt;
  });
}

ReplyOutcome wait_flashled_reply(c::NotificationStream& stream, rt::Clock::time_point deadline) {
  return wait_matching(stream, deadline, parse_flashled_reply);
}

// Unlike the other waits, this one puts a reply together from several notifications: "[n]Cou" is
// kept as open, then "nter[/n]" is appended and the whole parses to "Counter". While a reply is
// open, a notification without "[n]" is taken as its continuation.
ReplyOutcome wait_getname_reply(c::NotificationStream& stream, rt::Clock::time_point deadline) {
  // The raw bytes of a reply that has begun but not closed yet. Joined as bytes, so that a
  // character split between two notifications is decoded whole.
  std::string open;
  while (true) {
    auto got = stream.receive_until(deadline);
    if (!got.has_item()) {
      // The counter's "[n]" without "[/n]" stands for no name.
      if (!open.empty()) return {ReplyOutcome::Kind::matched, {}};
      return {got.ended() ? ReplyOutcome::Kind::ended : ReplyOutcome::Kind::timed_out, {}};
    }
    std::string bytes(got.item->value.begin(), got.item->value.end());
    // Trailing NULs go from each piece before joining; otherwise they would end up in the middle
    // of the name, where the parser's own stripping does not reach.
    bytes.resize(strip_trailing_nuls(bytes).size());
    // A notification that begins a reply of its own starts afresh.
    std::string joined = !open.empty() && bytes.find("[n]") == std::string::npos ? open + bytes : std::move(bytes);
    auto reply = parse_getname_response(text::lossy_utf8(joined));
    switch (reply.kind) {
      case NameReply::Kind::name: return {ReplyOutcome::Kind::matched, std::move(reply.name)};
      case NameReply::Kind::open: open = std::move(joined); break;
      case NameReply::Kind::no_match: open.clear(); break;
    }
  }
}

// Tries an acknowledged write first and falls back to an unacknowledged one after any failure.
// Only the second error is reported. Success by the fallback does not mean that the counter
// confirmed receipt, so the reply remains the real proof.
GattResult<void> write_device_command(c::Peripheral& peripheral, const c::Characteristic& write_char,
                                      std::string_view command) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size());
  if (peripheral.write(write_char, bytes, c::WriteType::with_response)) return {};
  auto again = peripheral.write(write_char, bytes, c::WriteType::without_response);
  if (!again) return std::unexpected(fmt::format(fmt::runtime(kWriteFailedTemplate), again.error()));
  return {};
}

// The limit starts to run here, after the write, so slow connecting does not shorten the time the
// counter has to answer. Only the timeout sets the flag to true; ble_flash_device_led relies on
// that to count a silent counter as success.
GattCommandResult await_reply(const GattCommandSpec& spec, const ReplyWait& wait, c::NotificationStream& stream) {
  auto outcome = wait(stream, rt::Clock::now() + spec.limit);
  switch (outcome.kind) {
    case ReplyOutcome::Kind::matched: return std::move(outcome.value);
    case ReplyOutcome::Kind::ended: return std::unexpected(CommandFailure{std::string(kEmptyReplyStreamText), false});
    case ReplyOutcome::Kind::timed_out: break;
  }
  return std::unexpected(CommandFailure{reply_timeout_text(spec), true});
}

GattCommandResult await_name_reply(const GattCommandSpec& spec, c::NotificationStream& stream) {
  return await_reply(spec, wait_getname_reply, stream);
}

GattCommandResult run_gatt_command(c::Adapter& adapter, std::string_view device_id, const GattCommandSpec& spec,
                                   const ReplyWait& wait, const std::function<void()>& after_write,
                                   const LinkTiming& timing) {
  // `opened` owns the session, and `s` refers into it, so it has to live until the wait is over.
  auto opened = open_counter_session(adapter, device_id, timing);
  if (!opened) return std::unexpected(CommandFailure{std::move(opened.error())});
  GattSession& s = opened->session;
  if (auto w = write_device_command(*s.peripheral, s.chars.write_char, spec.command); !w)
    return std::unexpected(CommandFailure{std::move(w.error())});
  // Reached only after a successful write. It runs on the calling thread before the deadline is
  // set, so its duration is not taken from the reply's time; an empty function is skipped.
  if (after_write) after_write();
  return await_reply(spec, wait, *s.stream);
}

}  // namespace tallymere::ble
