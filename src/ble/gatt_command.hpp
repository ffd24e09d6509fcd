#pragma once
// The counter's command channel: ASCII commands written to its write characteristic, text replies
// on its notifications. One command's exchange, the reply waits and their matchers, the failure
// texts of a missing reply, and the device-name rule.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ble/gatt_session.hpp"

namespace tallymere::ble {

struct GattCommandSpec {
  std::string command;         // written as UTF-8 bytes
  std::uint64_t timeout_secs;  // named in the time-out text
  rt::Clock::duration limit;   // the wait itself, from the end of the write (tests shorten it)
  std::string label;           // the command's name in diagnostics
  std::string expected;        // how the awaited reply is named in the time-out text
};

// "%Y%m%d%H%M%S" of the local time now, for the clock commands.
std::string clock_command_time();

GattCommandSpec flash_led_spec(const LinkTiming& timing);
GattCommandSpec set_name_spec(std::string_view valid_name, const LinkTiming& timing);
GattCommandSpec sync_time_spec(std::string_view local_time, const LinkTiming& timing);
GattCommandSpec init_set_date_spec(std::string_view local_time, const LinkTiming& timing);
GattCommandSpec get_name_spec(const LinkTiming& timing);

inline constexpr std::string_view kEmptyReplyStreamText = "收到空应答流";
inline constexpr std::string_view kWriteFailedTemplate = "写入命令失败：{}";
// The first bytes of every reply time-out text.
inline constexpr std::string_view kReplyTimeoutPrefix = "等待设备应答超时";
// Three lines: the limit and the awaited reply, that the command was written, that the link stays.
std::string reply_timeout_text(const GattCommandSpec& spec);

inline constexpr std::string_view kNameEmptyText = "设备名称不能为空";
inline constexpr std::string_view kNameSlashText = "设备名称不能包含 /";
inline constexpr std::string_view kNameTooLongText = "设备名称最多 12 个字符";
inline constexpr std::size_t kMaxNameChars = 12;
// Trimmed; not empty, no "/", at most 12 characters (Unicode scalar values), checked in that order.
std::expected<std::string, std::string> validate_device_name(std::string_view name);

// Matchers of one notification's text (lossy UTF-8). Letter case and text around the reply do not
// matter.
bool parse_setdate_ok(std::string_view text);
bool parse_setname_ok(std::string_view text);
// The flash reply, cleaned (trailing NULs dropped, then trimmed), or none.
std::optional<std::string> parse_flashled_reply(std::string_view text);

// A name reply "[n]name[/n]". `open`: "[n]" without "[/n]" yet, the rest may follow in the next
// notification (a long name does not fit one). A name that breaks the name rule reads as no name.
struct NameReply {
  enum class Kind { no_match, name, open } kind = Kind::no_match;
  std::string name;  // trimmed and valid, possibly empty; set for `name`

  bool operator==(const NameReply&) const = default;
};
NameReply parse_getname_response(std::string_view text);

// What a reply wait ended with.
struct ReplyOutcome {
  enum class Kind { matched, ended, timed_out } kind;
  std::string value;  // the reply value when matched
};
// Reads the stream until a notification matches, the stream ends or the deadline passes;
// notifications that do not match are dropped.
using ReplyWait = std::function<ReplyOutcome(central::NotificationStream&, rt::Clock::time_point deadline)>;
ReplyOutcome wait_setdate_reply(central::NotificationStream& stream, rt::Clock::time_point deadline);
ReplyOutcome wait_setname_reply(central::NotificationStream& stream, rt::Clock::time_point deadline);
ReplyOutcome wait_flashled_reply(central::NotificationStream& stream, rt::Clock::time_point deadline);
// Joins a name reply split across notifications. A reply still open at the end names no name.
ReplyOutcome wait_getname_reply(central::NotificationStream& stream, rt::Clock::time_point deadline);

// A failed command: its text, and whether it was the reply time limit that passed.
struct CommandFailure {
  std::string text;
  bool reply_timed_out = false;

  bool operator==(const CommandFailure&) const = default;
};
using GattCommandResult = std::expected<std::string, CommandFailure>;

// A write with response, and once more without response when it fails.
GattResult<void> write_device_command(central::Peripheral& peripheral, const central::Characteristic& write_char,
                                      std::string_view command);

// `wait` limited to the command's limit, counted from now; its outcome as the reply value or a text.
GattCommandResult await_reply(const GattCommandSpec& spec, const ReplyWait& wait, central::NotificationStream& stream);
// The name query's wait: the name (possibly empty) or a text.
GattCommandResult await_name_reply(const GattCommandSpec& spec, central::NotificationStream& stream);

// One command's whole exchange: the session chain, the write, `after_write` (if any) right after
// the write succeeded, and the reply wait. The caller holds GattGate.
GattCommandResult run_gatt_command(central::Adapter& adapter, std::string_view device_id, const GattCommandSpec& spec,
                                   const ReplyWait& wait, const std::function<void()>& after_write,
                                   const LinkTiming& timing);

}  // namespace tallymere::ble
