// The device commands, each run on a thread as its task would be, on the simulated central: their
// checks and texts,
// the exchanges with their replies, the held link, the rename's success work, and the gate that
// keeps every exchange apart.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "ble/device_commands.hpp"
#include "ble/gatt_command.hpp"
#include "ble/init_worker.hpp"
#include "ble/metrics.hpp"
#include "db/profiles.hpp"
#include "support/link_fixture.hpp"

namespace tallymere::testing {
namespace {

namespace ble = tallymere::ble;
using Events = TestApp::Events;

constexpr const char* kA = "aa:00:00:00:00:0a";
constexpr const char* kB = "aa:00:00:00:00:0b";
constexpr const char* kC = "aa:00:00:00:00:0c";
// Twelve characters but 36 bytes in UTF-8, so a name limit counted in bytes would refuse it.
const std::string kTwelve = "一二三四五六七八九十甲乙";

// A command's reply as the page gets it.
using Reply = std::expected<OJson, std::string>;
// With gives, lets a table row say which side of the Reply it expects; a success text and a
// failure text with the same words do not compare equal.
Reply fails(std::string_view text) { return std::unexpected(std::string(text)); }
Reply gives(OJson value) { return value; }

// Brings the commands' different result types to one Reply, so that they can share tables and
// futures. A command without a value answers JSON null, which is why a successful rename is
// compared with gives(nullptr).
template <class T>
Reply reply_of(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // Has to be if constexpr: for void there is no value to move into the JSON, and the other branch
  // would not compile.
  if constexpr (std::is_void_v<T>) return OJson(nullptr);
  else return OJson(std::move(*r));
}

// The base fixture is built first, so world exists when the members below use it. The members
// depend on their order too: the simulated adapter has to be added before first_adapter can find
// it.
struct Commands : LinkFixture {
  SimAdapter& hci0 = world->add_adapter();
  std::shared_ptr<c::Adapter> adapter = first_adapter(*world);

  // With the adapter a scan would have stored, unless `with_adapter` is false.
  explicit Commands(bool with_adapter = true) {
    // With false the simulated adapter still exists in the world; what is missing is the stored
    // one that the commands look for.
    if (with_adapter) states.adapter->lock()->adapter = adapter;
  }

  // A counter whose initialisation has finished in this scan.
  SimDevice& ready(const std::string& id, const std::string& name = "Wheel") {
    // Makes both halves of a known counter: the simulated device that answers, and the registry
    // entry that lets the commands past their entry checks. The device is returned so that a test
    // can script its replies.
    auto& d = world->add_device(id);
    d.set_counter_name(name);
    states.registry->update(id, [&](ble::DeviceEntry& e) {
      e.has_advert = true;
      e.advert.today_laps = 9;
      e.profile_name = name;
      e.date_synced = e.init_ready = true;
    });
    return d;
  }

  // The device command of that name on `id` (and `name`, for the rename).
  Reply run(const std::string& command, const std::string& id, const std::optional<std::string>& name) {
    // The name is used by the rename alone; a missing one is passed on as empty text.
    if (command == "ble_is_device_connected") return reply_of(ble::ble_is_device_connected(ctx(), id));
    if (command == "ble_flash_device_led") return reply_of(ble::ble_flash_device_led(ctx(), id));
    if (command == "ble_set_device_name") return reply_of(ble::ble_set_device_name(ctx(), id, name.value_or("")));
    if (command == "ble_sync_device_time") return reply_of(ble::ble_sync_device_time(ctx(), id));
    // A misspelt command fails the test here, even if the caller expected a failure and would
    // accept the returned text.
    ADD_FAILURE() << "no device command " << command;
    return fails("no such command");
  }
  // Runs the command on a thread of its own, as the runtime runs a task command.
  std::future<Reply> send(const std::string& command, const std::string& id, std::optional<std::string> name = {}) {
    // Shared with the task, so the promise outlives this call and can still be fulfilled after a
    // caller has stopped waiting.
    auto done = std::make_shared<std::promise<Reply>>();
    auto reply = done->get_future();
    // The task captures this, so the fixture has to stay alive until the command has finished. The
    // strings are copied into it.
    rt::spawn([this, done, command, id, name] { done->set_value(run(command, id, name)); });
    return reply;
  }
  // Waits at most 10 s, so a command that hangs shows up as the text "no reply" in a failed
  // comparison instead of blocking the test run.
  Reply on(const std::string& command, const std::string& id, std::optional<std::string> name = {}) {
    auto reply = send(command, id, std::move(name));
    if (reply.wait_for(10s) != std::future_status::ready) return fails("no reply");
    return reply.get();
  }
  // Takes the lock for this one read and returns a copy, so a test can ask while a command is
  // running.
  std::optional<std::string> held() { return states.adapter->lock()->gatt_held_device_id; }
  // Sets the record alone; a test that wants the link open as well calls set_connected on the
  // device.
  void hold(std::optional<std::string> id) { states.adapter->lock()->gatt_held_device_id = std::move(id); }
};

const char* const kAllFour[] = {"ble_is_device_connected", "ble_flash_device_led", "ble_set_device_name",
                                "ble_sync_device_time"};

// --- the checks before any exchange --------------------------------------------------------------

TEST(DeviceCommands, EntryChecksInTheirOrder) {
  struct Case {
    const char* what;
    bool adapter;
    // Runs on a fresh fixture, before the timeline is cleared.
    std::function<void(Commands&)> setup;
    std::string id;
    std::string name;  // for the rename
    // Commands missing from a row's map are not run for it. Those present run on the same fixture
    // in the order of their names, so a refused command must leave nothing behind that changes the
    // next one's answer.
    std::map<std::string, Reply> want;
  } cases[] = {
      {"an id of blanks only",
       true,
       [](Commands&) {},
       " \t\u3000 ",
       "Wheel",
       {{"ble_is_device_connected", fails("设备 ID 不能为空")},
        {"ble_flash_device_led", fails("设备 ID 不能为空")},
        {"ble_set_device_name", fails("设备 ID 不能为空")},
        {"ble_sync_device_time", fails("设备 ID 不能为空")}}},
      {"an unknown device and no adapter: the registry is asked first",
       false,
       [](Commands&) {},
       kA,
       "Wheel",
       {{"ble_is_device_connected", fails(ble::kNoAdapterConnectedText)},
        {"ble_flash_device_led", fails(ble::kNoEntryText)},
        {"ble_set_device_name", fails(ble::kNoEntryText)},
        {"ble_sync_device_time", fails(ble::kNoEntryText)}}},
      {"a device still initialising",
       true,
       [](Commands& f) { f.states.registry->update(kA, [](ble::DeviceEntry& e) { e.init_pending = true; }); },
       kA,
       "Wheel",
       {{"ble_flash_device_led", fails(ble::kNotReadyText)},
        {"ble_set_device_name", fails(ble::kNotReadyText)},
        {"ble_sync_device_time", fails(ble::kNotReadyText)}}},
      {"a ready device and no adapter: each command's own text",
       false,
       [](Commands& f) { f.ready(kA); },
       kA,
       "Wheel",
       {{"ble_is_device_connected", fails(ble::kNoAdapterConnectedText)},
        {"ble_flash_device_led", fails(ble::kNoAdapterFlashText)},
        {"ble_set_device_name", fails(ble::kNoAdapterRenameText)},
        {"ble_sync_device_time", fails(ble::kNoAdapterSyncText)}}},
      {"a slash in the name, before the adapter is looked at",
       false,
       [](Commands& f) { f.ready(kA); },
       kA,
       "a/b",
       {{"ble_set_device_name", fails("设备名称不能包含 /")}}},
      {"a name of blanks",
       true,
       [](Commands& f) { f.ready(kA); },
       kA,
       " \u3000 ",
       {{"ble_set_device_name", fails("设备名称不能为空")}}},
      {"13 characters",
       true,
       [](Commands& f) { f.ready(kA); },
       kA,
       kTwelve + "丙",
       {{"ble_set_device_name", fails("设备名称最多 12 个字符")}}},
      {"the peripheral list fails",
       true,
       [](Commands& f) { f.hci0.fail_peripherals("adapter busy"); },
       kA,
       "",
       {{"ble_is_device_connected", fails("枚举 BLE 外围设备列表失败：adapter busy")}}},
      {"the link state fails",
       true,
       [](Commands& f) { f.world->add_device(kA).fail_is_connected("no answer"); },
       kA,
       "",
       {{"ble_is_device_connected", fails("检查连接状态失败：no answer")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Commands f(c.adapter);
    c.setup(f);
    // Drops the calls made by the setup, so the checks below see what the commands did.
    f.world->clear_timeline();
    for (const auto& [command, want] : c.want) {
      SCOPED_TRACE(command);
      // Compares the whole Reply, so a success fails the row as well as a wrong text does.
      EXPECT_EQ(f.on(command, c.id, command == "ble_set_device_name" ? std::optional(c.name) : std::nullopt), want);
    }
    EXPECT_TRUE(f.world->calls("connect").empty() && f.world->calls("write").empty()) << "nothing was sent";
    EXPECT_TRUE(f.app.snapshot().empty());
    // A refused command must not record its device as the holder of the link.
    EXPECT_EQ(f.held(), std::nullopt);
  }
}

// --- the exchanges -------------------------------------------------------------------------------

TEST(DeviceCommands, AnsweredExchanges) {
  // One fixture for the whole sequence: the steps build on the link that the first flash leaves
  // open, so their order matters.
  Commands f;
  auto& a = f.ready(kA);
  EXPECT_EQ(f.on("ble_is_device_connected", kA), gives(false));
  EXPECT_EQ(f.on("ble_flash_device_led", kA), gives("闪灯完成：flashledOK"));
  EXPECT_EQ(f.on("ble_is_device_connected", kA), gives(true)) << "the link is kept";
  EXPECT_EQ(f.on("ble_sync_device_time", kA), gives("校准时间成功（保持连接）"));
  EXPECT_EQ(f.on("ble_set_device_name", kA, "  Wheel 2 "), gives(nullptr));
  EXPECT_EQ(f.on("ble_is_device_connected", "aa:00:00:00:00:99"), gives(false)) << "unknown to the adapter";

  const auto commands = a.commands();
  // Six calls, three writes: the connection checks ask the adapter and send nothing to the device.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], "@flashled/");
  // The time changes from run to run, so the form is checked: 14 digits after the keyword.
  EXPECT_TRUE(std::regex_match(commands[1], std::regex(R"(@date\d{14}/)"))) << commands[1];
  // The blanks around "  Wheel 2 " are gone, the one inside the name is kept.
  EXPECT_EQ(commands[2], "@setnameWheel 2/");
  EXPECT_EQ(a.counter_name(), "Wheel 2");
  // Each exchange after the first finds the link open with its characteristics known.
  EXPECT_EQ(f.world->calls("connect").size(), 1u);
  EXPECT_EQ(f.world->calls("discover").size(), 1u);
  // One subscription for each of the three exchanges, although connecting and discovering happened
  // once.
  EXPECT_EQ(f.world->calls("subscribe").size(), 3u);
  EXPECT_EQ(f.states.metrics->report().gatt_sample_count, 0u) << "commands record no timings";
  EXPECT_TRUE(f.app.lines().empty()) << "and write no scan-log lines";
}

TEST(DeviceCommands, AnIdWithBlanksAroundIsTheBareIdEverywhere) {
  Commands f;
  f.ready(kA);
  // An ideographic space in front and a tab behind, so trimming plain spaces would not be enough.
  const std::string padded = std::string(" \u3000") + kA + "\t ";
  EXPECT_EQ(f.on("ble_flash_device_led", padded), gives("闪灯完成：flashledOK"));
  // The whole list is compared, so a second connect under the padded id would show up as well.
  EXPECT_EQ(f.world->calls("connect"), std::vector<std::string>{std::string("connect ") + kA});
  EXPECT_EQ(f.held(), kA);
  EXPECT_EQ(f.app.payloads("flash-led-started").at(0).dump(), R"({"deviceId":"aa:00:00:00:00:0a"})");
  EXPECT_EQ(f.on("ble_is_device_connected", padded), gives(true));
  EXPECT_EQ(f.on("ble_set_device_name", padded, "W"), gives(nullptr));
  // The rename has to find the registry entry under the bare id too; otherwise the old name would
  // still be there.
  EXPECT_EQ(f.states.registry->get(kA)->profile_name, "W");
}

// The reply is matched without regard to case or to blanks around it, and is returned trimmed in
// the device's own spelling: "  FlashLedOk " gives "FlashLedOk". The echoed command and "flash led
// ok", with blanks inside, are passed over.
TEST(DeviceCommands, FlashReplies) {
  struct Case {
    const char* what;
    std::vector<Chunk> reply;
    Reply want;
    // Generous for the rows that are answered. The unanswered row sets 100 ms, because it has to
    // wait the limit out.
    std::chrono::milliseconds limit = 5s;
  } cases[] = {
      {"a line end after the reply", {{"flashledOK\r\n"}}, gives("闪灯完成：flashledOK")},
      {"other notifications first",
       {{"@flashled/"}, {"flash led ok", 5ms}, {"  FlashLedOk ", 5ms}},
       gives("闪灯完成：FlashLedOk")},
      {"no answer: the empty text, as a success", {{"busy"}}, gives(""), 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Commands f;
    // Has to be set before the command starts.
    f.setup->timing.flash_led_reply = c.limit;
    f.ready(kA).reply("@flashled", c.reply);
    EXPECT_EQ(f.on("ble_flash_device_led", kA), c.want);
    EXPECT_EQ(f.held(), kA) << "answered or not, the link is kept and recorded";
    // Sent even without an answer, since the event follows the write and not the reply.
    EXPECT_EQ(f.app.payloads("flash-led-started").size(), 1u);
  }
}

TEST(DeviceCommands, TheFlashStartedEventComesAfterTheWriteAndBeforeTheReply) {
  Commands f;
  auto& a = f.ready(kA);
  a.reply("@flashled", {});  // answers only when the test says so
  auto reply = f.send("ble_flash_device_led", kA);
  // Waits for the event itself, so the checks below look at the moment after it was sent and
  // before the device answers.
  ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return !evs.empty(); }));
  EXPECT_EQ(f.app.snapshot().front().first, "flash-led-started");
  // The write is already on the timeline when the event is seen, which proves their order.
  EXPECT_EQ(f.world->calls("write").size(), 1u);
  // A wait of zero just polls the future, so the test does not lose time here.
  EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout) << "the reply is still awaited";
  a.notify("flashledOK");
  EXPECT_EQ(reply.get(), gives("闪灯完成：flashledOK"));

  // A flash that fails before its write sends no event.
  Commands g;
  // A second fixture, so the event from the first flash cannot be counted here.
  g.ready(kA).script_connect({Step::fail("out of range")});
  EXPECT_EQ(g.on("ble_flash_device_led", kA), fails("连接设备失败（请靠近设备并保持广播）：out of range"));
  EXPECT_TRUE(g.app.payloads("flash-led-started").empty());
  EXPECT_EQ(g.held(), std::nullopt);
}

TEST(DeviceCommands, UnansweredSyncAndRenameFailWithTheTimeoutText) {
  // The ending that both timeout texts share.
  const std::string tail = "\n命令已写入，请检查设备是否在 FFE4 上上报字符串。\n蓝牙连接仍会保持。";
  Commands f;
  // Shortened so that the test need not wait; the 12 seconds in the texts are fixed wording and do
  // not follow this setting.
  f.setup->timing.sync_time_reply = f.setup->timing.set_name_reply = 50ms;
  auto& a = f.ready(kA, "Old");
  a.reply("@date", {});
  // The rename is answered with the confirmation of another command, which must not count as its
  // own.
  a.reply("@setname", {{"SetDateOK"}});
  // Another device holds an open link, so the sync has a link to release before it turns to its
  // own device.
  f.world->add_device(kB).set_connected(true);
  f.hold(kB);
  EXPECT_EQ(f.on("ble_sync_device_time", kA), fails("等待设备应答超时：12 秒内未收到 SetDateOK。" + tail));
  // Two steps are visible here: B was released before the exchange, and A was not recorded because
  // its exchange failed.
  EXPECT_EQ(f.held(), std::nullopt) << "as the release step left it";
  EXPECT_FALSE(f.world->device(kB).connected());
  EXPECT_EQ(f.on("ble_set_device_name", kA, "New"), fails("等待设备应答超时：12 秒内未收到 SetNameOK。" + tail));
  // Without the confirmation the old name stays in the registry, and nothing is written to the
  // database.
  EXPECT_EQ(f.states.registry->get(kA)->profile_name, "Old");
  EXPECT_EQ(db::load_device_profile_name(f.states.db.get(), kA), std::nullopt);
  EXPECT_TRUE(f.app.snapshot().empty());
  EXPECT_TRUE(a.connected()) << "a failed exchange leaves the link as it is";
}

TEST(DeviceCommands, ALinkLostBeforeTheReplyEndsTheStream) {
  Commands f;
  auto& a = f.ready(kA);
  a.reply("@date", {});
  auto reply = f.send("ble_sync_device_time", kA);
  // The write must have reached the device first; a link dropped earlier would interrupt another
  // step of the exchange and give another text.
  EXPECT_TRUE(eventually([&] { return !(a.commands().empty()); }, 5s));
  a.drop_link();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  // Not the timeout text: the stream of notifications ended, so the command fails without waiting
  // for its limit.
  EXPECT_EQ(reply.get(), fails("收到空应答流"));
}

// --- the held link -------------------------------------------------------------------------------

TEST(DeviceCommands, WhatEachCommandDoesWithTheHeldLink) {
  struct Case {
    const char* what;
    const char* command;
    const char* device;
    // Whether A, which starts out connected and held, has lost its link afterwards.
    bool a_disconnected;
    // Flash and sync take the record over for their device; the rename and the connection check
    // leave it as it was.
    std::optional<std::string> held_after;
  } cases[] = {
      {"a flash of B releases A and records B", "ble_flash_device_led", kB, true, kB},
      {"a sync of B releases A and records B", "ble_sync_device_time", kB, true, kB},
      {"a flash of A disconnects nothing", "ble_flash_device_led", kA, false, kA},
      {"a rename of B leaves A alone", "ble_set_device_name", kB, false, kA},
      {"a connection check of B leaves A alone", "ble_is_device_connected", kB, false, kA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Commands f;
    f.ready(kA).set_connected(true);
    f.ready(kB);
    f.hold(kA);
    // Compared as a string_view, since == on two char pointers would compare addresses.
    const bool rename = std::string_view(c.command) == "ble_set_device_name";
    // Checks for success, not for the value: the connection check of B answers false, and that is
    // a success too.
    EXPECT_TRUE(f.on(c.command, c.device, rename ? std::optional<std::string>("W") : std::nullopt));
    EXPECT_EQ(f.world->device(kA).connected(), !c.a_disconnected);
    EXPECT_EQ(f.held(), c.held_after);
  }
}

// --- the rename's success work -------------------------------------------------------------------

TEST(DeviceCommands, ARenameIsStoredAndAnnouncedUnderTheGate) {
  Commands f;
  auto& a = f.ready(kA, "Old");
  a.set_rssi(-48);
  // With its blanks the name has 14 characters and is still accepted, so it is trimmed before its
  // length is checked.
  EXPECT_EQ(f.on("ble_set_device_name", kA, " " + kTwelve + " "), gives(nullptr));
  EXPECT_EQ(f.states.registry->get(kA)->profile_name, kTwelve);
  EXPECT_EQ(db::load_device_profile_name(f.states.db.get(), kA), kTwelve);
  EXPECT_EQ(a.commands(), std::vector<std::string>{"@setname" + kTwelve + "/"});
  std::vector<std::string> names;
  for (auto& [name, _] : f.app.snapshot()) names.push_back(name);
  // The order is part of the check: the name event goes out before the device snapshot, which
  // already carries the new name.
  EXPECT_EQ(names, (std::vector<std::string>{"device-name-updated", "velmori-device"}));
  EXPECT_EQ(f.app.payloads("device-name-updated").at(0)["name"], kTwelve);
  const auto snap = f.app.payloads("velmori-device").at(0);
  EXPECT_EQ(snap["name"], kTwelve);
  EXPECT_EQ(snap["initReady"], true);
  // The signal strength set on the simulated device above, so the snapshot includes what the
  // adapter knows and not just the registry entry.
  EXPECT_EQ(snap["rssi"], -48);
  // Nobody is left waiting at the gate once the rename has replied.
  EXPECT_EQ(f.states.gatt_gate->queued(), 0u);
}

TEST(DeviceCommands, ARenameWhoseEntryWentAwayIsStillStoredAndAnnounced) {
  Commands f;
  auto& a = f.ready(kA, "Old");
  a.reply("@setname", {});  // answers once the test says so
  auto reply = f.send("ble_set_device_name", kA, "New");
  // Makes sure the command is past its entry checks; had the registry been cleared sooner, the
  // rename would be refused for want of an entry.
  EXPECT_TRUE(eventually([&] { return !(a.commands().empty()); }, 5s));
  f.states.registry->clear();  // as a new scan start would
  a.notify("SetNameOK");
  EXPECT_EQ(reply.get(), gives(nullptr));
  // The finished rename must not put the entry back into the cleared registry.
  EXPECT_EQ(f.states.registry->size(), 0u);
  EXPECT_EQ(db::load_device_profile_name(f.states.db.get(), kA), "New");
  EXPECT_EQ(f.app.payloads("device-name-updated").size(), 1u);
  EXPECT_TRUE(f.app.payloads("velmori-device").empty()) << "no entry, no snapshot";
}

// --- one exchange at a time ----------------------------------------------------------------------

// Every exchange's GATT calls happen while no other device still owes a reply.
void expect_no_overlap(const std::vector<std::string>& calls) {
  // The verbs that count as part of an exchange. Other timeline entries are skipped, except
  // "notified", which settles a debt.
  static const std::set<std::string> kGatt = {"is_connected", "connect",     "disconnect",    "discover",
                                              "subscribe",    "unsubscribe", "notifications", "write"};
  std::map<std::string, int> owed;  // writes not answered yet, by device
  for (const auto& call : calls) {
    const auto sp = call.find(' ');
    // A timeline entry is the verb, the device id and sometimes more text: "notified
    // aa:00:00:00:00:0a flashledOK" splits into "notified" and aa:00:00:00:00:0a.
    const std::string verb = call.substr(0, sp);
    const std::string rest = call.substr(sp + 1);
    const std::string id = rest.substr(0, rest.find(' '));
    if (verb == "notified") {
      // A notification clears the whole debt of its device, whatever its text says.
      owed[id] = 0;
      continue;
    }
    if (!kGatt.contains(verb)) continue;
    // After a write to kA, a connect to kB fails this check until kA has notified. Calls to kA
    // itself are allowed, since they belong to the same exchange.
    for (const auto& [other, n] : owed)
      EXPECT_FALSE(other != id && n > 0) << call << " while " << other << " owes a reply";
    // Counted after the check, so a write is judged by what the other devices owed before it.
    if (verb == "write") ++owed[id];
  }
}

TEST(DeviceCommands, NoTwoExchangesEverOverlap) {
  Commands f;
  // Replies take a while, so that exchanges without the gate would interleave.
  auto slow = [](SimDevice& d) {
    // Covers the commands that these exchanges write, including the name query of the
    // initialisation, so no reply comes back at once.
    d.reply("@date", {{"SetDateOK", 25ms}});
    d.reply("@getname", {{"[n]W[/n]", 25ms}});
    d.reply("@flashled", {{"flashledOK", 25ms}});
    d.reply("@setname", {{"SetNameOK", 25ms}});
  };
  const char* devices[] = {kA, kB, kC, "aa:00:00:00:00:0d", "aa:00:00:00:00:0e", "aa:00:00:00:00:0f"};
  for (const char* id : devices) slow(f.ready(id));
  // Two devices waiting for the initialisation worker, one being prewarmed.
  for (const char* id : {"bb:00:00:00:00:01", "bb:00:00:00:00:02"}) {
    slow(f.world->add_device(id));
    // Marked as pending and not ready, which puts these two in front of the worker and not the
    // commands.
    f.states.registry->update(id, [](ble::DeviceEntry& e) { e.init_pending = true; });
  }
  f.world->add_device("bb:00:00:00:00:03");
  // The worker takes the run as an argument, and the same running state is used further down to
  // stop it.
  const auto run = f.states.running->try_start();
  ASSERT_TRUE(run);
  // On a thread of its own, because the worker goes on until a stop is requested and the commands
  // have to compete with it meanwhile.
  auto worker = std::async(std::launch::async, [&] { ble::run_device_init_worker(f.ctx(), *run); });
  ble::GattPrewarmCoordinator::schedule(f.states.prewarm, f.adapter, "bb:00:00:00:00:03", f.states.gatt_gate,
                                        f.states.adapter, f.setup->timing);

  std::vector<std::future<Reply>> replies;
  // Two rounds of six, so a device can have its second command queued while the first is still
  // waiting.
  for (int round = 0; round < 2; ++round) {
    replies.push_back(f.send("ble_flash_device_led", devices[0]));
    replies.push_back(f.send("ble_sync_device_time", devices[1]));
    replies.push_back(f.send("ble_set_device_name", devices[2], "R"));
    replies.push_back(f.send("ble_flash_device_led", devices[3]));
    replies.push_back(f.send("ble_sync_device_time", devices[4]));
    replies.push_back(f.send("ble_set_device_name", devices[5], "S"));
  }
  for (auto& r : replies) {
    // Twelve replies of 25 ms take at least 300 ms one after another, and the worker's exchanges
    // come in between; 20 s leaves ample room.
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  ASSERT_TRUE(f.app.wait_until(
      [](const Events& evs) {
        std::size_t n = 0;
        for (auto& [name, _] : evs) n += name == "device-init-ready";
        // One event for each of the two devices that were waiting for initialisation.
        return n == 2;
      },
      20s));
  // The stop has to come before get(), which would otherwise wait for a worker that has no reason
  // to end.
  f.states.running->request_stop();
  worker.get();
  // The prewarm no longer occupies its slot.
  EXPECT_FALSE(f.states.prewarm->has_slot("bb:00:00:00:00:03"));
  // Read last, when commands and worker have finished, so the timeline holds whole exchanges.
  expect_no_overlap(f.world->calls());
}

TEST(DeviceCommands, TheSecondOfTwoCommandsWaitsForTheFirstExchange) {
  Commands f;
  // The delay keeps the first exchange open long enough for the second command to arrive during
  // it.
  f.ready(kA).reply("@flashled", {{"flashledOK", 120ms}});
  f.ready(kB);
  auto first = f.send("ble_flash_device_led", kA);
  // Once A's write is seen, the first command is inside its exchange; sending B's earlier would
  // leave open which of them goes first.
  EXPECT_TRUE(eventually([&] { return !(f.world->calls("write").empty()); }, 5s));
  auto second = f.send("ble_sync_device_time", kB);
  EXPECT_EQ(second.get(), gives("校准时间成功（保持连接）"));
  EXPECT_EQ(first.get(), gives("闪灯完成：flashledOK"));
  // B's exchange began only once A had its reply.
  const auto calls = f.world->calls();
  const auto answered = std::find(calls.begin(), calls.end(), std::string("notified ") + kA + " flashledOK");
  // The first timeline entry that ends in B's id, so a call without further text after it.
  const auto b_first = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.ends_with(kB); });
  ASSERT_NE(answered, calls.end());
  // Both iterators point into the same copied list, so the smaller one is the earlier call.
  EXPECT_LT(answered, b_first);
}

TEST(DeviceCommands, ConnectionMetricsReport) {
  Commands f;
  // Without samples the averages are 0, except avgInitTotalMs, which is null.
  EXPECT_EQ(gives(ble::to_json(f.states.metrics->report())),
            gives(OJson::parse(R"({"gattSampleCount":0,"initSampleCount":0,"avgResolveMs":0,"avgConnectMs":0,)"
                               R"("avgDiscoverMs":0,"avgSetupMs":0,"avgGattTotalMs":0,"p95GattTotalMs":0,)"
                               R"("avgInitTotalMs":null,"discoverSkipRatePct":0})")));
  // With a single sample the 95th percentile is that sample's own total. The 120 is taken as
  // recorded and not added up from the steps, which come to 7. One skipped discovery out of one
  // gives 100 percent.
  f.states.metrics->record_gatt(ble::GattSample{1, 2, 0, 4, 120, true});
  const OJson r = ble::to_json(f.states.metrics->report());
  EXPECT_EQ(r["p95GattTotalMs"], 120);
  EXPECT_EQ(r["discoverSkipRatePct"], 100);
}

}  // namespace
}  // namespace tallymere::testing
