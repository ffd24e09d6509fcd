// Collection started from the dispatcher with the real BlueZ backend, against the mock BlueZ on a
// private system bus: the commands, the scan-log lines and the device events end to end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "ble/scan.hpp"
#include "db/profiles.hpp"
#include "lib/dispatched_link.hpp"
#include "platform/bluez/adapter_check.hpp"
#include "platform/bluez/bluez.hpp"
#include "support/mock_bluez.hpp"

namespace tallymere::testing {
namespace {

using json = nlohmann::json;
using Events = TestApp::Events;

constexpr const char* kDecoded = "Velmori CID 0x07D7 | 类型=0x01 固件=0x0A ";

c::BluezOptions fast_bluez() {
  c::BluezOptions o;
  o.call_timeout = 3s;
  o.connect_timeout = 1500ms;
  o.services_resolved_timeout = 800ms;
  o.disconnect_wait = 1s;
  return o;
}

// The device link over BlueZ with the waits the application runs with. The scan side alone: the
// counters' initialisation would add its own snapshots (device_bluez_test.cpp covers it).
struct BluezLink : DispatchedLink {
  BluezLink() : DispatchedLink(/*real_waits=*/true) {
    setup->central = c::bluez_manager_factory(fast_bluez());
    setup->check_adapter = c::bluez_adapter_check({.call_timeout = 3s, .rfkill_dir = rfkill.path()});
    setup->init_worker = idle_init_worker;
  }
  // The radio switches the adapter check reads: none unless a test lays them out.
  TempDir rfkill{"tallymere-rfkill"};
};

// A snapshot of `id` with today's laps `laps` has arrived.
auto snapshot_of(std::string id, int laps) {
  return [id = std::move(id), laps](const Events& evs) {
    for (auto& [e, p] : evs)
      if (e == "velmori-device" && p["id"] == id && p["todayCount"] == laps) return true;
    return false;
  };
}

TEST(ScanOverBluez, CollectionFromTheDispatcher) {
  MockBluez mock;
  mock.add_adapter();
  BluezLink link;
  ASSERT_TRUE(db::persist_device_display_name(*link.states.db, "aa:bb:cc:dd:ee:02", "Wheel B"));

  EXPECT_EQ(link.call("ble_check_adapter"), CommandResult(OJson(nullptr)));
  EXPECT_EQ(link.call("ble_start_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(link.app.wait_lines("scan_start", 1));
  EXPECT_TRUE(mock.adapter_state()["discovering"]);
  EXPECT_EQ(link.app.lines("adapter_info").front()["detail"].get<std::string>().rfind("hci0 00:11:22:33:44:55", 0), 0u);

  // Two counters advertise; B is shown under its stored name.
  ASSERT_TRUE(mock.advertise({{"address", "AA:BB:CC:DD:EE:01"},
                              {"name", "VelmoriCounter-A"},
                              {"rssi", -60},
                              {"mfg", {{"2007", hex_of(counter_block(120))}}}}));
  ASSERT_TRUE(mock.advertise({{"address", "AA:BB:CC:DD:EE:02"},
                              {"name", "Other"},
                              {"rssi", -70},
                              {"mfg", {{"2007", hex_of(counter_block(300, 20250115, 2, 0x11))}}}}));
  ASSERT_TRUE(link.app.wait_until(snapshot_of("aa:bb:cc:dd:ee:01", 120)));
  ASSERT_TRUE(link.app.wait_until(snapshot_of("aa:bb:cc:dd:ee:02", 300)));
  ASSERT_TRUE(mock.advertise(
      {{"address", "AA:BB:CC:DD:EE:01"}, {"rssi", -58}, {"mfg", {{"2007", hex_of(counter_block(125))}}}}));
  ASSERT_TRUE(link.app.wait_until(snapshot_of("aa:bb:cc:dd:ee:01", 125)));

  std::map<std::string, std::vector<OJson>> by_id;
  for (auto& s : link.app.payloads("velmori-device")) by_id[s["id"]].push_back(s);
  const auto& as = by_id["aa:bb:cc:dd:ee:01"];
  ASSERT_EQ(by_id["aa:bb:cc:dd:ee:02"].size(), 1u);
  ASSERT_GE(as.size(), 2u);
  const auto& a0 = as.front();
  const auto& a1 = as.back();
  const auto& b0 = by_id["aa:bb:cc:dd:ee:02"][0];
  EXPECT_EQ(a0["name"], "VelmoriCounter-A");
  EXPECT_EQ(a0["todayCount"], 120);
  EXPECT_EQ(a0["incremental"], 0);
  EXPECT_EQ(a0["broadcastDateYyyymmdd"], 20250114);
  EXPECT_EQ(a0["rssi"], -60);
  // The new signal strength is also an update of the device, which resends the last snapshot.
  for (std::size_t i = 1; i + 1 < as.size(); ++i) {
    EXPECT_EQ(as[i]["todayCount"], 120);
    EXPECT_EQ(as[i]["incremental"], 0);
  }
  EXPECT_EQ(a1["todayCount"], 125);
  EXPECT_EQ(a1["incremental"], 5);
  EXPECT_EQ(a1["rssi"], -58);
  EXPECT_EQ(b0["name"], "Wheel B");
  EXPECT_EQ(b0["todayCount"], 300);
  EXPECT_EQ(b0["broadcastDateYyyymmdd"], 20250115);
  EXPECT_EQ(b0["rssi"], -70);

  std::vector<std::string> details;
  for (auto& l : link.app.lines("mfg_data"))
    details.push_back(l["id"].get<std::string>() + " " + l["detail"].get<std::string>());
  EXPECT_EQ(details,
            (std::vector<std::string>{
                "aa:bb:cc:dd:ee:01 " + std::string(kDecoded) + "日期=20250114 当天圈数=120 广播增量=—",
                "aa:bb:cc:dd:ee:02 Velmori CID 0x07D7 | 类型=0x02 固件=0x11 日期=20250115 当天圈数=300 广播增量=—",
                "aa:bb:cc:dd:ee:01 " + std::string(kDecoded) + "日期=20250114 当天圈数=125 广播增量=5",
            }));
  auto discovered = link.app.lines("discovered");
  ASSERT_EQ(discovered.size(), 2u);
  EXPECT_EQ(discovered[0]["localName"], "VelmoriCounter-A");

  // The check runs on a bus connection of its own: the scan goes on.
  EXPECT_EQ(link.call("ble_check_adapter"), CommandResult(OJson(nullptr)));
  EXPECT_TRUE(mock.adapter_state()["discovering"]);
  ASSERT_TRUE(mock.advertise({{"address", "AA:BB:CC:DD:EE:01"}, {"mfg", {{"2007", hex_of(counter_block(130))}}}}));
  ASSERT_TRUE(link.app.wait_until(snapshot_of("aa:bb:cc:dd:ee:01", 130)));
  EXPECT_EQ(link.app.payloads("velmori-device").back()["incremental"], 5);

  // Stop ends the loop within one wait and the radio stops listening.
  const auto stopped = rt::Clock::now();
  EXPECT_EQ(link.call("ble_stop_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(link.app.wait_lines("scan_stop", 1, 3s));
  EXPECT_LT(rt::Clock::now() - stopped, 550ms + 500ms);
  ASSERT_TRUE(link.wait_idle());
  EXPECT_FALSE(mock.adapter_state()["discovering"]);
  EXPECT_FALSE(mock.advertise({{"address", "AA:BB:CC:DD:EE:01"}, {"mfg", {{"2007", hex_of(counter_block(140))}}}}));
  EXPECT_EQ(link.log_lines(), (std::vector<std::string>{"BLE scan started", "BLE scan stop requested"}));
  EXPECT_TRUE(link.app.lines("scan_error").empty());
}

TEST(ScanOverBluez, AdapterProblemsReachThePageAsTheirTexts) {
  struct Case {
    const char* what;
    bool bluez;
    std::optional<bool> adapter_powered;
    const char* check_error;
    const char* scan_error;
  } cases[] = {
      {"bluetoothd absent", false, std::nullopt, "蓝牙服务（bluetoothd）未运行。",
       "枚举适配器失败：Bluetooth service unavailable: org.bluez is not running on the system bus"},
      {"no adapter", true, std::nullopt,
       "未检测到蓝牙适配器。请确认电脑内置或外接了蓝牙硬件，并已在系统设置中开启蓝牙。", "未发现可用的蓝牙适配器。"},
      {"adapter off", true, false, "蓝牙已检测到但无法启动扫描，请在系统设置中确认蓝牙已开启。",
       "Bluetooth adapter hci0 is powered off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MockBluez mock(MockBluez::Options{.start_bluez = c.bluez});
    if (c.adapter_powered) mock.add_adapter("hci0", *c.adapter_powered);
    BluezLink link;
    auto check = link.call("ble_check_adapter");
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().starts_with(c.check_error)) << check.error();
    EXPECT_EQ(link.call("ble_start_scan"), CommandResult(OJson(nullptr)));
    ASSERT_TRUE(link.app.wait_lines("scan_error", 1));
    EXPECT_EQ(link.app.lines("scan_error").front()["detail"], c.scan_error);
    ASSERT_TRUE(link.wait_idle());
    EXPECT_FALSE(link.states.running->running());
  }
}

// A Unix socket that is bound but never listens: a system bus address nobody answers.
class DeadSocket {
 public:
  DeadSocket() : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_.path() / "system_bus_socket").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("dead socket: ") + std::strerror(errno));
    address_ = "unix:path=" + path;
  }
  ~DeadSocket() { close(fd_); }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"tallymere-nobus"};
  int fd_;
  std::string address_;
};

// Each reason why Bluetooth cannot scan has its own text, with the D-Bus error that told it on a
// line of its own; the application log gets the cause and the same error.
TEST(ScanOverBluez, TheAdapterCheckTellsTheCausesApart) {
  struct Case {
    const char* what;
    bool bus = true;
    MockBluez::Options mock;
    std::optional<bool> adapter_powered;
    const char* rfkill = nullptr;   // the adapter's switch: "soft" or "hard"
    const char* refusal = nullptr;  // BlueZ's error for StartDiscovery
    std::string_view text;
    const char* dbus_name;  // "": no D-Bus error
    const char* log_cause;
  } cases[] = {
      {.what = "no system bus",
       .bus = false,
       .text = ble::kCheckNoSystemBus,
       .dbus_name = "System.Error.ECONNREFUSED",
       .log_cause = "no system D-Bus"},
      {.what = "bluetoothd not running",
       .mock = {.start_bluez = false},
       .text = ble::kCheckServiceNotRunning,
       .dbus_name = "org.freedesktop.DBus.Error.NameHasNoOwner",
       .log_cause = "bluetoothd not running"},
      {.what = "a policy that denies BlueZ",
       .mock = {.policy = R"(<deny send_destination="org.bluez"/>)"},
       .adapter_powered = true,
       .text = ble::kCheckAccessDenied,
       .dbus_name = "org.freedesktop.DBus.Error.AccessDenied",
       .log_cause = "access denied by the D-Bus policy"},
      {.what = "no adapter", .text = ble::kCheckNoAdapter, .dbus_name = "", .log_cause = "no adapter"},
      {.what = "powered off",
       .adapter_powered = false,
       .text = ble::kCheckScanFailed,
       .dbus_name = "org.bluez.Error.NotReady",
       .log_cause = "adapter powered off"},
      {.what = "soft-blocked",
       .adapter_powered = false,
       .rfkill = "soft",
       .text = ble::kCheckSoftBlocked,
       .dbus_name = "org.bluez.Error.NotReady",
       .log_cause = "rfkill soft block"},
      {.what = "hard-blocked",
       .adapter_powered = false,
       .rfkill = "hard",
       .text = ble::kCheckHardBlocked,
       .dbus_name = "org.bluez.Error.NotReady",
       .log_cause = "rfkill hard block"},
      {.what = "not permitted",
       .adapter_powered = true,
       .refusal = "org.bluez.Error.NotPermitted",
       .text = ble::kCheckNotPermitted,
       .dbus_name = "org.bluez.Error.NotPermitted",
       .log_cause = "scan not permitted"},
  };
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<DeadSocket> dead;
    std::optional<MockBluez> mock;
    if (c.bus) {
      mock.emplace(c.mock);
      if (c.adapter_powered) mock->add_adapter("hci0", *c.adapter_powered);
      if (c.refusal)
        mock->control(
            {{"op", "adapter_error"}, {"method", "StartDiscovery"}, {"name", c.refusal}, {"message", "Not Permitted"}});
    } else {
      dead.emplace();
      setenv("DBUS_SYSTEM_BUS_ADDRESS", dead->address().c_str(), 1);
    }
    BluezLink link;
    if (c.rfkill) {
      const auto entry = link.rfkill.path() / "rfkill0";
      std::filesystem::create_directories(entry);
      std::ofstream(entry / "type") << "bluetooth\n";
      std::ofstream(entry / "name") << "hci0\n";
      std::ofstream(entry / "soft") << (std::string_view(c.rfkill) == "soft" ? "1\n" : "0\n");
      std::ofstream(entry / "hard") << (std::string_view(c.rfkill) == "hard" ? "1\n" : "0\n");
    }

    auto check = link.call("ble_check_adapter");
    ASSERT_FALSE(check);
    const std::string& text = check.error();
    const std::string detail = std::string("\n详情：") + c.dbus_name;
    if (*c.dbus_name) {
      EXPECT_TRUE(text.starts_with(std::string(c.text) + detail)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(text.find("ble_start_scan"), std::string::npos) << "the page shows it as the check's own text";
    const auto log = link.log_lines();
    ASSERT_EQ(log.size(), 1u);
    const std::string logged = std::string("BLE adapter check failed (") + c.log_cause + ")";
    EXPECT_TRUE(*c.dbus_name ? log[0].starts_with(logged + ": " + c.dbus_name) : log[0] == logged) << log[0];
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
}

constexpr const char* kLost = "蓝牙服务或适配器已断开，恢复后将自动继续扫描。";
constexpr const char* kBack = "蓝牙适配器已恢复，已重新开始扫描。";

// A collection that runs over the mock BlueZ, its loop reading events (a first advertisement of
// the counter, 100 laps, has come through).
struct Collecting {
  MockBluez& mock;
  BluezLink link;
  static constexpr const char* kCounter = "aa:bb:cc:dd:ee:01";

  explicit Collecting(MockBluez& m) : mock(m) {
    EXPECT_EQ(link.call("ble_start_scan"), CommandResult(OJson(nullptr)));
    EXPECT_TRUE(flows(100, 10s));
  }
  // One advertisement of the counter; whether the adapter heard it.
  bool advertise(int laps) {
    return mock.advertise({{"address", "AA:BB:CC:DD:EE:01"},
                           {"name", "VelmoriCounter-A"},
                           {"rssi", -60},
                           {"mfg", {{"2007", hex_of(counter_block(static_cast<std::uint16_t>(laps)))}}}});
  }
  // Advertises until a snapshot of `laps` has come through, for at most `limit`.
  bool flows(int laps, std::chrono::milliseconds limit) {
    return eventually([&] { return advertise(laps) && link.app.wait_until(snapshot_of(kCounter, laps), 300ms); }, limit,
                      50ms);
  }
  OJson snapshot(int laps) {
    for (auto& p : link.app.payloads("velmori-device"))
      if (p["id"] == kCounter && p["todayCount"] == laps) return p;
    return nullptr;
  }
};

// The service restarted, or the adapter powered off and on, while collecting: the scan goes on
// with discovery started afresh, and the laps of the outage arrive with the next advertisement.
TEST(ScanOverBluez, ACollectionOutlivesTheServiceAndTheAdapter) {
  struct Case {
    const char* what;
    std::function<void(MockBluez&)> lose, bring_back;
    std::vector<std::string> lines;  // from the loss on, those of no device: trace=detail, sorted
  } cases[] = {
      {"bluetoothd restarted",
       [](MockBluez& m) { m.stop_bluez(); },
       [](MockBluez& m) {
         m.start_bluez();
         m.add_adapter();
       },
       {std::string("scan_error=") + kLost, std::string("scan_info=") + kBack}},
      {"adapter powered off and on",
       [](MockBluez& m) { m.set_powered(false); },
       [](MockBluez& m) { m.set_powered(true); },
       {"adapter_state=PoweredOff", "adapter_state=PoweredOn", std::string("scan_error=") + kLost,
        std::string("scan_info=") + kBack}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MockBluez mock;
    mock.add_adapter();
    Collecting run(mock);
    ASSERT_TRUE(run.flows(120, 10s));
    run.link.app.clear();

    c.lose(mock);
    ASSERT_TRUE(run.link.app.wait_lines("scan_error", 1, 10s));
    c.bring_back(mock);
    ASSERT_TRUE(run.flows(135, 10s)) << "no events within 10 s of the return";

    std::vector<std::string> got;
    // Device lines left out: the counter's prewarm connects it whenever its turn comes.
    for (auto& l : run.link.app.lines())
      if (l["id"] == "—") got.push_back(l["trace"].get<std::string>() + "=" + l["detail"].get<std::string>());
    // The power-on line and the return line may come in either order: the adapter may scan again
    // before its power-on event is read.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(run.snapshot(135)["incremental"], 15);
    const auto st = mock.adapter_state();
    EXPECT_TRUE(st["discovering"]);
    ASSERT_EQ(st["filters"].size(), 1u);
    EXPECT_EQ(st["filters"].begin().value(), (json{{"Transport", "le"}, {"DuplicateData", true}}))
        << "the first filter";
    EXPECT_TRUE(run.link.states.running->running());

    EXPECT_EQ(run.link.call("ble_stop_scan"), CommandResult(OJson(nullptr)));
    ASSERT_TRUE(run.link.app.wait_lines("scan_stop", 1, 5s));
    ASSERT_TRUE(run.link.wait_idle());
    EXPECT_FALSE(mock.adapter_state()["discovering"]);
  }
}

TEST(ScanOverBluez, AStopWhileBluezIsGoneEndsTheScan) {
  MockBluez mock;
  mock.add_adapter();
  Collecting run(mock);
  mock.stop_bluez();
  ASSERT_TRUE(run.link.app.wait_lines("scan_error", 1, 10s));
  EXPECT_EQ(run.link.app.lines("scan_error").front()["detail"], kLost);

  EXPECT_EQ(run.link.call("ble_stop_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(run.link.app.wait_lines("scan_stop", 1, 5s));
  ASSERT_TRUE(run.link.wait_idle());
  EXPECT_FALSE(run.link.states.running->running());
  EXPECT_EQ(run.link.app.lines("scan_error").size(), 1u);

  // Back again, the next start scans.
  mock.start_bluez();
  mock.add_adapter();
  EXPECT_EQ(run.link.call("ble_start_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(run.link.app.wait_lines("scan_start", 2, 10s));
  EXPECT_TRUE(run.flows(7, 10s));
}

// The system bus itself gone: the scan reports it and ends rather than wait for a bus that this
// connection can never see again; the next start connects afresh.
TEST(ScanOverBluez, ALostSystemBusEndsTheScan) {
  MockBluez mock;
  mock.add_adapter();
  Collecting run(mock);
  mock.stop_bus();
  ASSERT_TRUE(run.link.wait_idle(15s));
  EXPECT_FALSE(run.link.states.running->running());
  auto errors = run.link.app.lines("scan_error");
  ASSERT_EQ(errors.size(), 2u) << OJson(run.link.app.lines()).dump();
  EXPECT_EQ(errors[0]["detail"], kLost);
  EXPECT_EQ(errors[1]["detail"].get<std::string>().rfind("D-Bus system bus connection lost (disconnected): ", 0), 0u)
      << errors[1]["detail"];
  EXPECT_TRUE(run.link.app.lines("scan_stop").empty());

  // A new start is accepted and tries a connection of its own (there is no bus to find here).
  EXPECT_EQ(run.link.call("ble_start_scan"), CommandResult(OJson(nullptr)));
  ASSERT_TRUE(run.link.app.wait_lines("scan_error", 3, 10s));
  EXPECT_EQ(run.link.app.lines("scan_error").back()["detail"].get<std::string>().rfind("枚举适配器失败：", 0), 0u);
  EXPECT_TRUE(run.link.wait_idle());
}

}  // namespace
}  // namespace tallymere::testing
