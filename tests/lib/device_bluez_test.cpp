// Counters initialised, renamed, their clocks set and their LEDs flashed through the dispatcher,
// over the BlueZ backend against the mock BlueZ on a private system bus.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "db/profiles.hpp"
#include "lib/dispatched_link.hpp"
#include "platform/bluez/bluez.hpp"
#include "support/eventually.hpp"
#include "support/mock_bluez.hpp"

namespace tallymere::testing {
namespace {

using json = nlohmann::json;
using Events = TestApp::Events;

constexpr const char* kAddrA = "AA:BB:CC:DD:EE:0A";
constexpr const char* kA = "aa:bb:cc:dd:ee:0a";
constexpr const char* kAddrB = "AA:BB:CC:DD:EE:0B";
constexpr const char* kB = "aa:bb:cc:dd:ee:0b";
const std::string kTwelve = "一二三四五六七八九十甲乙";

struct DeviceLink : DispatchedLink {
  DeviceLink() {
    c::BluezOptions o;
    // The mock answers every step these tests wait for: the limits only bound a loaded machine.
    o.call_timeout = scaled_wait(3s);
    o.connect_timeout = scaled_wait(2s);
    o.services_resolved_timeout = scaled_wait(2s);
    o.disconnect_wait = scaled_wait(1s);
    setup->central = c::bluez_manager_factory(o);
    setup->timing.init_pause = 20ms;
  }

  // The device's initialisation has ended with its last event, the snapshot of a named device.
  bool wait_initialised(const std::string& id) {
    return app.wait_until(
        [&](const Events& evs) {
          for (auto& [name, p] : evs)
            if (name == "velmori-device" && p["id"] == id && p["initReady"] == true) return true;
          return false;
        },
        15s);
  }
};

// The counter commands the mock received, in order, optionally of one device.
std::vector<std::string> commands(MockBluez& mock, const std::string& address = "") {
  std::vector<std::string> out;
  for (const auto& e : mock.journal("Command"))
    if (address.empty() || e["path"].get<std::string>().ends_with(std::regex_replace(address, std::regex(":"), "_")))
      out.push_back(e["args"]["text"]);
  return out;
}

std::string hex_text(const std::string& s) { return hex_of(c::Bytes(s.begin(), s.end())); }

TEST(DeviceLinkOverBluez, InitialiseRenameSyncAndFlash) {
  MockBluez mock;
  mock.add_adapter();
  DeviceLink link;
  ASSERT_EQ(link.call("ble_start_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(link.app.wait_lines("scan_start", 1));

  // A counter is heard: its clock is set and its name read, and it becomes ready.
  ASSERT_TRUE(mock.advertise({{"address", kAddrA},
                              {"name", "VelmoriCounter-A"},
                              {"rssi", -60},
                              {"counter_name", "Wheel 1"},
                              {"mfg", {{"2007", hex_of(counter_block(120))}}}}));
  ASSERT_TRUE(link.wait_initialised(kA));
  auto sent = commands(mock, kAddrA);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::regex_match(sent[0], std::regex(R"(@date\d{14}/)"))) << sent[0];
  EXPECT_EQ(sent[1], "@getname/");
  EXPECT_EQ(link.app.payloads("device-init-ready").at(0).dump(),
            R"({"deviceId":"aa:bb:cc:dd:ee:0a","name":"Wheel 1"})");
  EXPECT_EQ(link.app.payloads("device-name-updated").at(0)["name"], "Wheel 1");
  EXPECT_EQ(link.app.payloads("velmori-device").back()["name"], "Wheel 1");
  EXPECT_EQ(db::load_device_profile_name(link.states.db.get(), kA), "Wheel 1");
  EXPECT_EQ(link.call("ble_is_device_connected", {{"deviceId", kA}}), CommandResult(OJson(true)));

  // A second counter whose long name comes in two notifications, split inside a character.
  const std::string reply = "[n]" + kTwelve + "[/n]";
  ASSERT_TRUE(mock.advertise(
      {{"address", kAddrB},
       {"name", "VelmoriCounter-B"},
       {"mfg", {{"2007", hex_of(counter_block(5))}}},
       {"script",
        {{"replies", json::array({json::array(
                         {"@getname/", json::array({{{"hex", hex_text(reply.substr(0, 20))}},
                                                    {{"hex", hex_text(reply.substr(20))}, {"delay_ms", 20}}})})})}}}}));
  ASSERT_TRUE(link.wait_initialised(kB));
  EXPECT_EQ(link.app.payloads("device-init-ready").at(1)["name"], kTwelve);
  EXPECT_EQ(link.states.adapter->lock()->gatt_held_device_id, kB);

  // Renamed: the counter, the registry, the store and the page.
  link.app.clear();
  EXPECT_EQ(link.call("ble_set_device_name", {{"deviceId", std::string(" ") + kA + " "}, {"name", " Wheel 2 "}}),
            CommandResult(OJson(nullptr)));
  EXPECT_EQ(mock.device_state(kAddrA)["name"], "Wheel 2");
  EXPECT_EQ(db::load_device_profile_name(link.states.db.get(), kA), "Wheel 2");
  EXPECT_EQ(link.states.registry->get(kA)->profile_name, "Wheel 2");
  EXPECT_EQ(link.app.payloads("device-name-updated").at(0)["name"], "Wheel 2");
  // The scan loop may also resend the device when BlueZ reports its new name: look for ours.
  EXPECT_TRUE(link.app.wait_until([](const Events& evs) {
    for (auto& [name, p] : evs)
      if (name == "velmori-device" && p["name"] == "Wheel 2") return true;
    return false;
  }));
  EXPECT_TRUE(mock.device_state(kAddrB)["connected"]) << "a rename releases no held link";

  // Its clock set: the link held for B is released first.
  EXPECT_EQ(link.call("ble_sync_device_time", {{"deviceId", kA}}), CommandResult(OJson("校准时间成功（保持连接）")));
  EXPECT_TRUE(std::regex_match(commands(mock, kAddrA).back(), std::regex(R"(@date\d{14}/)")));
  EXPECT_FALSE(mock.device_state(kAddrB)["connected"]);
  EXPECT_EQ(link.states.adapter->lock()->gatt_held_device_id, kA);

  // Its LED flashed, also after the scan has stopped.
  EXPECT_EQ(link.call("ble_stop_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(link.wait_idle());
  link.app.clear();
  EXPECT_EQ(link.call("ble_flash_device_led", {{"deviceId", kA}}), CommandResult(OJson("闪灯完成：flashledOK")));
  EXPECT_EQ(commands(mock, kAddrA).back(), "@flashled/");
  EXPECT_EQ(link.app.payloads("flash-led-started").at(0).dump(), R"({"deviceId":"aa:bb:cc:dd:ee:0a"})");

  // A counter that does not answer the flash: the empty text, as a success.
  link.setup->timing.flash_led_reply = 300ms;
  mock.script(kAddrA, {{"replies", json::array({json::array({"@flashled/", json::array()})})}});
  EXPECT_EQ(link.call("ble_flash_device_led", {{"deviceId", kA}}), CommandResult(OJson("")));
  EXPECT_EQ(link.app.payloads("flash-led-started").size(), 2u);

  auto metrics = link.call("ble_get_connection_metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ((*metrics)["gattSampleCount"], 2) << "one per initialisation, none for the commands";
  EXPECT_EQ((*metrics)["initSampleCount"], 2);
}

TEST(DeviceLinkOverBluez, FailuresReachThePageAsTheirTexts) {
  MockBluez mock;
  mock.add_adapter();
  DeviceLink link;
  EXPECT_EQ(link.call("ble_flash_device_led", {{"deviceId", kA}}),
            CommandResult(std::unexpected(std::string("设备尚未就绪，请确认设备仍在列表中且「开始采集」已开启。"))));
  EXPECT_EQ(link.call("ble_is_device_connected", {{"deviceId", kA}}),
            CommandResult(std::unexpected(
                std::string("尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再操作。"))));
  ASSERT_EQ(link.call("ble_start_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(link.app.wait_lines("scan_start", 1));
  ASSERT_TRUE(mock.advertise({{"address", kAddrA},
                              {"name", "VelmoriCounter-A"},
                              {"counter_name", "W"},
                              {"mfg", {{"2007", hex_of(counter_block(1))}}}}));
  ASSERT_TRUE(link.wait_initialised(kA));

  // The counter refuses the connection once it has gone: the chain's text, unchanged.
  mock.drop_link(kAddrA);
  mock.script(kAddrA, {{"connect", json::array({"error", "org.bluez.Error.Failed", "le-connection-abort-by-local"})}});
  auto r = link.call("ble_sync_device_time", {{"deviceId", kA}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "连接设备失败（请靠近设备并保持广播）：connect to aa:bb:cc:dd:ee:0a failed: "
            "org.bluez.Error.Failed: le-connection-abort-by-local");
  EXPECT_EQ(link.call("ble_is_device_connected", {{"deviceId", kA}}), CommandResult(OJson(false)));
}

}  // namespace
}  // namespace tallymere::testing
