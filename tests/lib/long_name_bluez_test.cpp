// A counter that calls itself "VelmoriCounter-1" (16 characters, more than a name may have) over
// the BlueZ backend against the mock BlueZ: it becomes ready, keeps its advertised name, and the
// user can rename it.
#include <gtest/gtest.h>

#include <future>

#include "db/profiles.hpp"
#include "lib/dispatched_link.hpp"
#include "platform/bluez/bluez.hpp"
#include "support/eventually.hpp"
#include "support/mock_bluez.hpp"

namespace tallymere::testing {
namespace {

using Events = TestApp::Events;

constexpr const char* kAddr = "AA:BB:CC:DD:EE:1C";
constexpr const char* kId = "aa:bb:cc:dd:ee:1c";
constexpr const char* kLongName = "VelmoriCounter-1";

TEST(LongCounterNameOverBluez, BecomesReadyKeepsItsNameAndCanBeRenamed) {
  MockBluez mock;
  mock.add_adapter();
  DispatchedLink link;
  c::BluezOptions o;
  // Every step here answers: the limits only bound a loaded machine, so they are stretched too.
  o.call_timeout = scaled_wait(3s);
  o.connect_timeout = scaled_wait(2s);
  o.services_resolved_timeout = scaled_wait(2s);
  o.disconnect_wait = scaled_wait(1s);
  link.setup->central = c::bluez_manager_factory(o);
  link.setup->timing.init_pause = 20ms;
  auto call = [&](const std::string& name, Json args = Json::object()) { return link.call(name, std::move(args)); };

  ASSERT_EQ(call("ble_start_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(link.app.wait_lines("scan_start", 1));
  ASSERT_TRUE(mock.advertise({{"address", kAddr},
                              {"name", kLongName},
                              {"rssi", -58},
                              {"counter_name", kLongName},
                              {"mfg", {{"2007", hex_of(counter_block(40))}}}}));
  ASSERT_TRUE(link.app.wait_until(
      [](const Events& evs) {
        for (auto& [name, p] : evs)
          if (name == "device-init-ready" && p["deviceId"] == kId) return true;
        return false;
      },
      15s));
  EXPECT_EQ(link.app.payloads("device-init-ready").at(0)["name"], "");
  EXPECT_TRUE(link.app.payloads("device-name-updated").empty());
  EXPECT_EQ(db::load_device_profile_name(link.states.db.get(), kId), std::nullopt);
  // The next advertisement shows it ready, under the name it advertises.
  ASSERT_TRUE(
      mock.advertise({{"address", kAddr}, {"name", kLongName}, {"mfg", {{"2007", hex_of(counter_block(41))}}}}));
  ASSERT_TRUE(link.app.wait_until([](const Events& evs) {
    for (auto& [name, p] : evs)
      if (name == "velmori-device" && p["id"] == kId && p["initReady"] == true && p["name"] == kLongName) return true;
    return false;
  }));

  EXPECT_EQ(call("ble_set_device_name", {{"deviceId", kId}, {"name", "Wheel 9"}}), CommandResult(OJson(nullptr)));
  EXPECT_EQ(mock.device_state(kAddr)["name"], "Wheel 9");
  EXPECT_EQ(db::load_device_profile_name(link.states.db.get(), kId), "Wheel 9");
  EXPECT_EQ(link.app.payloads("device-name-updated").at(0)["name"], "Wheel 9");
  EXPECT_EQ(call("ble_flash_device_led", {{"deviceId", kId}}), CommandResult(OJson("闪灯完成：flashledOK")));
}

}  // namespace
}  // namespace tallymere::testing
