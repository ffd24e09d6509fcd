// The initialisation worker's turns and the connection prewarm, on the simulated central.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "ble/init_worker.hpp"
#include "ble/prewarm.hpp"
#include "db/profiles.hpp"
#include "support/link_fixture.hpp"

namespace tallymere::testing {
namespace {

namespace ble = tallymere::ble;
using Events = TestApp::Events;

// These ids sort in the order a, b, c, which is the order the rotation follows. Tests that queue
// them in another order rely on that.
constexpr const char* kA = "aa:00:00:00:00:0a";
constexpr const char* kB = "aa:00:00:00:00:0b";
constexpr const char* kC = "aa:00:00:00:00:0c";

// The states with an adapter stored as a scan would have, and counters queued for initialisation.
struct WorkerFixture : LinkFixture {
  // Must stay above `adapter`: members initialise in declaration order, and `first_adapter`
  // returns null for a world that has no adapter yet.
  SimAdapter& hci0 = world->add_adapter();
  std::shared_ptr<c::Adapter> adapter = first_adapter(*world);

  WorkerFixture() { states.adapter->lock()->adapter = adapter; }

  // A counter that reports `name`, queued as its first advertisement would queue it.
  SimDevice& counter(const std::string& id, const std::string& name) {
    // The world keeps the device and this hands out a reference to it, so a test can still change
    // its replies after it is queued.
    auto& d = world->add_device(id);
    d.set_counter_name(name);
    queue(id);
    return d;
  }
  void queue(const std::string& id) {
    // `update` makes the entry when the id is unknown, so no scan has to run first. The 7 laps set
    // here are what the snapshot later shows as `todayCount`.
    states.registry->update(id, [](ble::DeviceEntry& e) {
      e.has_advert = true;
      e.advert.today_laps = 7;
      e.init_pending = true;
    });
  }
  // Binds the worker to the run that is current at this moment. A `try_start()` made afterwards
  // begins another run and leaves this worker belonging to the old one.
  ble::DeviceInitWorker worker() { return ble::DeviceInitWorker(ctx(), states.running->generation()); }
  // An unknown id reads as a default entry, neither ready nor pending. A test that cares whether
  // the entry exists at all has to look at the registry's size instead.
  ble::DeviceEntry entry(const std::string& id) { return states.registry->get(id).value_or(ble::DeviceEntry{}); }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    // Log lines all share one event name, so they are told apart by their trace: an `init_timing`
    // line becomes "log:init_timing".
    for (auto& [name, p] : app.snapshot())
      out.push_back(name == "ble-debug-log" ? "log:" + p["trace"].get<std::string>() : name);
    return out;
  }
  std::optional<std::string> stored_name(const std::string& id) {
    return db::load_device_profile_name(states.db.get(), id);
  }
  std::optional<std::string> held() { return states.adapter->lock()->gatt_held_device_id; }
  // Turns until the tick reaches `tick`.
  void turns_until(ble::DeviceInitWorker& w, std::uint64_t tick) {
    // The target is an absolute tick, not a number of turns: from tick 1, `turns_until(w, 3)` runs
    // two turns, and a tick already reached runs none. `after_pause` is what advances the tick, so
    // it comes before each turn and the first turn runs at tick 1.
    while (w.tick() < tick) {
      w.after_pause();
      w.turn();
    }
  }
};

// `regex_match` needs the whole string to fit, so a missing digit or anything after the slash
// fails. The digits themselves change with the clock and are not compared.
bool is_clock_command(const std::string& c) { return std::regex_match(c, std::regex(R"(@date\d{14}/)")); }

// Waits until the device has received `command`.
bool wait_command(SimDevice& d, const std::string& command) {
  return eventually(
      [&] {
        // Works on one copy of the list, so `begin` and `end` belong together while the worker's
        // thread may still be sending.
        auto got = d.commands();
        return std::find(got.begin(), got.end(), command) != got.end();
      },
      5s);
}

// --- picking -------------------------------------------------------------------------------------

TEST(InitWorker, PicksInRotationInIdOrder) {
  ble::DeviceRegistry r;
  EXPECT_EQ(ble::pick_next_device_init(r, 0), std::nullopt);
  for (const char* id : {"b", "a", "c"}) r.update(id, [](ble::DeviceEntry& e) { e.init_pending = true; });
  // Ready outweighs pending: this entry has both flags and must still be passed over.
  r.update("ready", [](ble::DeviceEntry& e) { e.init_pending = e.init_ready = true; });
  r.update("not-queued", [](ble::DeviceEntry&) {});
  std::vector<std::string> picked;
  // The counter is taken modulo the number of waiting devices: 0, 1 and 2 give a, b and c, and 3
  // mod 3 = 0 gives a again. The dereference holds because three entries stay queued throughout.
  for (std::uint64_t i = 0; i < 4; ++i) picked.push_back(*ble::pick_next_device_init(r, i));
  EXPECT_EQ(picked, (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(InitWorker, NothingQueuedLeavesThePickCounter) {
  WorkerFixture f;
  auto w = f.worker();
  f.turns_until(w, 3);
  EXPECT_EQ(w.picks(), 0u);
  EXPECT_TRUE(f.world->calls("is_connected").empty());
}

TEST(InitWorker, ADeviceInBackOffKeepsItsPlaceInTheRotation) {
  WorkerFixture f;
  f.counter(kB, "B");
  f.counter(kA, "A");
  f.counter(kC, "C");
  f.states.registry->update(kA, [](ble::DeviceEntry& e) { e.retry_after_tick = 1000; });
  auto w = f.worker();
  f.turns_until(w, 4);  // picks a (backing off), b, then of {a, c}: a (backing off), c
  // Backing off still uses up a pick. Counter 0 of {a, b, c} is a, 1 is b; once b is ready, 2 mod
  // 2 = 0 gives a and 3 mod 2 = 1 gives c. If a skipped device left the counter alone, a would be
  // picked on every turn and the others would starve.
  EXPECT_EQ(w.picks(), 4u);
  EXPECT_EQ(f.world->calls("connect"),
            (std::vector<std::string>{std::string("connect ") + kB, std::string("connect ") + kC}));
  EXPECT_TRUE(f.entry(kB).init_ready && f.entry(kC).init_ready);
  EXPECT_FALSE(f.entry(kA).init_ready);
}

// --- one device's initialisation -----------------------------------------------------------------

TEST(InitWorker, ClockThenNameThenReady) {
  WorkerFixture f;
  auto& d = f.counter(kA, "Wheel 1");
  d.set_local_name("VelmoriCounter-A");
  d.set_rssi(-55);
  auto w = f.worker();
  f.turns_until(w, 1);

  // The clock goes out before the name is asked for, so a counter that never answers the name
  // request has still had its clock set.
  const auto commands = d.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(is_clock_command(commands[0])) << commands[0];
  EXPECT_EQ(commands[1], "@getname/");
  const auto e = f.entry(kA);
  EXPECT_EQ(e.profile_name, "Wheel 1");
  EXPECT_TRUE(e.init_ready && e.date_synced && !e.init_pending && !e.retry_after_tick);
  EXPECT_EQ(f.stored_name(kA), "Wheel 1");
  EXPECT_EQ(f.held(), kA) << "the link that returned a name is recorded";

  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"device-init-ready", "device-name-updated", "log:init_timing",
                                                       "velmori-device"}));
  // The payloads are ordered JSON, so comparing the dumped text also fixes the order of the keys.
  const std::string payload = R"({"deviceId":"aa:00:00:00:00:0a","name":"Wheel 1"})";
  EXPECT_EQ(f.app.payloads("device-init-ready").at(0).dump(), payload);
  EXPECT_EQ(f.app.payloads("device-name-updated").at(0).dump(), payload);
  const auto line = f.app.lines("init_timing").at(0);
  EXPECT_EQ(line["id"], "—");
  EXPECT_TRUE(std::regex_match(
      line["detail"].get<std::string>(),
      std::regex(R"(设备 aa:00:00:00:00:0a 初始化完成，耗时 \d+ ms（含 resolve \+ GATT 对时/取名称）)")))
      << line["detail"];
  const auto snap = f.app.payloads("velmori-device").at(0);
  EXPECT_EQ(snap["name"], "Wheel 1");
  EXPECT_EQ(snap["initReady"], true);
  EXPECT_EQ(snap["todayCount"], 7);
  // The queued advertisement carried no signal strength, so this value can only have come from the
  // simulated device.
  EXPECT_EQ(snap["rssi"], -55);

  const auto report = f.states.metrics->report();
  EXPECT_EQ(report.gatt_sample_count, 1u);
  EXPECT_EQ(report.init_sample_count, 1u);
  EXPECT_EQ(report.discover_skip_rate_pct, 0u) << "its first connection discovered the services";

  // A ready device is not picked again.
  f.turns_until(w, 3);
  EXPECT_EQ(w.picks(), 1u);
  EXPECT_EQ(d.commands().size(), 2u);
}

TEST(InitWorker, ACounterWithoutANameIsReadyQuietly) {
  WorkerFixture f;
  auto& d = f.counter(kA, "");
  d.set_local_name("VelmoriCounter-A");
  // Put in the registry only, not in the database, so the check on the stored name further down
  // shows that an empty answer writes nothing there.
  f.states.registry->update(kA, [](ble::DeviceEntry& e) { e.profile_name = "Stored"; });
  auto w = f.worker();
  f.turns_until(w, 1);

  const auto e = f.entry(kA);
  EXPECT_TRUE(e.init_ready && e.date_synced && !e.init_pending);
  EXPECT_EQ(e.profile_name, "Stored") << "left as it was";
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"device-init-ready", "log:init_timing"}));
  // The event carries the empty name the counter reported, not the "Stored" one the entry still
  // holds.
  EXPECT_EQ(f.app.payloads("device-init-ready").at(0).dump(), R"({"deviceId":"aa:00:00:00:00:0a","name":""})");
  EXPECT_TRUE(std::regex_match(f.app.lines("init_timing").at(0)["detail"].get<std::string>(),
                               std::regex(R"(aa:00:00:00:00:0a init \d+ms \(no name\))")));
  EXPECT_EQ(f.stored_name(kA), std::nullopt);
  // Unlike a link that returned a name, this one is not recorded, so a later exchange will not
  // release it as the previous link.
  EXPECT_EQ(f.held(), std::nullopt);
}

TEST(InitWorker, AConfirmedClockIsNotSetTwice) {
  WorkerFixture f;
  // The first turn has to run into this limit; with the fixture's usual 5 s the test would wait
  // that long for a reply that never comes.
  f.setup->timing.get_name_reply = 30ms;
  auto& d = f.counter(kA, "Wheel");
  d.reply("@getname", {});  // silent about its name this time
  auto w = f.worker();
  f.turns_until(w, 1);
  auto e = f.entry(kA);
  // The clock step is marked as soon as it succeeds, apart from the outcome of the whole turn.
  // That mark lets the retry skip it, while `init_pending` keeps the device in the queue.
  EXPECT_TRUE(e.date_synced && e.init_pending && !e.init_ready);
  // A failed turn sets the next try 30 ticks ahead: 1 + 30 = 31.
  EXPECT_EQ(e.retry_after_tick, 31u);
  EXPECT_TRUE(f.app.snapshot().empty()) << "a failure reaches no one";
  EXPECT_EQ(f.states.metrics->report().gatt_sample_count, 0u);

  d.reply("@getname", {{"[n]Wheel[/n]"}});
  f.turns_until(w, 30);
  EXPECT_EQ(d.commands().size(), 2u) << "backing off";
  f.turns_until(w, 31);
  const auto commands = d.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2], "@getname/") << "the name only";
  EXPECT_TRUE(f.entry(kA).init_ready);
}

TEST(InitWorker, AFailureAtTick10WaitsUntilTick40) {
  WorkerFixture f;
  auto& d = f.counter(kA, "Wheel");
  d.fail_is_connected("radio busy");
  auto w = f.worker();
  while (w.tick() < 9) w.after_pause();
  // Nine ticks have passed without a turn, so this runs exactly one, at tick 10; its failure gives
  // 10 + 30 = 40.
  f.turns_until(w, 10);
  EXPECT_EQ(f.entry(kA).retry_after_tick, 40u);
  f.turns_until(w, 39);
  EXPECT_EQ(f.world->calls("is_connected").size(), 1u);
  // The limit is inclusive: tick 39 still skips the device and tick 40 tries it. The second
  // failure counts from the new tick, 40 + 30 = 70.
  f.turns_until(w, 40);
  EXPECT_EQ(f.world->calls("is_connected").size(), 2u);
  EXPECT_EQ(f.entry(kA).retry_after_tick, 70u);
}

TEST(InitWorker, WithoutAnAdapterNothingIsTried) {
  WorkerFixture f;
  f.counter(kA, "Wheel");
  f.states.adapter->lock()->adapter.reset();
  auto w = f.worker();
  f.turns_until(w, 2);
  // The pick counter moves even when the turn ends early for want of an adapter.
  EXPECT_EQ(w.picks(), 2u);
  EXPECT_TRUE(f.world->calls("is_connected").empty());
}

TEST(InitWorker, WaitsForARunningPrewarmOfItsDevice) {
  WorkerFixture f;
  f.counter(kA, "Wheel");
  auto slot = f.states.prewarm->try_insert(kA);
  ASSERT_TRUE(slot);
  auto w = f.worker();
  w.after_pause();
  auto turn = std::async(std::launch::async, [&] { w.turn(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.world->calls("is_connected").empty()) << "no GATT work while the prewarm runs";
  // Taken before the slot is removed, because the worker may go on the moment it is. A time read
  // afterwards could be later than a correct first call.
  const auto cleared = rt::Clock::now();
  // The slot goes before the waiters are woken, so one that looks again finds it gone.
  f.states.prewarm->remove(kA);
  slot->notify_waiters();
  ASSERT_EQ(turn.wait_for(5s), std::future_status::ready);
  auto timeline = f.world->timeline();
  auto first = std::find_if(timeline.begin(), timeline.end(),
                            [](const SimCall& c) { return c.what.starts_with("is_connected"); });
  ASSERT_NE(first, timeline.end());
  EXPECT_GE(first->at, cleared);
  EXPECT_TRUE(f.entry(kA).init_ready);
}

TEST(InitWorker, APrewarmThatDoesNotEndHoldsTheTurnBackAtMostItsLimit) {
  WorkerFixture f;
  f.setup->timing.prewarm_wait = 150ms;
  f.counter(kA, "Wheel");
  // Nothing ever removes this slot, so only the 150 ms limit lets the turn go on.
  ASSERT_TRUE(f.states.prewarm->try_insert(kA));
  auto w = f.worker();
  const auto start = rt::Clock::now();
  f.turns_until(w, 1);
  EXPECT_GE(rt::Clock::now() - start, 150ms);
  EXPECT_TRUE(f.entry(kA).init_ready);
}

TEST(InitWorker, AnEntryGoneDuringTheExchangeStillGetsItsEvents) {
  WorkerFixture f;
  auto& d = f.counter(kA, "Wheel");
  d.set_local_name("VelmoriCounter-A");
  d.reply("@getname", {});  // answers once the test says so
  auto w = f.worker();
  w.after_pause();
  auto turn = std::async(std::launch::async, [&] { w.turn(); });
  ASSERT_TRUE(wait_command(d, "@getname/"));
  // The name request is already out, so the entry disappears in the middle of the exchange and not
  // before it.
  f.states.registry->clear();
  d.notify("[n]Wheel[/n]");
  turn.get();
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"device-init-ready", "device-name-updated", "log:init_timing"}))
      << "no snapshot without an entry";
  // `update` would make a missing entry afresh, so the worker has to finish without creating one.
  EXPECT_EQ(f.states.registry->size(), 0u) << "no entry is made again";
  EXPECT_EQ(f.stored_name(kA), "Wheel");
}

TEST(InitWorker, BusyMetricsCostOnlyTheTimings) {
  WorkerFixture f;
  f.counter(kA, "Wheel");
  auto w = f.worker();
  {
    // The turn runs on the same thread that holds the metrics, so a turn that waited for them
    // would never return.
    auto busy = f.states.metrics->hold();
    f.turns_until(w, 1);
  }
  EXPECT_TRUE(f.entry(kA).init_ready);
  EXPECT_TRUE(f.app.lines("init_timing").empty());
  EXPECT_EQ(f.app.payloads("device-init-ready").size(), 1u);
  EXPECT_EQ(f.states.metrics->report().gatt_sample_count, 0u);
}

TEST(InitWorker, AfterANewScanStartedTheOldTurnLeavesTheNewRegistryAlone) {
  WorkerFixture f;
  auto& d = f.counter(kA, "Wheel");
  d.reply("@getname", {});  // answers once the test says so
  auto w = f.worker();
  w.after_pause();
  auto turn = std::async(std::launch::async, [&] { w.turn(); });
  ASSERT_TRUE(wait_command(d, "@getname/"));
  ASSERT_TRUE(f.states.running->try_start());  // a new run, with a registry of its own
  d.notify("[n]Wheel[/n]");
  turn.get();
  // The test does not replace the registry, so this is the entry that was queued at the start.
  // Finding it unready shows that the old turn skipped its registry writes and its events because
  // the run had changed.
  const auto e = f.entry(kA);
  EXPECT_FALSE(e.init_ready);
  EXPECT_FALSE(e.profile_name);
  EXPECT_TRUE(f.app.snapshot().empty());
  // What is true whatever the scan: the name is stored and the link stays recorded.
  EXPECT_EQ(f.stored_name(kA), "Wheel");
  EXPECT_EQ(f.held(), kA);
  f.states.running->request_stop();
}

TEST(InitWorker, AStopLetsTheTurnInProgressFinish) {
  WorkerFixture f;
  auto& d = f.counter(kA, "Wheel");
  d.reply("@getname", {});  // answers once the test says so
  const auto run = f.states.running->try_start();
  ASSERT_TRUE(run);
  // Runs the worker's own loop instead of single turns, as the stop has to end that loop as well.
  auto worker = std::async(std::launch::async, [&] { ble::run_device_init_worker(f.ctx(), *run); });
  ASSERT_TRUE(wait_command(d, "@getname/"));
  f.states.running->request_stop();
  d.notify("[n]Wheel[/n]");
  ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
  // A stop alone does not make the result stale; only a new run does, as the test before this one
  // shows.
  EXPECT_TRUE(f.entry(kA).init_ready);
  EXPECT_EQ(f.app.payloads("device-init-ready").size(), 1u);
  EXPECT_EQ(f.app.payloads("device-name-updated").size(), 1u);
}

// --- during a scan -------------------------------------------------------------------------------

TEST(InitWorker, ANewCounterIsInitialisedDuringTheScan) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  auto& d = f.world->add_device(kA);
  d.set_local_name("VelmoriCounter-A");
  d.set_counter_name("Wheel 1");
  ASSERT_TRUE(f.start_and_listen(hci0));
  hci0.advertise(d.id(), {{0x07D7, counter_block(120)}});
  // Snapshots sent before the initialisation finished may come first, so the wait looks for one
  // that is ready instead of taking the first.
  ASSERT_TRUE(f.app.wait_until([](const Events& evs) {
    for (auto& [name, p] : evs)
      if (name == "velmori-device" && p["initReady"] == true) return true;
    return false;
  }));
  const auto snap = f.app.payloads("velmori-device").back();
  EXPECT_EQ(snap["name"], "Wheel 1");
  EXPECT_EQ(snap["todayCount"], 120);
  EXPECT_EQ(f.app.payloads("device-init-ready").at(0)["name"], "Wheel 1");
  EXPECT_EQ(f.states.prewarm->started(), 1u);
  EXPECT_EQ(db::load_device_profile_name(f.states.db.get(), kA), "Wheel 1");
  EXPECT_EQ(f.states.metrics->report().init_sample_count, 1u);
  // The prewarm opens the link but sends no command; the clock and the name request are the only
  // two.
  EXPECT_EQ(d.commands().size(), 2u);
}

// --- the prewarm ---------------------------------------------------------------------------------

struct PrewarmFixture : WorkerFixture {
  // A prewarm of `id` run here, as its task would run it.
  ble::PrewarmTask task(const std::string& id) {
    // The slot must be taken before the run, because the run gives it up and wakes its waiters at
    // the end.
    auto notifier = states.prewarm->try_insert(id);
    EXPECT_TRUE(notifier);
    return ble::PrewarmTask{id, adapter, states.gatt_gate, states.adapter, states.prewarm, notifier, setup->timing};
  }
  std::vector<std::string> verbs_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& call : world->calls()) {
      const std::string verb = call.substr(0, call.find(' '));
      if (call.ends_with(" " + id)) out.push_back(verb);
      // A listing of the cache names no device, so the id test above misses it and it is added
      // here whichever device is asked about.
      if (verb == "peripherals") out.push_back(verb);
    }
    return out;
  }
};

TEST(Prewarm, WhatItDoesPerSituation) {
  using Verbs = std::vector<std::string>;
  // `calls` is the exact sequence expected. A device that is not listed is looked for 15 times
  // before the prewarm gives up without touching the link.
  struct Case {
    const char* what;
    std::function<void(SimDevice&)> script;
    Verbs calls;
    bool connected_after;
  } cases[] = {
      {"cold: connect and discover", [](SimDevice&) {}, {"peripherals", "is_connected", "connect", "discover"}, true},
      {"already warm: nothing more",
       [](SimDevice& d) {
         d.set_connected(true);
         d.know_layout();
       },
       {"peripherals"},
       true},
      {"connected, services unknown",
       [](SimDevice& d) { d.set_connected(true); },
       {"peripherals", "is_connected", "discover"},
       true},
      {"an unreadable link state counts as not connected",
       [](SimDevice& d) { d.fail_is_connected("?"); },
       {"peripherals", "is_connected", "connect", "discover"},
       true},
      {"connect refused",
       [](SimDevice& d) { d.script_connect({Step::fail("no")}); },
       {"peripherals", "is_connected", "connect"},
       false},
      {"not in the cache", [](SimDevice& d) { d.set_listed(false); }, Verbs(15, "peripherals"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrewarmFixture f;
    auto& d = f.world->add_device(kA);
    c.script(d);
    // Drops the calls made while the case was set up, so only those of the prewarm are compared.
    f.world->clear_timeline();
    auto t = f.task(kA);
    // Copied out because the task is moved into the run, and the waiter below still needs the
    // notifier.
    auto notifier = t.notifier;
    // A waiter that registered before the end is woken by it.
    const auto ticket = notifier->prepare();
    ble::run_gatt_prewarm(std::move(t));
    EXPECT_EQ(f.verbs_of(kA), c.calls);
    EXPECT_EQ(d.connected(), c.connected_after);
    EXPECT_FALSE(d.subscribed());
    EXPECT_TRUE(d.commands().empty());
    EXPECT_FALSE(f.states.prewarm->has_slot(kA));
    // A limit of 0 ms is enough: the ticket was taken before the run, so a wake-up that has
    // already happened still counts.
    EXPECT_TRUE(notifier->wait_for(ticket, 0ms));
    EXPECT_EQ(f.states.gatt_gate->queued(), 0u);
    EXPECT_EQ(f.held(), std::nullopt);
  }
}

TEST(Prewarm, ScheduledOncePerDeviceAtATime) {
  PrewarmFixture f;
  f.world->add_device(kA);
  auto gate = f.states.gatt_gate->acquire();  // keeps the first prewarm waiting
  ble::GattPrewarmCoordinator::schedule(f.states.prewarm, f.adapter, kA, f.states.gatt_gate, f.states.adapter,
                                        f.setup->timing);
  // Keeps the notifier in hand, so the wait at the end still works once the slot has been removed.
  const auto first = f.states.prewarm->slot(kA);
  ASSERT_TRUE(first);
  ble::GattPrewarmCoordinator::schedule(f.states.prewarm, f.adapter, kA, f.states.gatt_gate, f.states.adapter,
                                        f.setup->timing);
  EXPECT_EQ(f.states.prewarm->started(), 1u);
  EXPECT_EQ(f.states.prewarm->slot(kA), first) << "the slot is left as it was";
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.world->calls("is_connected").empty()) << "it waits for the gate";
  gate.release();
  EXPECT_TRUE(ble::wait_prewarm_cleared(*f.states.prewarm, kA, *first, rt::Clock::now() + 5s));
  EXPECT_TRUE(f.world->device(kA).connected());
}

TEST(Prewarm, ItsLinkIsNotRecordedSoAnotherExchangeLeavesItOpen) {
  PrewarmFixture f;
  auto& a = f.world->add_device(kA);
  auto& b = f.world->add_device(kB);
  ble::run_gatt_prewarm(f.task(kA));
  ASSERT_TRUE(a.connected());
  // With no link recorded there is nothing to release, even though a is connected.
  ble::release_previous_gatt_link(*f.adapter, *f.states.adapter, kB);
  EXPECT_TRUE(a.connected());

  // A link recorded before the prewarm is released by it.
  f.states.adapter->lock()->gatt_held_device_id = kA;
  ble::run_gatt_prewarm(f.task(kB));
  EXPECT_FALSE(a.connected());
  EXPECT_TRUE(b.connected());
  // The prewarm of b released a and cleared the record, but did not record its own link.
  EXPECT_EQ(f.held(), std::nullopt);
}

}  // namespace
}  // namespace tallymere::testing
