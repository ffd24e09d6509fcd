// The counter's command channel: reply parsing, the reply waits with their outcomes and texts,
// the name rule, the command write with its fallback, and one command's exchange.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ble/gatt_command.hpp"
#include "support/link_fixture.hpp"

namespace tallymere::testing {
namespace {

namespace ble = tallymere::ble;
using Kind = ble::NameReply::Kind;
using Outcome = ble::ReplyOutcome::Kind;

constexpr const char* kId = "aa:00:00:00:00:0a";
const std::string kTwelve = "一二三四五六七八九十甲乙";  // 12 characters, 36 bytes

// The count form of the constructor is needed because a literal with zero bytes would end at the
// first one. `n` must not be negative, as the cast would turn it into a huge length.
std::string nuls(std::string s, int n) { return s + std::string(static_cast<std::size_t>(n), '\0'); }

// A stream holding `parts` (raw bytes), closed afterwards when `close`.
std::shared_ptr<c::NotificationStream> stream_of(const std::vector<std::string>& parts, bool close = false) {
  // The parts are queued before a wait starts, so the tests need no sending thread. Left open, a
  // stream without a match keeps the wait going until its deadline.
  auto s = std::make_shared<c::NotificationStream>();
  for (const auto& p : parts)
    s->send(c::ValueNotification{c::kCounterNotifyChar, c::kCounterService, c::Bytes(p.begin(), p.end())});
  // Closing comes after the sends. The parts queued before it are still read, which is how a
  // closed stream can yield an open name reply and not merely an end.
  if (close) s->close();
  return s;
}

// An absolute deadline, counted from the moment of the call, so it has to be taken anew for each
// wait. A matching reply returns earlier; only the silent cases use up the 30 ms.
rt::Clock::time_point soon() { return rt::Clock::now() + 30ms; }

// --- parsing -------------------------------------------------------------------------------------

TEST(CounterReplies, OkRepliesInAnyCaseWithTextAround) {
  // Case and surrounding text are ignored, but the token itself must be unbroken: "Set Date OK" is
  // refused because of its blanks.
  const struct {
    std::string text;
    bool date, name;
  } cases[] = {
      {"SetDateOK", true, false},
      {"setdateok", true, false},
      {nuls("  SETDATEOK\r\n", 2), true, false},
      {"echo @date/ then SetDateOK!", true, false},
      {"Set Date OK", false, false},
      {"SetNameOK", false, true},
      {"xx setnameOK", false, true},
      {"Set Name OK", false, false},
      {"", false, false},
  };
  // Both parsers see each text, so a date reply must also be refused as a name reply and the other
  // way round.
  for (const auto& c : cases) {
    EXPECT_EQ(ble::parse_setdate_ok(c.text), c.date) << c.text;
    EXPECT_EQ(ble::parse_setname_ok(c.text), c.name) << c.text;
  }
}

// What comes back is the whole cleaned text, not just the token: "led: FLASHLEDOK" keeps its
// prefix, while outer blanks, line ends and NULs go. The echo "@flashled/" lacks the OK and gives
// nullopt.
TEST(CounterReplies, FlashReplyIsCleanedAndKeepsItsCase) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {nuls("  flashledOK", 2), "flashledOK"}, {"led: FLASHLEDOK", "led: FLASHLEDOK"}, {"flashledOK\r\n", "flashledOK"},
      {"flash led ok", std::nullopt},          {"@flashled/", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ble::parse_flashled_reply(text), value) << text;
}

// Three results must stay apart: a closed reply gives `name`, possibly with an empty value, an
// opening mark without its end gives `open`, and a text with no mark gives the default reply. An
// empty name is therefore still an answer, whereas "Wheel 1" without marks is none.
TEST(CounterReplies, NameReplies) {
  const std::pair<std::string, ble::NameReply> cases[] = {
      {"[n]  Wheel 1  [/n]", {Kind::name, "Wheel 1"}},
      {nuls("  [n]Wheel[/n] ", 2), {Kind::name, "Wheel"}},
      {"junk[n]X[/n]junk", {Kind::name, "X"}},
      {"[n]" + kTwelve + "[/n]", {Kind::name, kTwelve}},
      {"[n][/n]", {Kind::name, ""}},
      {"[n]   [/n]", {Kind::name, ""}},
      // Not closed yet: the rest may be in the next notification.
      {"[n]Wheel", {Kind::open, ""}},
      {"Wheel 1", {}},
      // A name the rule refuses answers as no name.
      {"[n]a/b[/n]", {Kind::name, ""}},
      {"[n]thirteen-char[/n]", {Kind::name, ""}},
      {"", {}},
      {nuls("", 3), {}},
  };
  for (const auto& [text, reply] : cases) EXPECT_EQ(ble::parse_getname_response(text), reply) << text;
}

// The name is trimmed first, including the ideographic space U+3000, then checked for being empty,
// for a slash and for its length. Length counts characters, not bytes: `kTwelve` passes with 36
// bytes, and one more character makes 13 and is refused.
TEST(CounterReplies, DeviceNameRule) {
  const std::pair<std::string, std::expected<std::string, std::string>> cases[] = {
      {"  Wheel 1 ", "Wheel 1"},
      {kTwelve, kTwelve},
      {"\u3000" + kTwelve + "\u3000", kTwelve},
      {"", std::unexpected(std::string("设备名称不能为空"))},
      {" \u3000\t", std::unexpected(std::string("设备名称不能为空"))},
      {"a/b", std::unexpected(std::string("设备名称不能包含 /"))},
      {"thirteen/char", std::unexpected(std::string("设备名称不能包含 /"))},  // the slash is checked first
      {"thirteen-char", std::unexpected(std::string("设备名称最多 12 个字符"))},
      {kTwelve + "丙", std::unexpected(std::string("设备名称最多 12 个字符"))},
  };
  for (const auto& [name, result] : cases) EXPECT_EQ(ble::validate_device_name(name), result) << name;
}

// The seconds belong to the spec and do not follow the timing passed in: `fast_timing()` still
// gives 20, 12 and 8. The two date specs send the same command and differ in their label.
TEST(CounterReplies, CommandSpecs) {
  const auto t = fast_timing();
  struct Row {
    ble::GattCommandSpec spec;
    std::string command, label, expected;
    std::uint64_t secs;
  } rows[] = {
      {ble::flash_led_spec(t), "@flashled/", "velmori_ble_flash_led", "flashledOK", 20},
      {ble::set_name_spec("轮子", t), "@setname轮子/", "velmori_ble_set_name", "SetNameOK", 12},
      {ble::sync_time_spec("20250303140509", t), "@date20250303140509/", "velmori_ble_sync", "SetDateOK", 12},
      {ble::init_set_date_spec("20250303140509", t), "@date20250303140509/", "velmori_ble_init_sync_date", "SetDateOK",
       12},
      {ble::get_name_spec(t), "@getname/", "velmori_ble_get_name", "[n]名称[/n]", 8},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.spec.command, r.command);
    EXPECT_EQ(r.spec.label, r.label);
    EXPECT_EQ(r.spec.expected, r.expected);
    EXPECT_EQ(r.spec.timeout_secs, r.secs);
  }
  // "@date" is 5 bytes, the time 14 and the closing slash 1, which makes 20: just what one write
  // carries at the default MTU.
  EXPECT_EQ(ble::sync_time_spec("20250303140509", t).command.size(), 20u);
  EXPECT_EQ(ble::clock_command_time().size(), 14u);
}

// --- the waits -----------------------------------------------------------------------------------

TEST(ReplyWaits, OthersAreSkippedUntilAMatchTheEndOrTheLimit) {
  // Neither the echo of the command nor the reply to another command may end the wait. An empty
  // queue afterwards shows that both were taken out on the way to the match.
  auto echo_then_ok = stream_of({"@date20250303140509/", "SetNameOK", "SetDateOK"});
  EXPECT_EQ(ble::wait_setdate_reply(*echo_then_ok, soon()).kind, Outcome::matched);
  EXPECT_EQ(echo_then_ok->pending(), 0u);

  auto ended = stream_of({"@date/", "nope"}, /*close=*/true);
  EXPECT_EQ(ble::wait_setdate_reply(*ended, soon()).kind, Outcome::ended);

  // `start` is taken once and used for both the deadline and the check, so a wait that gives up
  // even slightly before its limit fails here. There is no upper bound, since a busy machine may
  // be late.
  const auto start = rt::Clock::now();
  auto silent = stream_of({"Set Name OK"});
  EXPECT_EQ(ble::wait_setname_reply(*silent, start + 30ms).kind, Outcome::timed_out);
  EXPECT_GE(rt::Clock::now() - start, 30ms);

  auto flash = stream_of({"@flashled/", nuls("  flashledOK", 2)});
  const auto got = ble::wait_flashled_reply(*flash, soon());
  EXPECT_EQ(got.kind, Outcome::matched);
  EXPECT_EQ(got.value, "flashledOK");
}

TEST(ReplyWaits, NameRepliesSplitAcrossNotifications) {
  // A long name cannot fit one notification (20 bytes at the default MTU).
  const std::string whole = "[n]" + kTwelve + "[/n]";
  // In the twelve-character case `whole` has 3 + 36 + 4 = 43 bytes, cut into 20, 20 and 3. The
  // first part ends two bytes into the sixth character and the second ends with the "[" of the
  // closing mark, so both become readable only once the bytes are joined. The case split at a
  // blank shows that a part may lose its NUL padding but not its trailing blank before joining.
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    bool close;
    Outcome kind;
    std::string name;
  } cases[] = {
      {"whole", {"[n]Wheel 1[/n]"}, false, Outcome::matched, "Wheel 1"},
      {"split in two", {"[n]Whe", "el 1[/n]"}, false, Outcome::matched, "Wheel 1"},
      {"split at a blank", {"[n]Wheel ", "1[/n]"}, false, Outcome::matched, "Wheel 1"},
      {"NUL padding of each part", {nuls("[n]Whe", 3), nuls("el[/n]", 2)}, false, Outcome::matched, "Wheel"},
      {"twelve characters in 20-byte notifications, split inside characters",
       {whole.substr(0, 20), whole.substr(20, 20), whole.substr(40)},
       false,
       Outcome::matched,
       kTwelve},
      {"an echo first", {"@getname/", "[n]W[/n]"}, false, Outcome::matched, "W"},
      {"a reply that begins anew replaces an open one", {"[n]Whe", "[n]B[/n]"}, false, Outcome::matched, "B"},
      {"a refused name ends the wait as no name", {"[n]thirteen-char[/n]", "[n]ok[/n]"}, false, Outcome::matched, ""},
      {"never closed before the limit: no name", {"[n]Wheel"}, false, Outcome::matched, ""},
      {"never closed before the end: no name", {"[n]Wheel"}, true, Outcome::matched, ""},
      {"no reply before the limit", {"Wheel"}, false, Outcome::timed_out, ""},
      {"no reply before the end", {"Wheel"}, true, Outcome::ended, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = stream_of(c.parts, c.close);
    // Once "[n]" has been seen, the limit or the end of the stream gives `matched` with an empty
    // name; without it they give `timed_out` or `ended`. The value is empty in all of these, so
    // only the kind tells them apart.
    const auto got = ble::wait_getname_reply(*s, soon());
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.value, c.name);
  }
}

TEST(ReplyWaits, OutcomesBecomeTheirTexts) {
  auto t = fast_timing();
  // Shortens the real waits to 20 ms, before the specs are built from `t`. The texts below still
  // speak of 20 and 8 seconds, because they use the spec's own figure.
  t.flash_led_reply = t.get_name_reply = 20ms;
  auto flash = ble::flash_led_spec(t);
  auto timed_out = ble::await_reply(flash, ble::wait_flashled_reply, *stream_of({"nope"}));
  // A fatal check, because reading `error()` from a result that holds a value is undefined. The
  // same holds for the name reply below.
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), (ble::CommandFailure{"等待设备应答超时：20 秒内未收到 flashledOK。\n"
                                                    "命令已写入，请检查设备是否在 FFE4 上上报字符串。\n"
                                                    "蓝牙连接仍会保持。",
                                                    true}));
  auto name = ble::await_name_reply(ble::get_name_spec(t), *stream_of({}));
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().reply_timed_out);
  EXPECT_EQ(name.error().text.substr(0, name.error().text.find('\n')), "等待设备应答超时：8 秒内未收到 [n]名称[/n]。");
  EXPECT_TRUE(name.error().text.starts_with(ble::kReplyTimeoutPrefix));

  // A stream that ends is a failure of its own: it has another text, and the flag stays false so
  // that callers can tell it from a timeout.
  EXPECT_EQ(ble::await_reply(flash, ble::wait_flashled_reply, *stream_of({}, true)),
            std::unexpected(ble::CommandFailure{"收到空应答流", false}));
  // An empty name is a success holding an empty string, not a failure.
  EXPECT_EQ(ble::await_name_reply(ble::get_name_spec(t), *stream_of({"[n][/n]"})), std::string());
}

// --- writing and the whole exchange --------------------------------------------------------------

struct Channel {
  // Members are initialised in the order they are declared, and the adapter, the device and
  // `adapter` are all made from `world`, so it has to stay first.
  std::shared_ptr<SimWorld> world = SimWorld::create();
  SimAdapter& hci0 = world->add_adapter();
  SimDevice& dev = world->add_device(kId);
  std::shared_ptr<c::Adapter> adapter = first_adapter(*world);
  ble::LinkTiming timing = fast_timing();
};

TEST(CommandWrite, FallsBackToAWriteWithoutResponseOnce) {
  Channel ch;
  // Only the first write is scripted to fail; once the script is used up, the simulated device
  // accepts writes again.
  ch.dev.script_writes({Step::fail("request refused")});
  auto s = ble::open_counter_session(*ch.adapter, kId, ch.timing);
  ASSERT_TRUE(s) << s.error();
  // Drops the calls made while the session was opened, so that the list below holds the two writes
  // alone.
  ch.world->clear_timeline();
  EXPECT_TRUE(ble::write_device_command(*s->session.peripheral, s->session.chars.write_char, "@flashled/"));
  const std::string w = "write " + std::string(kId) + " 0000ffe1-0000-1000-8000-00805f9b34fb ";
  EXPECT_EQ(ch.world->calls("write"), (std::vector<std::string>{w + "request @flashled/", w + "command @flashled/"}));
  // The device records only the write it accepted: two attempts, but one command received.
  EXPECT_EQ(ch.dev.commands(), std::vector<std::string>{"@flashled/"});

  // With both attempts refused, the text reports the second reason, "command refused"; the first
  // one is not passed on.
  ch.dev.script_writes({Step::fail("request refused"), Step::fail("command refused")});
  EXPECT_EQ(ble::write_device_command(*s->session.peripheral, s->session.chars.write_char, "@flashled/"),
            std::unexpected(std::string("写入命令失败：command refused")));
}

TEST(CommandExchange, TheAfterWriteStepComesBetweenTheWriteAndTheReply) {
  Channel ch;
  // With an empty list of answers the simulated device stays silent after the write, so the only
  // reply is the one sent by the step itself.
  ch.dev.reply("@flashled", {});  // the counter answers once the step has run
  std::vector<std::string> seen_then;
  auto r = ble::run_gatt_command(
      *ch.adapter, kId, ble::flash_led_spec(ch.timing), ble::wait_flashled_reply,
      [&] {
        // The calls are copied while the step runs. Their last entry being a write shows that the
        // write came first and that nothing was called between it and the step.
        seen_then = ch.world->calls();
        // The reply arrives before the wait has begun. It is still found because the notification
        // stream was opened ahead of the write and keeps it queued.
        ch.dev.notify("flashledOK");
      },
      ch.timing);
  EXPECT_EQ(r, std::string("flashledOK"));
  ASSERT_FALSE(seen_then.empty());
  EXPECT_TRUE(seen_then.back().starts_with("write ")) << seen_then.back();
  EXPECT_EQ(ch.world->calls("notified"), std::vector<std::string>{"notified " + std::string(kId) + " flashledOK"});

  // A chain that fails never writes and never calls the step.
  ch.dev.fail_is_connected("gone");
  bool called = false;
  auto failed = ble::run_gatt_command(
      *ch.adapter, kId, ble::flash_led_spec(ch.timing), ble::wait_flashled_reply, [&] { called = true; }, ch.timing);
  EXPECT_EQ(failed, std::unexpected(ble::CommandFailure{"检查连接状态失败：gone", false}));
  EXPECT_FALSE(called);
}

TEST(CommandExchange, ALinkLostDuringTheWaitEndsTheStream) {
  Channel ch;
  ch.dev.reply("@date", {});
  // The exchange blocks until a reply or the end, so it runs on its own thread while this one cuts
  // the link. `ch` is declared before the future and so outlives the work that refers to it.
  auto waiting = std::async(std::launch::async, [&] {
    return ble::run_gatt_command(*ch.adapter, kId, ble::sync_time_spec("20250303140509", ch.timing),
                                 ble::wait_setdate_reply, nullptr, ch.timing);
  });
  // The link may be dropped only after the command has reached the device. Earlier, the exchange
  // could fail in the chain or the write instead of in the wait.
  EXPECT_TRUE(eventually([&] { return !(ch.dev.commands().empty()); }, 5s));
  ch.dev.drop_link();
  // The lost link closes the stream, which gives the same failure as a stream closed from the
  // start, well before the reply limit.
  EXPECT_EQ(waiting.get(), std::unexpected(ble::CommandFailure{"收到空应答流", false}));
}

}  // namespace
}  // namespace tallymere::testing
