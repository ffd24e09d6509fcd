// Scan control, the central-event loop, scan-log lines and device events, on the simulated central.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "ble/debug_log.hpp"
#include "ble/device_events.hpp"
#include "ble/init_worker.hpp"
#include "db/profiles.hpp"
#include "support/link_fixture.hpp"

namespace tallymere::testing {
namespace {

namespace ble = tallymere::ble;
using Events = TestApp::Events;

constexpr const char* kId = "aa:bb:cc:dd:ee:01";
// Common start of the log line for a decoded counter block; tests append the date, the laps and
// the increment. Blocks built without a date argument show up as 20250114.
const std::string kDecoded = "Velmori CID 0x07D7 | 类型=0x01 固件=0x0A ";

c::PeripheralId pid(const std::string& id) { return c::PeripheralId{id}; }

// Works on the event list it is handed, so it can be called inside a wait_until predicate.
std::size_t count_event(const Events& evs, std::string_view name) {
  std::size_t n = 0;
  for (auto& [e, _] : evs)
    if (e == name) ++n;
  return n;
}

// Returns the keys in the object's own order, so comparing the result checks the order of the
// fields as well as their presence.
std::vector<std::string> keys(const OJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// --- one device's advertisements ---------------------------------------------------------------

TEST(ScanLoop, AdvertisementsOfOneDevice) {
  LinkFixture f;
  // The end of this test expects the device still queued and not ready, a state that a completed
  // initialisation would change.
  f.setup->init_worker = idle_init_worker;
  auto& hci0 = f.world->add_adapter();
  auto& dev = f.world->add_device(kId);
  dev.set_local_name("VelmoriCounter01");
  dev.set_rssi(-61);
  ASSERT_TRUE(f.start_and_listen(hci0));

  // Inside this test the name hides the Step used elsewhere to script the simulated adapter.
  struct Step {
    const char* what;
    c::ManufacturerData data;
    std::vector<std::string> details;             // its mfg_data lines, in order
    std::optional<std::pair<int, int>> snapshot;  // (incremental, todayCount), or no snapshot
  };
  const std::string d14 = kDecoded + "日期=20250114 当天圈数=";
  const std::string d15 = kDecoded + "日期=20250115 当天圈数=";
  // The steps build on each other, because an increment is measured from the laps of the last
  // decoded block: 120 to 125 gives 5, and 125 to 3 gives 3 because the count restarted. The short
  // payload leaves the base at 3, so the next block of 10 gives 7 and the one of 12 gives 2.
  // Reordering the steps changes the expected numbers.
  const Step steps[] = {
      {"first advertisement: no increment yet", {{0x07D7, counter_block(120)}}, {d14 + "120 广播增量=—"}, {{0, 120}}},
      {"growth", {{0x07D7, counter_block(125)}}, {d14 + "125 广播增量=5"}, {{5, 125}}},
      {"no growth is 0, not the dash", {{0x07D7, counter_block(125)}}, {d14 + "125 广播增量=0"}, {{0, 125}}},
      {"a decrease is a new day: all laps are new", {{0x07D7, counter_block(3)}}, {d14 + "3 广播增量=3"}, {{3, 3}}},
      {"15 bytes carry no block",
       {{0x07D7, c::Bytes(15, 0xAB)}},
       {"Velmori CID 0x07D7 | 载荷过短 (15 bytes)"},
       std::nullopt},
      {"20 bytes: the first 16 decode",
       {{0x07D7, counter_block(10, 20250115, 1, 10, 4)}},
       {d15 + "10 广播增量=7"},
       {{7, 10}}},
      {"two company ids in one event, in map order",
       {{0x07D7, counter_block(12, 20250115)}, {0x004C, c::Bytes{1, 2, 3, 4}}},
       {"mfg CID 0x004C (4 bytes, 非 Velmori)", d15 + "12 广播增量=2"},
       {{2, 12}}},
  };

  // Running totals over all steps, since the recorded events are not cleared in between. After the
  // last step they stand at 8 lines and 6 snapshots.
  std::size_t lines = 0, snaps = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    hci0.advertise(dev.id(), s.data);
    lines += s.details.size();
    snaps += s.snapshot ? 1 : 0;
    // Both counts are awaited because the log line and the snapshot are separate events. The exact
    // comparisons further down then catch a surplus.
    ASSERT_TRUE(f.app.wait_until([&](const Events& evs) {
      return TestApp::count_line(evs, "mfg_data") >= lines && count_event(evs, "velmori-device") >= snaps;
    }));
    // The next step's line shows that this one was handled completely.
    auto got = f.app.lines("mfg_data");
    ASSERT_EQ(got.size(), lines);
    for (std::size_t i = 0; i < s.details.size(); ++i) {
      // Picks this step's lines from the end of the list. In the last step the total is 8 with 2
      // details, so indexes 6 and 7 are read; 0x004C comes first there because the map is ordered
      // by company id, not by the order written in the step.
      const auto& line = got[lines - s.details.size() + i];
      EXPECT_EQ(line["detail"], s.details[i]);
      EXPECT_EQ(line["id"], kId);
      EXPECT_EQ(line["localName"], "VelmoriCounter01");
      EXPECT_EQ(line["rssi"], -61);
    }
    auto snapshots = f.app.payloads("velmori-device");
    // For the step without a snapshot the total is unchanged, so this equality is what shows that
    // the short payload sent none.
    ASSERT_EQ(snapshots.size(), snaps);
    if (s.snapshot) {
      EXPECT_EQ(snapshots.back()["incremental"], s.snapshot->first);
      EXPECT_EQ(snapshots.back()["todayCount"], s.snapshot->second);
    }
  }

  // One whole snapshot: every key, in order.
  const OJson first = f.app.payloads("velmori-device").front();
  EXPECT_EQ(keys(first), (std::vector<std::string>{"id", "name", "incremental", "todayCount", "broadcastDateYyyymmdd",
                                                   "updatedAt", "synced", "initReady", "rssi"}));
  EXPECT_EQ(first["id"], kId);
  EXPECT_EQ(first["name"], "VelmoriCounter01");
  EXPECT_EQ(first["broadcastDateYyyymmdd"], 20250114);
  EXPECT_EQ(first["synced"], false);
  EXPECT_EQ(first["initReady"], false);
  EXPECT_EQ(first["rssi"], -61);
  EXPECT_TRUE(std::regex_match(first["updatedAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(f.app.payloads("velmori-device").back()["broadcastDateYyyymmdd"], 20250115);

  // Only the first decoded advertisement queued the device and scheduled a prewarm.
  auto e = f.states.registry->get(kId);
  ASSERT_TRUE(e);
  // The entry keeps the last decoded block, and its laps of 12 have also become the base for the
  // next increment.
  EXPECT_TRUE(e->has_advert && e->init_pending && !e->date_synced && !e->init_ready);
  EXPECT_EQ(e->advert.today_laps, 12);
  EXPECT_EQ(e->prev_laps, 12);
  EXPECT_EQ(f.states.prewarm->started(), 1u);
}

// --- names --------------------------------------------------------------------------------------

// Advertisements heard while the discovery is starting reach the page: the stream is taken first.
TEST(ScanLoop, AnAdvertisementHeardAsTheScanStartsIsKept) {
  LinkFixture f;
  f.setup->init_worker = idle_init_worker;
  auto& hci0 = f.world->add_adapter();
  f.world->add_device(kId).set_local_name("VelmoriCounter01");
  // Starting the discovery takes 300 ms here, which leaves a window in which an advertisement can
  // arrive before the start has returned.
  hci0.script_start_scan({Step::ok(300ms)});
  f.start();
  // Waits until the slow start has been called, not until it has finished, so that the
  // advertisement below falls inside the window. An event stream opened after the discovery start
  // would miss it.
  ASSERT_TRUE(eventually([&] { return !f.world->calls("start_scan").empty(); }, 5s));
  hci0.advertise(pid(kId), {{0x07D7, counter_block(120)}});
  ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return count_event(evs, "velmori-device") == 1; }));
  EXPECT_EQ(f.app.payloads("velmori-device")[0]["todayCount"], 120);
  // Checked last because this line follows a successful discovery start, whereas the snapshot
  // above need not wait for it.
  ASSERT_TRUE(f.app.wait_lines("scan_start", 1));
}

TEST(DeviceNames, DisplayNameRules) {
  // A stored name wins whatever it holds, even when empty. Without one, the advertised name is
  // shown if it begins with the exact, case-sensitive text "VelmoriCounter"; a leading space or a
  // missing last letter is enough to refuse it. No value in `shown` means the device has no
  // display name.
  struct Case {
    std::optional<std::string> profile, local, shown;
  } cases[] = {
      {std::nullopt, "VelmoriCounter01", "VelmoriCounter01"},
      {std::nullopt, "VelmoriCounter", "VelmoriCounter"},  // exactly the 14 bytes
      {std::nullopt, "VelmoriCounter 轮子 #2", "VelmoriCounter 轮子 #2"},
      {std::nullopt, "velmoricounter01", std::nullopt},
      {std::nullopt, "VELMORICOUNTER01", std::nullopt},
      {std::nullopt, "VelmoriCounte", std::nullopt},
      {std::nullopt, " VelmoriCounter01", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"Wheel A", "VelmoriCounter01", "Wheel A"},
      {"Wheel A", std::nullopt, "Wheel A"},
      {"", "VelmoriCounter01", ""},  // a stored empty name is a name
  };
  for (const auto& c : cases) {
    ble::DeviceEntry e;
    e.profile_name = c.profile;
    e.local_name = c.local;
    EXPECT_EQ(ble::display_name_from_cache(e), c.shown) << c.profile.value_or("-") << " / " << c.local.value_or("-");
  }
}

TEST(DeviceNames, SnapshotsCarryStoredAndAdvertisedNames) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  // Covers both ways a stored name reaches the entry, and both kinds of device without one. No
  // value in `shown` means that the device must send no snapshot at all, which differs from the
  // empty name of the fifth device.
  struct Dev {
    std::string id;
    std::optional<std::string> local;
    std::optional<std::string> stored_before;  // in the store at the start (preloaded)
    std::optional<std::string> stored_after;   // saved after the start (looked up on its advertisement)
    std::optional<std::string> shown;
  } devs[] = {
      {"aa:00:00:00:00:01", "VelmoriCounter-A", {}, {}, "VelmoriCounter-A"},
      {"aa:00:00:00:00:02", "velmoricounter-b", {}, {}, std::nullopt},
      {"aa:00:00:00:00:03", "Other", "Wheel C", {}, "Wheel C"},
      {"aa:00:00:00:00:04", "VelmoriCounter-D", {}, "Wheel D", "Wheel D"},
      {"aa:00:00:00:00:05", "VelmoriCounter-E", "", {}, ""},
      {"aa:00:00:00:00:06", std::nullopt, {}, {}, std::nullopt},
  };
  for (const auto& d : devs) {
    f.world->add_device(d.id).set_local_name(d.local);
    if (d.stored_before) {
      // Saved before the scan starts, so it is in the entry before the device is first heard.
      ASSERT_TRUE(db::persist_device_display_name(*f.states.db, d.id, *d.stored_before));
    }
  }
  ASSERT_TRUE(f.start_and_listen(hci0));
  for (const auto& d : devs)
    if (d.stored_after) {
      // Saved after the start has emptied and preloaded the registry, so the name can only come
      // from a lookup made when the device advertises.
      ASSERT_TRUE(db::persist_device_display_name(*f.states.db, d.id, *d.stored_after));
    }

  // Each device advertises 100 laps and then 101, so a device with a name shows no increment first
  // and 1 afterwards. Two rounds of six devices make the 12 lines awaited below.
  for (int round = 0; round < 2; ++round)
    for (const auto& d : devs) hci0.advertise(pid(d.id), {{0x07D7, counter_block(100 + round)}});
  // Waiting for lines is enough although snapshots are read next: the last device in the table
  // sends none, so the twelfth line comes after the snapshots of the others.
  ASSERT_TRUE(f.app.wait_lines("mfg_data", 12));

  for (const auto& d : devs) {
    SCOPED_TRACE(d.id);
    std::vector<OJson> snaps;
    for (auto& p : f.app.payloads("velmori-device"))
      if (p["id"] == d.id) snaps.push_back(p);
    std::vector<std::string> tails;
    for (auto& l : f.app.lines("mfg_data"))
      if (l["id"] == d.id)
        tails.push_back(l["detail"].get<std::string>().substr(l["detail"].get<std::string>().rfind('=') + 1));
    // Both kinds of device get their log lines; only the snapshot depends on having a display
    // name.
    if (d.shown) {
      ASSERT_EQ(snaps.size(), 2u);
      EXPECT_EQ(snaps[0]["name"], *d.shown);
      EXPECT_EQ(snaps[1]["incremental"], 1);
      EXPECT_EQ(tails, (std::vector<std::string>{"—", "1"}));
    } else {
      EXPECT_TRUE(snaps.empty());
      // Without a snapshot there is never a base, so every line ends in the dash.
      EXPECT_EQ(tails, (std::vector<std::string>{"—", "—"}));
    }
  }
}

// The scan run remembers that a device has no stored name, until a name is saved.
TEST(DeviceNames, ANameSavedDuringTheScanIsFoundOnTheNextAdvertisement) {
  LinkFixture f;
  f.setup->init_worker = idle_init_worker;
  auto& hci0 = f.world->add_adapter();
  f.world->add_device("aa:00:00:00:00:01").set_local_name("VelmoriCounter-A");
  ASSERT_TRUE(f.start_and_listen(hci0));
  // Reads the names afresh on each call, so the polling below sees snapshots as they arrive.
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& p : f.app.payloads("velmori-device")) out.push_back(p["name"]);
    return out;
  };
  // Three advertisements without a stored name, so the absence is already remembered when the name
  // is saved. A single one would not show that the remembered answer is used and then dropped.
  for (int i = 0; i < 3; ++i) hci0.advertise(pid("aa:00:00:00:00:01"), {{0x07D7, counter_block(100 + i)}});
  ASSERT_TRUE(f.app.wait_lines("mfg_data", 3));
  // The third log line can be seen before the third snapshot, so the snapshots are polled
  // separately. All three must be out before the save, or one of them could already carry the new
  // name.
  ASSERT_TRUE(eventually([&] { return names().size() == 3; }));
  ASSERT_TRUE(db::persist_device_display_name(*f.states.db, "aa:00:00:00:00:01", "Wheel A"));
  hci0.advertise(pid("aa:00:00:00:00:01"), {{0x07D7, counter_block(104)}});
  ASSERT_TRUE(eventually([&] { return names().size() == 4; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"VelmoriCounter-A", "VelmoriCounter-A", "VelmoriCounter-A", "Wheel A"}));
}

TEST(DeviceNames, DiscoveredAndUpdatedEventsResendTheSnapshot) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  auto& counter = f.world->add_device(kId);
  // Not a counter name, so at first the device can be shown only through the name stored below.
  counter.set_local_name("Other");
  counter.set_rssi(-70);
  auto& plain = f.world->add_device("aa:bb:cc:dd:ee:02");
  plain.set_local_name("Phone");
  ASSERT_TRUE(db::persist_device_display_name(*f.states.db, kId, "Wheel 1"));
  ASSERT_TRUE(f.start_and_listen(hci0));

  // Preloaded name but no advertisement yet: no snapshot.
  hci0.push(c::event::DeviceDiscovered{counter.id()});
  hci0.push(c::event::DeviceDiscovered{plain.id()});
  ASSERT_TRUE(f.app.wait_lines("discovered", 2));
  hci0.advertise(counter.id(), {{0x07D7, counter_block(100)}});
  ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return count_event(evs, "velmori-device") >= 1; }));
  // Changing the peripheral alone sends nothing to the page; the update event pushed next makes
  // the loop read the new name and strength.
  counter.set_local_name("VelmoriCounter01");
  counter.set_rssi(-50);
  hci0.push(c::event::DeviceUpdated{counter.id()});
  hci0.push(c::event::DeviceUpdated{plain.id()});
  hci0.advertise(counter.id(), {{0x07D7, counter_block(104)}});
  ASSERT_TRUE(f.app.wait_lines("mfg_data", 2));
  // Three snapshots are due: one for each advertisement of the counter and one for its update
  // event between them.
  ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return count_event(evs, "velmori-device") >= 3; }));

  auto snaps = f.app.payloads("velmori-device");
  // The exact count shows that neither discovery event and not the plain device's update produced
  // a snapshot.
  ASSERT_EQ(snaps.size(), 3u);
  for (auto& s : snaps) EXPECT_EQ(s["name"], "Wheel 1") << "the stored name wins over an advertised counter name";
  EXPECT_EQ(snaps[0]["incremental"], 0);
  EXPECT_EQ(snaps[0]["rssi"], -70);
  // The update resends the last advertisement with a fresh signal strength, adding nothing.
  EXPECT_EQ(snaps[1]["incremental"], 0);
  EXPECT_EQ(snaps[1]["todayCount"], 100);
  EXPECT_EQ(snaps[1]["rssi"], -50);
  // The resent snapshot left the base at 100, so the growth to 104 is reported in full.
  EXPECT_EQ(snaps[2]["incremental"], 4);

  // A peripheral that is not a counter gets an entry with its name, never a snapshot.
  auto e = f.states.registry->get("aa:bb:cc:dd:ee:02");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->local_name, "Phone");
  EXPECT_FALSE(e->has_advert);
  // A reported name replaces the old one; a missing one keeps it.
  EXPECT_EQ(f.states.registry->get(kId)->local_name, "VelmoriCounter01");
  counter.set_local_name(std::nullopt);
  hci0.push(c::event::DeviceUpdated{counter.id()});
  // The list was never cleared, so the two earlier updates count as well. The fourth snapshot
  // awaited next shows that this update has been handled before the name is read.
  ASSERT_TRUE(f.app.wait_lines("updated", 3));
  ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return count_event(evs, "velmori-device") >= 4; }));
  EXPECT_EQ(f.states.registry->get(kId)->local_name, "VelmoriCounter01");
}

// The scan loop and the other emitters (the initialisation worker, the rename command) send
// snapshots of one device at the same time: the page must get them in the order their increments
// were taken, so that each one's increment is the growth since the one before it.
TEST(DeviceEvents, SnapshotsOfADeviceReachThePageInTheOrderOfTheirIncrements) {
  LinkFixture f;
  f.setup->init_worker = idle_init_worker;
  // This test never looks at the recorded calls, and the emitters below loop without a pause.
  f.world->record_calls(false);
  auto& hci0 = f.world->add_adapter();
  const std::vector<std::string> ids = {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"};
  // Position 15 starts the last pair of the address, so "aa:bb:cc:dd:ee:01" becomes
  // "VelmoriCounter01". The prefix matters: without a display name a device sends no snapshots.
  for (const auto& id : ids) f.world->add_device(id).set_local_name("VelmoriCounter" + id.substr(15));
  ASSERT_TRUE(f.start_and_listen(hci0));
  auto adapter = first_adapter(*f.world);
  ASSERT_TRUE(adapter);

  constexpr int kAdverts = 400;
  std::atomic<bool> done{false};
  std::vector<std::thread> emitters;
  // With t % 2 two threads work on each device, so they compete with each other as well as with
  // the scan loop.
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&, t] {
      while (!done) {
        ble::PeripheralRef p(*adapter, pid(ids[t % ids.size()]));
        ble::emit_device_snapshot(f.app, p, *f.states.registry);
      }
    });
  }
  // Laps rise by one for both devices in turn, which makes any gap or step back in the page's
  // sequence visible.
  for (int laps = 1; laps <= kAdverts; ++laps)
    for (const auto& id : ids) hci0.advertise(pid(id), {{0x07D7, counter_block(static_cast<std::uint16_t>(laps))}});
  // The result is kept instead of asserted here: a failing ASSERT returns from the test, and
  // destroying threads that have not been joined ends the whole process. The flag is set and the
  // threads are joined first.
  const bool all_handled = f.app.wait_until(
      [&](const Events& evs) { return TestApp::count_line(evs, "mfg_data") >= kAdverts * ids.size(); }, 60s);
  done = true;
  for (auto& t : emitters) t.join();
  ASSERT_TRUE(all_handled);

  // Order is promised within one device only, so the mixed stream is split by id before it is
  // checked.
  std::map<std::string, std::vector<OJson>> by_id;
  for (auto& s : f.app.payloads("velmori-device")) by_id[s["id"]].push_back(s);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto& snaps = by_id[id];
    ASSERT_FALSE(snaps.empty());
    EXPECT_EQ(snaps.front()["incremental"], 0);
    EXPECT_EQ(snaps.back()["todayCount"], kAdverts);
    int out_of_order = 0;
    for (std::size_t i = 1; i < snaps.size(); ++i) {
      // Each snapshot must add exactly the growth since the one before: counts of 5, 5, 7 need
      // increments of 0 and 2 after the first. An emitter that sends between two advertisements
      // therefore reports 0. A snapshot overtaken by a newer one shows up as a falling count or as
      // an increment that does not fit.
      const int before = snaps[i - 1]["todayCount"], now = snaps[i]["todayCount"];
      if (now < before || snaps[i]["incremental"] != now - before) ++out_of_order;
    }
    EXPECT_EQ(out_of_order, 0) << "of " << snaps.size() << " snapshots";
  }
}

// --- the other lines of the loop ------------------------------------------------------------------

TEST(ScanLoop, LinesOfTheOtherEvents) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  auto& dev = f.world->add_device(kId);
  dev.set_local_name("VelmoriCounter01");
  dev.set_rssi(0);
  ASSERT_TRUE(f.start_and_listen(hci0));
  // Removes the lines of the start, so that what follows can be matched to the cases one by one.
  f.app.clear();

  const auto svc = *c::Uuid::parse("0000fe9f-0000-1000-8000-00805f9b34fb");
  // Eight services, 0x1800 to 0x1807, against a line that names six: the number in front still
  // gives the full count.
  std::vector<c::Uuid> eight;
  for (std::uint16_t i = 0; i < 8; ++i) eight.push_back(c::Uuid::from_u16(0x1800 + i));
  // No value in `detail` stands for a JSON null in the line. The adapter-state cases use "—" as
  // their id because they belong to no device.
  struct Case {
    c::CentralEvent event;
    std::string trace;
    std::string id;
    std::optional<std::string> detail;
  } cases[] = {
      {c::event::ServiceDataAdvertisement{dev.id(), {{svc, c::Bytes(20)}}}, "service_data", kId,
       "svc 0000fe9f-0000… … 20 bytes"},
      {c::event::ServiceDataAdvertisement{dev.id(), {}}, "service_data", kId, std::nullopt},
      {c::event::ServicesAdvertisement{dev.id(), eight}, "services_adv", kId,
       "8 service(s): 00001800-0000…, 00001801-0000…, 00001802-0000…, 00001803-0000…, 00001804-0000…, "
       "00001805-0000…"},
      {c::event::ServicesAdvertisement{dev.id(), {}}, "services_adv", kId, "0 service(s): "},
      {c::event::DeviceConnected{dev.id()}, "connected", kId, std::nullopt},
      {c::event::DeviceDisconnected{dev.id()}, "disconnected", kId, std::nullopt},
      {c::event::StateUpdate{c::AdapterState::powered_off}, "adapter_state", "—", "PoweredOff"},
      {c::event::StateUpdate{c::AdapterState::powered_on}, "adapter_state", "—", "PoweredOn"},
      {c::event::StateUpdate{c::AdapterState::unknown}, "adapter_state", "—", "Unknown"},
      {c::event::ManufacturerDataAdvertisement{dev.id(), {{0x0006, c::Bytes(27)}}}, "mfg_data", kId,
       "mfg CID 0x0006 (27 bytes, 非 Velmori)"},
  };
  for (const auto& c : cases) hci0.push(c.event);
  // The power-off also makes the scan wait until the adapter scans again (the simulated one does at
  // once): one line each, tested with the outages below.
  ASSERT_TRUE(f.app.wait_until([&](const Events& evs) { return evs.size() >= std::size(cases) + 2; }));
  EXPECT_EQ(f.app.lines("scan_error").size(), 1u);
  EXPECT_EQ(f.app.lines("scan_info").size(), 1u);
  std::vector<OJson> got;
  for (auto& l : f.app.lines())
    if (l["trace"] != "scan_error" && l["trace"] != "scan_info") got.push_back(l);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(keys(got[i]), (std::vector<std::string>{"iso", "trace", "id", "localName", "rssi", "detail"}));
    EXPECT_EQ(got[i]["trace"], c.trace);
    EXPECT_EQ(got[i]["id"], c.id);
    // An absent detail is still a key with a null value, which the key comparison above relies on.
    EXPECT_EQ(got[i]["detail"], c.detail ? OJson(*c.detail) : OJson(nullptr));
    if (c.id == kId) {
      EXPECT_EQ(got[i]["localName"], "VelmoriCounter01");
      EXPECT_EQ(got[i]["rssi"], 0) << "a strength of 0 is a value, not null";
    } else {
      EXPECT_TRUE(got[i]["localName"].is_null() && got[i]["rssi"].is_null());
    }
  }
  // The manufacturer data in the table has another company id, so it is logged but leads to
  // neither a snapshot nor a registry entry.
  EXPECT_TRUE(f.app.payloads("velmori-device").empty());
  EXPECT_FALSE(f.states.registry->get(kId)) << "these events create no entry";

  // A peripheral the adapter does not know: its id, but no name or strength; it still gets an entry.
  f.app.clear();
  hci0.push(c::event::DeviceDiscovered{pid("aa:bb:cc:dd:ee:99")});
  ASSERT_TRUE(f.app.wait_lines("discovered", 1));
  auto line = f.app.lines("discovered").front();
  EXPECT_EQ(line["id"], "aa:bb:cc:dd:ee:99");
  EXPECT_TRUE(line["localName"].is_null() && line["rssi"].is_null() && line["detail"].is_null());
  EXPECT_TRUE(std::regex_match(line["iso"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // The entry is made after the line; nothing is emitted afterwards, so poll for it.
  EXPECT_TRUE(eventually([&] { return f.states.registry->get("aa:bb:cc:dd:ee:99").has_value(); }, 5s));
}

TEST(ScanLog, JsonFormAndUuidTruncation) {
  // The three optional fields are written as null when they have no value, so a line has the same
  // six keys in either case.
  EXPECT_EQ(
      ble::to_json({"2025-01-14 09:05:03", "discovered", "aa:bb", std::nullopt, std::nullopt, std::nullopt}).dump(),
      R"({"iso":"2025-01-14 09:05:03","trace":"discovered","id":"aa:bb","localName":null,"rssi":null,"detail":null})");
  EXPECT_EQ(ble::to_json({"t", "mfg_data", "x", "VelmoriCounter01", std::int16_t{-100}, "d"}).dump(),
            R"({"iso":"t","trace":"mfg_data","id":"x","localName":"VelmoriCounter01","rssi":-100,"detail":"d"})");
  // The first two groups are kept, 13 characters, followed by an ellipsis. Upper-case input comes
  // out in lower case.
  EXPECT_EQ(ble::truncate_uuid(*c::Uuid::parse("0000FE9F-0000-1000-8000-00805F9B34FB")), "0000fe9f-0000…");
}

// --- initialisation queue and prewarm -------------------------------------------------------------

TEST(ScanLoop, FirstAdvertisementOfEachScanQueuesInitialisation) {
  LinkFixture f;
  f.setup->init_worker = idle_init_worker;
  auto& hci0 = f.world->add_adapter();
  auto& a = f.world->add_device("aa:00:00:00:00:01");
  auto& b = f.world->add_device("aa:00:00:00:00:02");
  a.set_local_name("VelmoriCounter-A");
  b.set_local_name("VelmoriCounter-B");
  ASSERT_TRUE(f.start_and_listen(hci0));

  // B finished its initialisation before its first advertisement (as the worker would mark it).
  f.states.registry->update(b.id().text, [](ble::DeviceEntry& e) { e.init_ready = true; });
  for (int i = 0; i < 3; ++i) {
    hci0.advertise(a.id(), {{0x07D7, counter_block(10 + i)}});
    hci0.advertise(b.id(), {{0x07D7, counter_block(10 + i)}});
  }
  // Three rounds of two devices. B advertises last in each round, so the final snapshot is B's,
  // which the check of initReady further down depends on.
  ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return count_event(evs, "velmori-device") >= 6; }));
  auto ea = *f.states.registry->get(a.id().text);
  auto eb = *f.states.registry->get(b.id().text);
  EXPECT_TRUE(ea.init_pending);
  EXPECT_FALSE(ea.date_synced);
  EXPECT_FALSE(eb.init_pending) << "a ready device is not queued";
  EXPECT_EQ(f.states.prewarm->started(), 1u) << "one prewarm, for A only";
  EXPECT_TRUE(f.app.payloads("velmori-device").back()["initReady"]);

  // A new scan empties the registry: both are queued again by their first advertisement.
  f.stop();
  // Waits for the old run to be over, so that the sizes below belong to a settled registry and not
  // to a loop still at work.
  ASSERT_TRUE(f.wait_idle());
  EXPECT_EQ(f.states.registry->size(), 2u) << "a stop keeps the entries";
  ASSERT_TRUE(f.start_and_listen(hci0));
  // No names are stored in this test, so nothing is preloaded after the registry is emptied.
  EXPECT_EQ(f.states.registry->size(), 0u);
  hci0.advertise(a.id(), {{0x07D7, counter_block(20)}});
  hci0.advertise(b.id(), {{0x07D7, counter_block(20)}});
  // The six snapshots of the first run are still in the list, so two more make eight.
  ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return count_event(evs, "velmori-device") >= 8; }));
  EXPECT_TRUE(f.states.registry->get(a.id().text)->init_pending);
  EXPECT_TRUE(f.states.registry->get(b.id().text)->init_pending);
  // The counter goes on across runs: one for A in the first scan, then one for each device in the
  // second. B's ready mark went with the old registry.
  EXPECT_EQ(f.states.prewarm->started(), 3u);
  // The first snapshot of a new scan has no base: its increment is 0.
  EXPECT_EQ(f.app.payloads("velmori-device").back()["incremental"], 0);
}

// --- scan control ---------------------------------------------------------------------------------

TEST(ScanControl, StartPreloadsStoredNamesIntoAnEmptiedRegistry) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  ASSERT_TRUE(db::persist_device_display_name(*f.states.db, "aa:00:00:00:00:01", "Wheel A"));
  ASSERT_TRUE(db::persist_device_display_name(*f.states.db, "aa:00:00:00:00:02", "Wheel B"));
  // An entry from before the start, with a flag set, to show that neither the entry nor the flag
  // survives.
  f.states.registry->update("stale", [](ble::DeviceEntry& e) { e.init_ready = true; });
  ASSERT_TRUE(f.start_and_listen(hci0));
  EXPECT_EQ(f.states.registry->size(), 2u);
  // Whole entries are compared, so apart from the name every field must hold its default:
  // preloading neither queues the device nor gives it an advertisement.
  ble::DeviceEntry expected;
  expected.profile_name = "Wheel A";
  EXPECT_EQ(f.states.registry->get("aa:00:00:00:00:01"), expected);
  EXPECT_FALSE(f.states.registry->get("stale"));
}

TEST(ScanControl, StartTwiceRunsOneScan) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  hci0.set_info("hci0 sim");
  ASSERT_TRUE(f.start_and_listen(hci0));
  // A marker put in after the first start; a second start that reached the emptying step would
  // remove it.
  f.states.registry->update("kept", [](ble::DeviceEntry&) {});
  f.start();
  ASSERT_TRUE(f.app.wait_lines("scan_info", 1));
  auto info = f.app.lines("scan_info").front();
  EXPECT_EQ(info["detail"], "扫描已在进行中。");
  EXPECT_EQ(info["id"], "—");
  EXPECT_TRUE(f.states.registry->get("kept")) << "the second start does not empty the registry";
  EXPECT_EQ(f.states.running->scan_tasks.live(), 1);
  // The refused start is turned away before it touches the central: there is no second manager and
  // no second discovery.
  EXPECT_EQ(f.world->calls("start_scan").size(), 1u);
  EXPECT_EQ(f.world->calls("manager").size(), 1u);
  EXPECT_EQ(f.log_lines(), (std::vector<std::string>{"BLE scan started"}));
  EXPECT_EQ(f.app.lines("adapter_info").front()["detail"], "hci0 sim");
}

TEST(ScanControl, StopWhileIdleDoesNothing) {
  LinkFixture f;
  f.world->add_adapter();
  // Two stops in a row, so the second also meets an idle state. Neither may emit an event or write
  // to the application log.
  f.stop();
  f.stop();
  EXPECT_TRUE(f.app.snapshot().empty());
  EXPECT_TRUE(f.log_lines().empty());
  EXPECT_FALSE(f.states.running->running());
}

// The real 550 ms wait: a stop takes effect within one wait.
TEST(ScanControl, StopEndsTheLoopWithinOneWait) {
  LinkFixture f(/*real_waits=*/true);
  // The time limit checked below is built on this wait, so the test ends here if the setting is a
  // different one.
  ASSERT_EQ(f.setup->timing.scan_event_wait, 550ms);
  auto& hci0 = f.world->add_adapter();
  auto& dev = f.world->add_device(kId);
  dev.set_local_name("VelmoriCounter01");
  ASSERT_TRUE(f.start_and_listen(hci0));
  std::this_thread::sleep_for(200ms);  // the loop is inside a wait
  const auto stopped = rt::Clock::now();
  f.stop();
  // Arriving while the loop still waits, it is handled completely before the loop stops.
  hci0.advertise(dev.id(), {{0x07D7, counter_block(7)}});
  ASSERT_TRUE(f.app.wait_lines("scan_stop", 1, 3s));
  const auto took = rt::Clock::now() - stopped;
  // One full wait is the most the loop may need before it sees the stop; the extra 400 ms allows
  // for handling and scheduling.
  EXPECT_LT(took, 550ms + 400ms);
  // The advertisement's line stands between the stop request and the end of the loop, which shows
  // that an event arriving in the last wait is not thrown away.
  EXPECT_EQ(f.app.traces(),
            (std::vector<std::string>{"adapter_info", "scan_start", "scan_stop_req", "mfg_data", "scan_stop"}));
  EXPECT_EQ(f.app.payloads("velmori-device").size(), 1u);
  EXPECT_EQ(f.app.lines("scan_stop_req").front()["detail"], "停止扫描标记已发送。");
  EXPECT_EQ(f.app.lines("scan_stop").front()["detail"], "后台扫描循环结束。");
  EXPECT_EQ(f.app.lines("scan_start").front()["detail"],
            "已开始扫描 BLE。VelmoriCounter* 且含 0x07D7 厂商广播的设备将填入右侧列表。");
  EXPECT_EQ(f.log_lines(), (std::vector<std::string>{"BLE scan started", "BLE scan stop requested"}));
  ASSERT_TRUE(f.wait_idle());
  EXPECT_EQ(f.world->calls("stop_scan").size(), 1u);
  EXPECT_FALSE(f.states.running->running());
  EXPECT_EQ(hci0.open_streams(), 0u);
  // The adapter stays for the device commands.
  EXPECT_TRUE(f.states.adapter->lock()->adapter);
}

// --- outages of the service and the adapter ---------------------------------------------------

const std::string kLostText = "蓝牙服务或适配器已断开，恢复后将自动继续扫描。";
// Sent once, after discovery has been started again; the loss text above is likewise sent once,
// however many attempts fail in between.
const std::string kBackText = "蓝牙适配器已恢复，已重新开始扫描。";

// A collection outlives the service and the adapter: one line for the loss, one for the return,
// discovery started again, and the laps of the outage arrive with the next advertisement.
TEST(ScanOutage, TheScanWaitsForTheServiceOrTheAdapterAndGoesOn) {
  // The two cases differ in what breaks. When the service goes, the event stream ends and a second
  // one must be taken; when only the power goes, the first stream stays in use and discovery alone
  // is started again.
  struct Case {
    const char* what;
    std::function<void(SimWorld&, SimAdapter&)> lose;
    std::function<void(SimWorld&, SimAdapter&)> bring_back;  // null: it comes back by itself
    std::vector<std::string> lines;                          // from the loss on, of no device
    std::size_t streams;                                     // event streams taken in all
  } cases[] = {
      {"the service leaves and returns: its event stream has ended",
       [](SimWorld& w, SimAdapter& a) {
         // Set before the stream is ended. In the other order the loop could find the adapter
         // still listed and recover at once, before the failure takes effect.
         w.fail_adapters("Bluetooth service unavailable: org.bluez is not running on the system bus");
         a.end_events();
       },
       [](SimWorld& w, SimAdapter&) { w.fail_adapters(std::nullopt); },
       {"scan_error=" + kLostText, "scan_info=" + kBackText},
       2},
      {"the adapter is powered off and on: its stream goes on",
       [](SimWorld&, SimAdapter& a) {
         // Three refused starts keep the outage going over several attempts. Once they are used up
         // a start succeeds, which is why this case needs no step to bring the adapter back. The
         // script must be in place before the power-off event is pushed.
         a.script_start_scan(std::vector<Step>(3, Step::fail("Bluetooth adapter hci0 is powered off")));
         a.push(c::event::StateUpdate{c::AdapterState::powered_off});
       },
       nullptr,
       {"adapter_state=PoweredOff", "scan_error=" + kLostText, "scan_info=" + kBackText},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkFixture f;
    f.setup->init_worker = idle_init_worker;
    auto& hci0 = f.world->add_adapter();
    auto& dev = f.world->add_device(kId);
    dev.set_local_name("VelmoriCounter01");
    ASSERT_TRUE(f.start_and_listen(hci0));
    hci0.advertise(dev.id(), {{0x07D7, counter_block(120)}});
    ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return count_event(evs, "velmori-device") >= 1; }));
    // The first snapshot and the calls of the start are dropped, so the counts below cover the
    // outage alone.
    f.app.clear();
    f.world->clear_timeline();

    c.lose(*f.world, hci0);
    ASSERT_TRUE(f.app.wait_lines("scan_error", 1));
    if (c.bring_back) {
      // Several waits pass without the service; the scan keeps trying, then takes it again.
      ASSERT_TRUE(eventually([&] { return f.world->calls("adapters").size() >= 3; }, 5s));
      EXPECT_TRUE(f.states.running->running());
      c.bring_back(*f.world, hci0);
    }
    ASSERT_TRUE(f.app.wait_lines("scan_info", 1));
    // The new stream must be open before the advertisement is sent, or nobody would be listening
    // for it.
    ASSERT_TRUE(eventually([&] { return hci0.open_streams() == 1; }));
    hci0.advertise(dev.id(), {{0x07D7, counter_block(131)}});
    ASSERT_TRUE(f.app.wait_until([](const Events& evs) { return count_event(evs, "velmori-device") >= 1; }));

    // Device lines left out: the counter's prewarm connects it whenever its turn comes.
    std::vector<std::string> got;
    for (auto& l : f.app.lines())
      if (l["id"] == "—") got.push_back(l["trace"].get<std::string>() + "=" + l["detail"].get<std::string>());
    EXPECT_EQ(got, c.lines);
    // The registry is kept through an outage, unlike at a new start, so the base is still 120 and
    // 131 laps give 11.
    EXPECT_EQ(f.app.payloads("velmori-device").back()["incremental"], 11) << "the laps of the outage";
    // The call list was cleared after the first stream was taken, so that one is added back: 1 + 1
    // = 2 for the service case, 0 + 1 = 1 for the power case.
    EXPECT_EQ(f.world->calls("events").size() + 1, c.streams);
    EXPECT_TRUE(f.states.running->running());
    // It is still the same single task: recovery happens inside the loop and does not open a
    // second run.
    EXPECT_EQ(f.states.running->scan_tasks.live(), 1);

    f.stop();
    ASSERT_TRUE(f.app.wait_lines("scan_stop", 1));
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.app.lines("scan_stop").size(), 1u);
  }
}

// Stopping, and starting again, while the service is away: the waiting loop ends within one wait,
// its task ends its own run only, and the new run fails as any start without the service does.
TEST(ScanOutage, StopAndStartWhileTheServiceIsAway) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  ASSERT_TRUE(f.start_and_listen(hci0));
  const std::string gone = "Bluetooth service unavailable: org.bluez is not running on the system bus";
  // As above, the failure is put in place before the stream ends, so the loop cannot recover
  // straight away.
  f.world->fail_adapters(gone);
  hci0.end_events();
  ASSERT_TRUE(f.app.wait_lines("scan_error", 1));

  f.stop();
  ASSERT_TRUE(f.app.wait_lines("scan_stop", 1));
  // Follows the stop's last line without waiting for an idle state, so the old task may still be
  // finishing as the new run begins.
  f.start();
  ASSERT_TRUE(f.app.wait_lines("scan_error", 2));
  ASSERT_TRUE(f.wait_idle());
  // The second run has no adapter_info line because it fails while listing adapters, before there
  // is one to describe.
  EXPECT_EQ(f.app.traces(), (std::vector<std::string>{"adapter_info", "scan_start", "scan_error", "scan_stop_req",
                                                      "scan_stop", "scan_error"}));
  // A start without the service reports the listing error and ends. Only a scan that was already
  // running sends the loss text and waits.
  EXPECT_EQ(f.app.lines("scan_error").back()["detail"], "枚举适配器失败：" + gone);
  EXPECT_FALSE(f.states.running->running());

  f.world->fail_adapters(std::nullopt);
  ASSERT_TRUE(f.start_and_listen(hci0)) << "back again, a start is accepted";
  EXPECT_EQ(f.states.running->scan_tasks.live(), 1);
}

// A central that can never be reached again is not waited for: the scan ends with its text.
TEST(ScanOutage, ALostConnectionEndsTheScan) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  ASSERT_TRUE(f.start_and_listen(hci0));
  f.world->lose_connection("D-Bus system bus connection lost (disconnected): bus gone");
  // Two lines are due: first the usual loss text, then the reason why waiting has no point.
  ASSERT_TRUE(f.app.wait_lines("scan_error", 2));
  ASSERT_TRUE(f.wait_idle());
  auto errors = f.app.lines("scan_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["detail"], kLostText);
  EXPECT_EQ(errors[1]["detail"], "D-Bus system bus connection lost (disconnected): bus gone");
  // The scan ended on an error, not on a request, so the normal closing line is left out.
  // Discovery is still stopped once, as the next check shows.
  EXPECT_TRUE(f.app.lines("scan_stop").empty());
  EXPECT_EQ(f.world->calls("stop_scan").size(), 1u);
  EXPECT_FALSE(f.states.running->running()) << "so the next start is accepted";
}

TEST(ScanControl, AdapterProblems) {
  // Each case runs the adapter check first and the scan afterwards on the same simulated world. No
  // value in `check_error` means that the check is expected to pass although the scan fails.
  struct Case {
    const char* what;
    std::function<void(SimWorld&)> script;
    std::optional<std::string_view> check_error;
    std::vector<std::string> check_log;  // the check's application-log lines
    std::vector<std::string> lines;      // trace=detail of the scan task, in order
    std::vector<std::string> adapter_calls;
  } cases[] = {
      {"the central cannot be reached",
       [](SimWorld& w) { w.fail_manager("no Bluetooth service"); },
       ble::kCheckListFailed,
       {"BLE adapter check failed (adapters cannot be listed): no Bluetooth service"},
       {"scan_error=枚举适配器失败：no Bluetooth service"},
       {}},
      {"listing fails",
       [](SimWorld& w) { w.fail_adapters("listing broke"); },
       ble::kCheckListFailed,
       {"BLE adapter check failed (adapters cannot be listed): listing broke"},
       {"scan_error=枚举适配器失败：listing broke"},
       {}},
      {"no adapter",
       [](SimWorld&) {},
       ble::kCheckNoAdapter,
       {"BLE adapter check failed (no adapter)"},
       {"scan_error=未发现可用的蓝牙适配器。"},
       {}},
      {"scan refused",
       [](SimWorld& w) {
         w.add_adapter().set_info("hci0 off");
         // Three refusals, because three starts are tried in this case: one by the check, one by
         // the first scan and one by the second start at the end.
         w.adapter().script_start_scan(std::vector<Step>(3, Step::fail("adapter is off")));
       },
       ble::kCheckScanFailed,
       {"BLE adapter check failed (scan cannot start): adapter is off"},
       {"adapter_info=hci0 off", "scan_error=adapter is off"},
       {"events hci0", "start_scan hci0"}},
      {"event stream refused: the scan never starts",
       [](SimWorld& w) {
         w.add_adapter().fail_info("gone");
         // The check passes here because it never opens an event stream. The scan takes the stream
         // before it starts discovery, so start_scan is absent from the expected calls. The
         // failing info only turns the line's detail into "?" and does not stop the run.
         w.adapter().fail_events("no events");
       },
       std::nullopt,
       {},
       {"adapter_info=?", "scan_error=no events"},
       {"events hci0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkFixture f;
    c.script(*f.world);
    auto check = ble::ble_check_adapter(*f.setup, f.states.log_state.get());
    if (c.check_error) {
      EXPECT_EQ(check, std::unexpected(std::string(*c.check_error)));
    } else {
      EXPECT_TRUE(check) << check.error();
    }
    EXPECT_EQ(f.log_lines(), c.check_log);
    // Forgets the calls made by the check, so that the list compared below holds the scan's own
    // calls.
    f.world->clear_timeline();

    f.start();
    ASSERT_TRUE(f.app.wait_lines("scan_error", 1));
    ASSERT_TRUE(f.wait_idle());
    std::vector<std::string> got;
    for (auto& l : f.app.lines()) {
      std::string detail = l["detail"];
      if (l["trace"] == "scan_start") detail.clear();
      got.push_back(l["trace"].get<std::string>() + "=" + detail);
    }
    EXPECT_EQ(got, c.lines);
    std::vector<std::string> adapter_calls;
    for (auto& call : f.world->calls())
      if (call.find("scan") != std::string::npos || call.starts_with("events")) adapter_calls.push_back(call);
    EXPECT_EQ(adapter_calls, c.adapter_calls);
    EXPECT_FALSE(f.states.running->running()) << "the flag is false again";
    f.start();
    ASSERT_TRUE(f.app.wait_lines("scan_error", 2)) << "so the next start is accepted";
    // A start refused because a scan is running would add a scan_info line, so its absence shows
    // that the second start really opened a run.
    EXPECT_TRUE(f.app.lines("scan_info").empty());
  }
}

TEST(ScanControl, TheCheckUsesAManagerOfItsOwnAndLeavesARunningScanAlone) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  ASSERT_TRUE(f.start_and_listen(hci0));
  f.world->clear_timeline();
  EXPECT_TRUE(ble::ble_check_adapter(*f.setup, f.states.log_state.get()));
  // The check goes through the whole sequence on the same adapter but takes no event stream, so it
  // cannot draw events away from the running scan.
  EXPECT_EQ(f.world->calls(), (std::vector<std::string>{"manager", "adapters", "start_scan hci0", "stop_scan hci0"}));
  EXPECT_TRUE(f.states.running->running());
  EXPECT_TRUE(f.app.lines("scan_stop").empty());
  EXPECT_EQ(f.app.traces(), (std::vector<std::string>{"adapter_info", "scan_start"})) << "the check emits nothing";
}

// A start right after a stop: the old task ends first and cannot end the new scan, and only one
// loop and one worker run afterwards.
TEST(ScanControl, RestartRightAfterAStop) {
  LinkFixture f;
  f.setup->timing.scan_event_wait = 300ms;
  // The first run's worker is held back until the new run has started, as if it were inside a
  // long turn; it must then end at its next check although the flag is on again.
  struct WorkerLog {
    // Guards the lists, which are written by two worker threads and read by the test. `restarted`
    // must stay declared before `restarted_f`, since members are initialised in that order and the
    // future is taken from the promise.
    std::mutex m;
    std::vector<std::uint64_t> started, ended;
    std::vector<bool> flag_at_end;
    std::promise<void> restarted;
    std::shared_future<void> restarted_f = restarted.get_future().share();
  };
  // Shared with the worker function, which keeps its own reference, so the log stays alive for a
  // worker that ends after the test body.
  auto workers = std::make_shared<WorkerLog>();
  f.setup->init_worker = [workers](const ble::LinkContext& ctx, std::uint64_t run) {
    bool first;
    {
      std::lock_guard lk(workers->m);
      first = workers->started.empty();
      workers->started.push_back(run);
    }
    // Waits outside the lock; holding it here would block the second worker as it records its own
    // start.
    if (first) workers->restarted_f.wait();
    // Runs the real worker with the number of its own run; for the first one that number is out of
    // date by now.
    ble::run_device_init_worker(ctx, run);
    std::lock_guard lk(workers->m);
    workers->ended.push_back(run);
    workers->flag_at_end.push_back(ctx.running->running());
  };
  auto& hci0 = f.world->add_adapter();
  auto& dev = f.world->add_device(kId);
  dev.set_local_name("VelmoriCounter01");
  ASSERT_TRUE(f.start_and_listen(hci0));
  const auto first_run = f.states.running->generation();

  f.stop();
  f.start();  // returns once the old task has ended
  ASSERT_TRUE(f.app.wait_lines("scan_start", 2));
  EXPECT_EQ(f.app.traces(), (std::vector<std::string>{"adapter_info", "scan_start", "scan_stop_req", "scan_stop",
                                                      "adapter_info", "scan_start"}));
  // Each accepted start gets the next number, and a loop or worker compares its own number with
  // the current one to learn whether its run is over.
  EXPECT_EQ(f.states.running->generation(), first_run + 1);
  // Released only after the second scan_start, so the first worker makes its next check when the
  // running flag is on again. A check of the flag alone would let it carry on.
  workers->restarted.set_value();

  // Several waits later the new scan still runs: the old task's end did not clear it.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(f.states.running->running());
  EXPECT_EQ(f.states.running->scan_tasks.live(), 1);
  // A second open stream would mean that the old loop had not let go of its own.
  EXPECT_EQ(hci0.open_streams(), 1u);
  hci0.advertise(dev.id(), {{0x07D7, counter_block(5)}});
  ASSERT_TRUE(f.app.wait_lines("mfg_data", 1));
  // Gives a second reader, if there were one, time to write its own line for the same
  // advertisement before the count is compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.app.lines("mfg_data").size(), 1u) << "one loop reads the events";
  EXPECT_EQ(f.app.payloads("velmori-device").size(), 1u);
  {
    std::lock_guard lk(workers->m);
    EXPECT_EQ(workers->started, (std::vector<std::uint64_t>{first_run, first_run + 1}));
    ASSERT_EQ(workers->ended, std::vector<std::uint64_t>{first_run}) << "the old worker ended, the new one runs";
    EXPECT_TRUE(workers->flag_at_end[0]) << "it ended on its run, not on the flag";
  }
  EXPECT_EQ(f.log_lines(),
            (std::vector<std::string>{"BLE scan started", "BLE scan stop requested", "BLE scan started"}));

  f.stop();
  ASSERT_TRUE(f.app.wait_lines("scan_stop", 2));
  ASSERT_TRUE(f.wait_idle());
  EXPECT_FALSE(f.states.running->running());
}

TEST(ScanControl, StartsFromManyThreadsOpenOneRun) {
  LinkFixture f;
  auto& hci0 = f.world->add_adapter();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { f.start(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(f.app.wait_lines("scan_start", 1));
  // Of the eight starts one wins and the other seven report that a scan is running. Those reports
  // are made inside the start call, so joining the threads is enough; the winner's scan_start line
  // comes from its task and has to be awaited.
  EXPECT_EQ(f.app.lines("scan_info").size(), 7u);
  EXPECT_EQ(f.states.running->scan_tasks.live(), 1);
  EXPECT_EQ(f.world->calls("start_scan").size(), 1u);
  (void)hci0;
}

TEST(ScanRunningFlag, EachRunEndsOnlyItself) {
  ble::ScanRunningFlag flag;
  EXPECT_FALSE(flag.running());
  EXPECT_FALSE(flag.request_stop()) << "stop while idle";
  // A successful start returns the number of the run. The task keeps it and later passes it to
  // is_current and finish.
  const auto one = flag.try_start();
  ASSERT_TRUE(one);
  EXPECT_FALSE(flag.try_start()) << "one run at a time";
  EXPECT_TRUE(flag.is_current(*one));
  // A stop ends the current run at once, so is_current turns false before the task has called
  // finish, and a new run can be opened in the meantime.
  EXPECT_TRUE(flag.request_stop());
  EXPECT_FALSE(flag.is_current(*one));
  const auto two = flag.try_start();
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  EXPECT_FALSE(flag.is_current(*one)) << "the old run stays over although the flag is on again";
  // A finish counts only for the run whose number it carries. Without that, a late task of the
  // first run would switch off the second.
  flag.finish(*one);
  EXPECT_TRUE(flag.is_current(*two)) << "the old task's final clear does not end the new run";
  flag.finish(*two);
  EXPECT_FALSE(flag.running());
  // Ending a run through finish also frees the flag for the next start, with no stop request
  // needed.
  EXPECT_TRUE(flag.try_start());
}

}  // namespace
}  // namespace tallymere::testing
