// The GATT session chain on the simulated central: finding the counter, connecting, discovery with
// its retries, the characteristics, the subscription with its one recovery, and the held link.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ble/gatt_session.hpp"
#include "support/link_fixture.hpp"

namespace tallymere::testing {
namespace {

namespace ble = tallymere::ble;

constexpr const char* kA = "aa:00:00:00:00:0a";
constexpr const char* kB = "aa:00:00:00:00:0b";
// The long form of the 16-bit number 0xFFE1, set into the Bluetooth base UUID. The error texts
// carry this form, while the layouts below are built from the short numbers.
const std::string kWriteUuid = "0000ffe1-0000-1000-8000-00805f9b34fb";
const std::string kNotifyUuid = "0000ffe4-0000-1000-8000-00805f9b34fb";

// Both numbers have the same type, so swapping characteristic and service compiles without a word:
// the characteristic comes first.
c::Characteristic chr(std::uint16_t uuid, std::uint16_t service, std::uint16_t props) {
  return c::Characteristic{c::Uuid::from_u16(uuid), c::Uuid::from_u16(service), props, ""};
}
// Each characteristic carries its own service number, and nothing here compares it with `uuid`;
// the caller has to give both alike.
c::Service service(std::uint16_t uuid, std::vector<c::Characteristic> chars) {
  return c::Service{c::Uuid::from_u16(uuid), true, std::move(chars)};
}
const c::Characteristic kWrite = chr(0xFFE1, 0xFFE0, c::char_prop::write);
const c::Characteristic kNotify = chr(0xFFE4, 0xFFE0, c::char_prop::notify);

// A world with one adapter and device A, and the adapter as the scan would have stored it.
struct Gatt {
  // `world` must stay the first member: the initialisers after it run in order of declaration and
  // take the adapter and device from it.
  std::shared_ptr<SimWorld> world = SimWorld::create();
  SimAdapter& hci0 = world->add_adapter();
  SimDevice& a = world->add_device(kA);
  std::shared_ptr<c::Adapter> adapter = first_adapter(*world);
  ble::LinkTiming timing = fast_timing();

  // The GATT calls since the last clear, as their verbs ("peripherals" stands for the listing).
  std::vector<std::string> verbs() {
    std::vector<std::string> out;
    for (const auto& call : world->calls()) {
      // An entry is a verb followed by its target, so "connect aa:00:00:00:00:0a" becomes
      // "connect". The target is lost, which makes these lists useful only in a world where one
      // device is being used.
      const std::string verb = call.substr(0, call.find(' '));
      if (verb != "properties" && verb != "notified") out.push_back(verb);
    }
    return out;
  }
};

using Verbs = std::vector<std::string>;
// Subscribing starts with an unsubscribe, even on a new link, and takes the stream last. When the
// subscribe fails, "notifications" is missing, so those cases spell out the first two verbs.
const Verbs kSubscribe = {"unsubscribe", "subscribe", "notifications"};
// The left side is taken by value and extended as a copy, so shared lists such as `fresh` and
// `kSubscribe` stay unchanged. A braced list cannot be an operand, hence the explicit `Verbs{...}`
// in the cases.
Verbs operator+(Verbs a, const Verbs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Verbs times(int n, const std::string& verb) { return Verbs(static_cast<std::size_t>(n), verb); }

// --- the chain, case by case ---------------------------------------------------------------------

TEST(GattSession, ChainCases) {
  // The full way to a link for a device that is neither connected nor explored. Most expected
  // lists are this one plus what follows.
  const Verbs fresh = {"peripherals", "is_connected", "connect", "discover"};
  // A discovery that succeeds but lacks the notify characteristic. This, and not a discovery
  // error, is what makes the chain discover again and then reconnect.
  const auto incomplete = std::vector<c::Service>{service(0xFFE0, {kWrite})};
  // Without `error` the session must open; `calls` has to match exactly and in order. The longest
  // way without success is two discoveries, a disconnect and connect, then two more discoveries. A
  // recovery after a failed subscribe instead looks the device up, disconnects, looks it up again
  // and connects.
  struct Case {
    const char* what;
    std::function<void(SimDevice&)> script;
    std::optional<std::string> error;
    Verbs calls;
    std::function<void(const ble::OpenedSession&)> check = nullptr;
  } cases[] = {
      {"not connected, services unknown", [](SimDevice&) {}, std::nullopt, fresh + kSubscribe,
       [](const ble::OpenedSession& s) {
         EXPECT_FALSE(s.connection.discover_skipped);
         EXPECT_EQ(s.session.chars.write_char.uuid, c::kCounterWriteChar);
         EXPECT_EQ(s.session.chars.notify_char.uuid, c::kCounterNotifyChar);
       }},
      {"already connected with its characteristics known: no connect, no discovery",
       [](SimDevice& d) {
         // Both settings are needed: a connected device whose characteristics are unknown still
         // goes through discovery, as the next case shows.
         d.set_connected(true);
         d.know_layout();
       },
       std::nullopt, Verbs{"peripherals", "is_connected"} + kSubscribe,
       [](const ble::OpenedSession& s) {
         // Exact zeros, because the steps did not run at all; a step that did run would report its
         // measured time.
         EXPECT_EQ(s.connection.connect_ms, 0u);
         EXPECT_EQ(s.connection.discover_ms, 0u);
         EXPECT_TRUE(s.connection.discover_skipped);
       }},
      {"connected, services unknown", [](SimDevice& d) { d.set_connected(true); }, std::nullopt,
       Verbs{"peripherals", "is_connected", "discover"} + kSubscribe,
       [](const ble::OpenedSession& s) {
         EXPECT_EQ(s.connection.connect_ms, 0u);
         EXPECT_FALSE(s.connection.discover_skipped);
       }},
      {"found in the cache at the 5th try", [](SimDevice& d) { d.appear_after_listings(4); }, std::nullopt,
       times(4, "peripherals") + fresh + kSubscribe},
      {"never in the cache: 15 tries", [](SimDevice& d) { d.set_listed(false); }, std::string(ble::kNotInCacheText),
       times(15, "peripherals")},
      {"connection state unreadable",
       [](SimDevice& d) { d.fail_is_connected("bus says no"); },
       "检查连接状态失败：bus says no",
       {"peripherals", "is_connected"}},
      {"connect refused",
       [](SimDevice& d) { d.script_connect({Step::fail("le-connection-abort-by-local")}); },
       "连接设备失败（请靠近设备并保持广播）：le-connection-abort-by-local",
       {"peripherals", "is_connected", "connect"}},
      {"first discovery fails",
       [](SimDevice& d) {
         // An error from the first discovery ends the chain at once. Only an incomplete result is
         // tried again.
         d.script_discovery({{"gatt busy", std::nullopt}});
       },
       "GATT discover_services 失败：gatt busy", fresh},
      {"complete at the second discovery",
       [&](SimDevice& d) {
         // One scripted result covers the first discovery. The second shows the device's own
         // complete layout, so no reconnect follows.
         d.script_discovery({{std::nullopt, incomplete}});
       },
       std::nullopt, fresh + Verbs{"discover"} + kSubscribe},
      {"retried discovery fails",
       [&](SimDevice& d) {
         // The second discovery fails outright, which has its own text and, unlike an incomplete
         // result, does not lead to a reconnect.
         d.script_discovery({{std::nullopt, incomplete}, {"timed out", std::nullopt}});
       },
       "GATT discover_services 重试失败：timed out", fresh + Verbs{"discover"}},
      {"still incomplete after a reconnect: the notify characteristic is reported",
       [&](SimDevice& d) { d.set_layout(incomplete); }, "未找到通知特征 " + kNotifyUuid,
       fresh + Verbs{"discover", "disconnect", "connect", "discover", "discover"}},
      {"no counter characteristic at all: the write one is reported", [](SimDevice& d) { d.set_layout({}); },
       "未找到写特征 " + kWriteUuid, fresh + Verbs{"discover", "disconnect", "connect", "discover", "discover"}},
      {"reconnect refused",
       [&](SimDevice& d) {
         // The layout stays incomplete, so both discoveries on the first link fall short and the
         // reconnect is reached. The script lets the first connect pass and refuses that second
         // one, whose text differs from that of a first connect.
         d.set_layout(incomplete);
         d.script_connect({Step::ok(), Step::fail("out of range")});
       },
       "重连设备失败：out of range", fresh + Verbs{"discover", "disconnect", "connect"}},
      {"the write characteristic outside the counter service is used",
       [](SimDevice& d) {
         // Each characteristic is looked up on its own: notify is found in the counter service,
         // write in 0xFFF0, and the pair may come from two services.
         d.set_layout({service(0xFFE0, {kNotify}), service(0xFFF0, {chr(0xFFE1, 0xFFF0, c::char_prop::write)})});
       },
       std::nullopt, fresh + kSubscribe,
       [](const ble::OpenedSession& s) {
         EXPECT_EQ(s.session.chars.write_char.service_uuid, c::Uuid::from_u16(0xFFF0));
         EXPECT_EQ(s.session.chars.notify_char.service_uuid, c::kCounterService);
       }},
      {"subscribe fails without a marker: returned at once",
       [](SimDevice& d) { d.script_subscribe({Step::fail("GATT error 0x0e")}); }, "订阅通知失败：GATT error 0x0e",
       fresh + Verbs{"unsubscribe", "subscribe"}},
      {"subscribe fails with DISCONNECTED: one recovery on a fresh link",
       [](SimDevice& d) { d.script_subscribe({Step::fail("Peripheral DISCONNECTED by remote")}); }, std::nullopt,
       fresh + Verbs{"unsubscribe", "subscribe"} + Verbs{"peripherals", "is_connected", "disconnect"} +
           Verbs{"peripherals", "is_connected", "connect"} + kSubscribe,
       [](const ble::OpenedSession& s) {
         // The renewed link's characteristics are known without a new discovery.
         EXPECT_TRUE(s.session.stream);
       }},
      {"the recovery's connect fails: its text is returned",
       [](SimDevice& d) {
         // "aborted" marks the failure as recoverable, so the link is renewed. The second connect
         // is then refused, and its text replaces that of the subscribe.
         d.script_subscribe({Step::fail("operation aborted")});
         d.script_connect({Step::ok(), Step::fail("busy")});
       },
       "连接设备失败（请靠近设备并保持广播）：busy",
       fresh + Verbs{"unsubscribe", "subscribe", "peripherals", "is_connected", "disconnect", "peripherals",
                     "is_connected", "connect"}},
      {"no second recovery",
       [](SimDevice& d) {
         // The second failure carries a recoverable marker too, yet it is returned: the recovery
         // is limited by count, not by the text.
         d.script_subscribe({Step::fail("link closed"), Step::fail("link closed again")});
       },
       "订阅通知失败：link closed again",
       fresh + Verbs{"unsubscribe", "subscribe", "peripherals", "is_connected", "disconnect", "peripherals",
                     "is_connected", "connect", "unsubscribe", "subscribe"}},
      {"notification stream refused", [](SimDevice& d) { d.fail_notifications("no stream today"); },
       "获取通知流失败：no stream today", fresh + kSubscribe},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A new world for each case, so scripted steps left over from one cannot reach the next.
    Gatt g;
    tc.script(g.a);
    // Comes after the script, so that calls made while setting up the device do not count.
    g.world->clear_timeline();
    auto r = ble::open_counter_session(*g.adapter, kA, g.timing);
    if (tc.error) {
      // A fatal check, since the next line reads `error()`. It ends the whole test, so the cases
      // after a failing one are not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *tc.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->connection.peripheral->id().text, kA);
      EXPECT_TRUE(g.a.subscribed());
      if (tc.check) tc.check(*r);
    }
    EXPECT_EQ(g.verbs(), tc.calls);
  }
}

TEST(GattSession, ThePausesOfTheChain) {
  // Only lower bounds: a pause may last longer on a busy machine, never shorter.
  Gatt g;
  // The values differ on purpose of the checks: a reconnect that paused for only the 40 ms of the
  // discovery retry would miss its 60 ms.
  g.timing.discover_retry_pause = 40ms;
  g.timing.reconnect_pause = 60ms;
  g.timing.session_recovery_pause = 80ms;
  // Without the notify characteristic the chain goes through both the repeated discovery and the
  // reconnect. It fails in the end, so its result is dropped and only the times are used.
  g.a.set_layout({service(0xFFE0, {kWrite})});
  (void)ble::connect_with_retry(*g.adapter, kA, g.timing);
  // `nth` counts from 1, and `seen` grows only on a matching entry because of the `&&`. A missing
  // call is reported as a failure and gives the clock's zero point, so the comparison after it
  // means nothing.
  auto at = [&](const std::string& what, int nth) {
    int seen = 0;
    for (const auto& call : g.world->timeline())
      if (call.what == what && ++seen == nth) return call.at;
    ADD_FAILURE() << what << " #" << nth << " not called";
    return rt::Clock::time_point{};
  };
  const std::string id = kA;
  EXPECT_GE(at("discover " + id, 2) - at("discover " + id, 1), 40ms);
  EXPECT_GE(at("connect " + id, 2) - at("disconnect " + id, 1), 60ms);

  Gatt r;
  r.timing.session_recovery_pause = 80ms;
  r.a.script_subscribe({Step::fail("disconnected")});
  ASSERT_TRUE(ble::open_counter_session(*r.adapter, kA, r.timing));
  int listings = 0;
  // The third listing is the one after the pause: the first belongs to the opening, the second to
  // the start of the recovery before its disconnect, and the third looks the device up again.
  rt::Clock::time_point disconnected{}, relisted{};
  for (const auto& call : r.world->timeline()) {
    if (call.what == "disconnect " + id) disconnected = call.at;
    if (call.what == "peripherals hci0" && ++listings == 3) relisted = call.at;
  }
  EXPECT_GE(relisted - disconnected, 80ms);
}

TEST(GattSession, ResolvingAtTheFifthTryTakesFourPauses) {
  // With the real 150 ms pause: about 600 ms.
  Gatt g;
  g.timing.resolve_pause = 150ms;
  // The first four listings miss the device and the fifth shows it. Pauses lie only between tries,
  // so 4 x 150 ms = 600 ms is the least possible; the upper bound leaves 3 s for a slow machine.
  g.a.appear_after_listings(4);
  auto r = ble::resolve_peripheral_from_cache(*g.adapter, kA, g.timing);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(r->resolve_ms, 600u);
  EXPECT_LT(r->resolve_ms, 600u + 3000u);
  EXPECT_EQ(g.world->calls("peripherals").size(), 5u);
}

TEST(GattSession, FindingTheCharacteristics) {
  // The counter's own characteristic numbers under a foreign service, so only the service number
  // in the result tells which one was chosen.
  const auto other_write = chr(0xFFE1, 0xFFF0, c::char_prop::write);
  const auto other_notify = chr(0xFFE4, 0xFFF0, c::char_prop::notify);
  struct Case {
    const char* what;
    std::vector<c::Service> known;
    std::optional<std::string> error;
    std::uint16_t write_service = 0, notify_service = 0;
  } cases[] = {
      {"the counter service", counter_layout(), std::nullopt, 0xFFE0, 0xFFE0},
      {"the counter service wins over one listed before it",
       {service(0xFFF0, {other_write, other_notify}), service(0xFFE0, {kWrite, kNotify})},
       std::nullopt,
       0xFFE0,
       0xFFE0},
      {"elsewhere when the counter service lacks them",
       {service(0xFFE0, {}), service(0xFFF0, {other_write, other_notify})},
       std::nullopt,
       0xFFF0,
       0xFFF0},
      {"no write characteristic", {service(0xFFE0, {kNotify})}, "未找到写特征 " + kWriteUuid},
      {"no notify characteristic", {service(0xFFE0, {kWrite})}, "未找到通知特征 " + kNotifyUuid},
      {"neither: the write one is reported", {}, "未找到写特征 " + kWriteUuid},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Gatt g;
    // Puts the services in place directly, so the lookup is tested without connecting or
    // discovering.
    g.a.set_known_services(tc.known);
    // A failed lookup becomes a null pointer, which the check below stops before it is
    // dereferenced.
    auto p = g.adapter->find_peripheral(c::PeripheralId{kA}).value_or(nullptr);
    ASSERT_TRUE(p);
    auto r = ble::velmori_gatt_find_chars(*p);
    // The yes-or-no form must agree with the lookup: true exactly when both characteristics are
    // found.
    EXPECT_EQ(ble::gatt_chars_present(*p), !tc.error);
    if (tc.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *tc.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->write_char.service_uuid, c::Uuid::from_u16(tc.write_service));
    EXPECT_EQ(r->notify_char.service_uuid, c::Uuid::from_u16(tc.notify_service));
  }
}

// The decision rests on the text alone, in any case and in English, Chinese or as a code. The
// chain's own texts for missing characteristics count as recoverable, so their wording and this
// rule must change together. An empty text is not recoverable.
TEST(GattSession, WhichFailuresAreRecoverable) {
  const std::pair<std::string, bool> cases[] = {
      {"peripheral aa:bb is disconnected", true},
      {"Peripheral DISCONNECTED", true},
      {"Link Closed by remote", true},
      {"operation ABORTED", true},
      {"HRESULT 0x80000013", true},
      {"HRESULT 0X80004004", true},
      {"连接已关闭", true},
      {"操作已中止", true},
      {"蓝牙断开", true},
      {"未找到写特征 " + kWriteUuid, true},
      {"未找到通知特征 " + kNotifyUuid, true},
      {"订阅通知失败：GATT error 0x0e", false},
      {"write not permitted", false},
      {"", false},
  };
  for (const auto& [text, recoverable] : cases) EXPECT_EQ(ble::gatt_err_recoverable(text), recoverable) << text;
}

// --- the held link -------------------------------------------------------------------------------

TEST(GattSession, ReleasingTheHeldLink) {
  // The link is released in favour of `kB`, so A is the other device. `calls_on_a` shows that its
  // state is read before any disconnect, and that nothing is asked of it when it is not the held
  // one.
  struct Case {
    const char* what;
    std::optional<std::string> held;
    bool a_connected;
    Verbs calls_on_a;
    std::optional<std::string> held_after;
  } cases[] = {
      {"nothing held", std::nullopt, true, {}, std::nullopt},
      {"the device itself is held: its link stays", kB, true, {}, kB},
      {"another device held and connected: disconnected and forgotten",
       kA,
       true,
       {"is_connected", "disconnect"},
       std::nullopt},
      {"another device held but not connected: only forgotten", kA, false, {"is_connected"}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Gatt g;
    // B is connected in every case, so the last check can show that its link is left alone,
    // whichever id is held.
    g.world->add_device(kB).set_connected(true);
    g.a.set_connected(tc.a_connected);
    ble::BleAdapterState state;
    state.lock()->gatt_held_device_id = tc.held;
    g.world->clear_timeline();
    ble::release_previous_gatt_link(*g.adapter, state, kB);
    Verbs on_a;
    // Keeps the entries that end in A's address; the adapter's listings and calls on B drop out.
    for (const auto& call : g.world->calls())
      if (call.ends_with(std::string(" ") + kA)) on_a.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(on_a, tc.calls_on_a);
    EXPECT_EQ(state.lock()->gatt_held_device_id, tc.held_after);
    // Two expected calls mean that the second is the disconnect. A is thus still connected only if
    // it began so and fewer than two were expected: true with nothing held, false in the third
    // case.
    EXPECT_EQ(g.a.connected(), tc.a_connected && tc.calls_on_a.size() < 2);
    EXPECT_TRUE(g.world->device(kB).connected());
  }
}

TEST(GattSession, AHeldIdRecordedDuringTheReleaseIsKept) {
  // Only the id that was disconnected is cleared.
  Gatt g;
  g.a.set_connected(true);
  // The slow disconnect opens a window of 150 ms in which another id can be recorded while the
  // release is still at work.
  g.a.script_disconnect({Step::ok(150ms)});
  ble::BleAdapterState state;
  state.lock()->gatt_held_device_id = kA;
  auto release = std::async(std::launch::async, [&] { ble::release_previous_gatt_link(*g.adapter, state, kB); });
  // Waits until the disconnect has been called, so the release has already read `kA` as the held
  // id when it is replaced.
  EXPECT_TRUE(eventually([&] { return !(g.world->calls("disconnect").empty()); }, 5s));
  state.lock()->gatt_held_device_id = "cc:00:00:00:00:0c";
  // The release must have finished before the id is read; otherwise the check could pass before
  // the clearing step had its turn.
  release.get();
  EXPECT_EQ(state.lock()->gatt_held_device_id, "cc:00:00:00:00:0c");
}

}  // namespace
}  // namespace tallymere::testing
