// A counter whose own name breaks the name rule (longer than 12 characters) during a scan on the
// simulated central: its initialisation still ends, it keeps the name it is known by, and it can
// be renamed to a valid name.
#include <gtest/gtest.h>

#include "ble/device_commands.hpp"
#include "db/profiles.hpp"
#include "support/link_fixture.hpp"

namespace tallymere::testing {
namespace {

using Events = TestApp::Events;

constexpr const char* kA = "aa:00:00:00:00:1a";
constexpr const char* kB = "aa:00:00:00:00:1b";
constexpr const char* kLongName = "VelmoriCounter-1";  // 16 characters

struct Scan : LinkFixture {
  SimAdapter& hci0 = world->add_adapter();

  bool wait_ready(const std::string& id) {
    return app.wait_until([&](const Events& evs) {
      for (auto& [name, p] : evs)
        if (name == "device-init-ready" && p["deviceId"] == id) return true;
      return false;
    });
  }
  // The next snapshot of `id` after an advertisement.
  OJson snapshot_after_advert(SimDevice& d, const std::string& id, std::uint16_t laps) {
    app.clear();
    hci0.advertise(d.id(), {{0x07D7, counter_block(laps)}});
    EXPECT_TRUE(app.wait_until([&](const Events& evs) {
      for (auto& [name, p] : evs)
        if (name == "velmori-device" && p["id"] == id) return true;
      return false;
    }));
    return app.payloads("velmori-device").back();
  }
};

TEST(LongCounterName, InitialisationEndsAndTheKnownNameStays) {
  Scan f;
  // A has a stored name; B is known only by its advertised name. Both report "VelmoriCounter-1".
  ASSERT_TRUE(db::persist_device_display_name(*f.states.db, kA, "Wheel 7"));
  auto& a = f.world->add_device(kA);
  a.set_local_name(kLongName);
  a.set_counter_name(kLongName);
  auto& b = f.world->add_device(kB);
  b.set_local_name(kLongName);
  b.set_counter_name(kLongName);

  ASSERT_TRUE(f.start_and_listen(f.hci0));
  f.hci0.advertise(a.id(), {{0x07D7, counter_block(10)}});
  f.hci0.advertise(b.id(), {{0x07D7, counter_block(20)}});
  ASSERT_TRUE(f.wait_ready(kA));
  ASSERT_TRUE(f.wait_ready(kB));

  for (const char* id : {kA, kB}) {
    SCOPED_TRACE(id);
    const auto e = f.states.registry->get(id);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->init_ready && !e->init_pending && !e->retry_after_tick);
  }
  // No name is adopted: the page keeps its name (an empty name in the event), nothing is saved.
  for (const auto& p : f.app.payloads("device-init-ready")) EXPECT_EQ(p["name"], "") << p.dump();
  EXPECT_TRUE(f.app.payloads("device-name-updated").empty());
  EXPECT_EQ(db::load_device_profile_name(f.states.db.get(), kA), "Wheel 7");
  EXPECT_EQ(db::load_device_profile_name(f.states.db.get(), kB), std::nullopt);
  EXPECT_EQ(a.commands().size(), 2u) << "the clock and the name, once: no retry";

  auto snap_a = f.snapshot_after_advert(a, kA, 11);
  EXPECT_EQ(snap_a["name"], "Wheel 7");
  EXPECT_EQ(snap_a["initReady"], true);
  auto snap_b = f.snapshot_after_advert(b, kB, 21);
  EXPECT_EQ(snap_b["name"], kLongName);
  EXPECT_EQ(snap_b["initReady"], true);

  // The user can now give it a valid name; the 12-character rule still holds for renames.
  EXPECT_EQ(ble::ble_set_device_name(f.ctx(), kB, kLongName), std::unexpected(std::string("设备名称最多 12 个字符")));
  EXPECT_TRUE(ble::ble_set_device_name(f.ctx(), kB, "Wheel 8"));
  EXPECT_EQ(b.commands().back(), "@setnameWheel 8/");
  EXPECT_EQ(db::load_device_profile_name(f.states.db.get(), kB), "Wheel 8");
  EXPECT_TRUE(ble::ble_sync_device_time(f.ctx(), kA));
}

}  // namespace
}  // namespace tallymere::testing
