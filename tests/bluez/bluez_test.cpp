// The BlueZ backend against the mock BlueZ: a private system-type bus per test, python3-dbusmock
// with our template answering as bluetoothd and a counter would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/bluez/bluez.hpp"
#include "support/eventually.hpp"
#include "support/mock_bluez.hpp"

namespace tallymere::central {
namespace {

using namespace std::chrono_literals;
using testing::MockBluez;
using json = nlohmann::json;

// One device in two spellings: the mock is addressed in upper case, while the client's ids come
// out in lower case. Tests hand kAddr to the mock and compare ids from the client with kId, so a
// change to one needs the same change to the other.
constexpr const char* kAddr = "AA:BB:CC:DD:EE:01";
constexpr const char* kId = "aa:bb:cc:dd:ee:01";
// 32 hex digits, so 16 bytes, which is where the ":16" in the expected event texts comes from.
// kBlock2 has the same length, so those texts cannot tell the two blocks apart; tests that care
// which one arrived compare the bytes as well.
constexpr const char* kBlock = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kBlock2 = "f0e0d0c0b0a090807060504030201000";

// Takes two digits at a time, so "0102" gives the bytes 1 and 2. The bound i + 1 < size drops a
// lone last digit, an empty string gives no bytes, and a pair such as "zz" makes std::stoul throw.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies by range and not through a C string, so zero bytes survive; the reply "ledOK" with two
// trailing zeros must still compare as 7 bytes.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Flattens an event to one short line so that a whole sequence can be compared as a list of
// strings. Each alternative of CentralEvent needs its own branch here, because the lambda has no
// return after the last one.
std::string describe(const CentralEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::DeviceDiscovered>) return "discovered " + e.id.text;
        if constexpr (std::is_same_v<T, event::DeviceUpdated>) return "updated " + e.id.text;
        if constexpr (std::is_same_v<T, event::DeviceConnected>) return "connected " + e.id.text;
        if constexpr (std::is_same_v<T, event::DeviceDisconnected>) return "disconnected " + e.id.text;
        if constexpr (std::is_same_v<T, event::ManufacturerDataAdvertisement>) {
          std::string s = "mfg " + e.id.text;
          // Company ids are printed in decimal with the payload length: id 0x07D7 with a 16-byte
          // block reads "2007:16". The content is left out, so tests check it separately on the
          // event itself.
          for (const auto& [cid, bytes] : e.data) s += " " + std::to_string(cid) + ":" + std::to_string(bytes.size());
          return s;
        }
        if constexpr (std::is_same_v<T, event::ServiceDataAdvertisement>) return "service_data " + e.id.text;
        if constexpr (std::is_same_v<T, event::ServicesAdvertisement>) return "services " + e.id.text;
        if constexpr (std::is_same_v<T, event::StateUpdate>)
          return std::string("state ") + std::string(adapter_state_name(e.state));
      },
      ev);
}

// Every event that arrives within `quiet` of the previous one (or of the call).
std::vector<CentralEvent> drain(EventStream& s, std::chrono::milliseconds quiet = 300ms) {
  std::vector<CentralEvent> out;
  while (true) {
    // The quiet time starts again after each event, so three events 200 ms apart are all collected
    // with the default of 300 ms. A stream that has ended also yields no item and returns what was
    // gathered so far. Even an empty result costs the full quiet time while the stream is open.
    auto r = s.receive_for(quiet);
    if (!r.has_item()) return out;
    out.push_back(std::move(*r.item));
  }
}

// The first event of kind T that satisfies `pred`, skipping others, within `limit`.
template <class T, class Pred>
std::optional<T> wait_for(EventStream& s, Pred pred, std::chrono::milliseconds limit = 3s) {
  // The deadline is fixed once, before the loop, so skipped events do not prolong the wait, unlike
  // in drain.
  const auto end = rt::Clock::now() + limit;
  while (true) {
    auto r = s.receive_until(end);
    if (!r.has_item()) return std::nullopt;
    // Events of another type, or ones the predicate refuses, are taken off the stream and lost.
    // Waits on the same stream must therefore be written in the order in which the events arrive.
    if (auto* e = std::get_if<T>(&*r.item); e && pred(*e)) return *e;
  }
}

template <class T>
std::optional<T> wait_for(EventStream& s, std::chrono::milliseconds limit = 3s) {
  return wait_for<T>(
      s, [](const T&) { return true; }, limit);
}

using testing::eventually;

// Keeps the order of arrival, so comparing the result with a literal list checks order, count and
// kind at once, and a surplus event fails the test too.
std::vector<std::string> descriptions(const std::vector<CentralEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(describe(e));
  return out;
}

// GoogleTest builds a new fixture object for each test, so neither the mock nor the manager
// carries state from one test to the next. A test first fills the mock, then calls adapter() to
// connect a client to it.
class BluezTest : public ::testing::Test {
 protected:
  void SetUp() override { mock = std::make_unique<MockBluez>(); }

  // Short limits keep the failure tests quick, but other numbers depend on them. The 800 ms
  // appears literally in an expected connect error, and the scripted resolve delay of 300 ms must
  // stay below it for that connect to succeed.
  BluezOptions fast() const {
    BluezOptions o;
    o.call_timeout = 3s;
    o.connect_timeout = 1500ms;
    o.services_resolved_timeout = 800ms;
    o.disconnect_wait = 1s;
    return o;
  }

  // Keeps the manager in the fixture, where tests can ask it for its adapters or a lost connection
  // later on. Failures are recorded with EXPECT and turned into a null result, because ASSERT
  // cannot be used in a function that returns a value; callers must check the pointer. A second
  // call replaces the stored manager.
  std::shared_ptr<Adapter> adapter(const BluezOptions& o) {
    auto m = bluez_manager(o);
    EXPECT_TRUE(m) << m.error();
    if (!m) return nullptr;
    manager = *m;
    auto list = manager->adapters();
    EXPECT_TRUE(list && !list->empty());
    return list && !list->empty() ? list->front() : nullptr;
  }
  std::shared_ptr<Adapter> adapter() { return adapter(fast()); }

  // The lookup has two ways to miss: an error result, or a success holding a null pointer for an
  // unknown device. Both become nullptr here along with a recorded failure, so a test that expects
  // a device to be absent calls find_peripheral directly.
  std::shared_ptr<Peripheral> peripheral(Adapter& a, const std::string& id = kId) {
    auto p = a.find_peripheral(peripheral_id_from_address(id));
    EXPECT_TRUE(p && *p) << id << " not listed";
    return p && *p ? *p : nullptr;
  }

  // A connected counter with its notify characteristic subscribed.
  struct Session {
    std::shared_ptr<Peripheral> p;
    Characteristic write;
    Characteristic notify;
    std::shared_ptr<NotificationStream> stream;
  };
  // Connecting comes first because the characteristics are unknown until then. Failed steps are
  // only recorded and the function carries on, so the sign of a usable session is a non-null
  // stream, which callers assert before they touch anything else.
  Session open_session(Adapter& a) {
    Session s;
    s.p = peripheral(a);
    if (!s.p) return s;
    auto c = s.p->connect();
    EXPECT_TRUE(c) << c.error();
    // Matched by UUID and not by position; a UUID that is not found leaves the default-constructed
    // Characteristic in the session.
    for (const auto& ch : s.p->characteristics()) {
      if (ch.uuid == kCounterWriteChar) s.write = ch;
      if (ch.uuid == kCounterNotifyChar) s.notify = ch;
    }
    auto sub = s.p->subscribe(s.notify);
    EXPECT_TRUE(sub) << sub.error();
    auto n = s.p->notifications();
    EXPECT_TRUE(n) << n.error();
    if (n) s.stream = *n;
    return s;
  }

  // Declared before the manager on purpose to be kept so: members are destroyed in reverse order,
  // which lets the client's manager go while the mock is still there.
  std::unique_ptr<MockBluez> mock;
  std::shared_ptr<Manager> manager;
};

// --- what is there, and clear texts when it is not ----------------------------------------------

TEST(BluezEnvironment, MissingBusAndMissingBluezGiveClearTexts) {
  // A plain TEST without the fixture, so no mock is running while the address points to a socket
  // that does not exist. The last argument makes setenv replace a value that is already set.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tallymere-no-bus", 1);
  auto no_bus = bluez_manager();
  ASSERT_FALSE(no_bus);
  EXPECT_NE(no_bus.error().find("D-Bus system bus unavailable"), std::string::npos) << no_bus.error();

  // Here the bus itself answers but nobody provides org.bluez, so the second failure must name the
  // missing service and not the bus.
  MockBluez bus_only(MockBluez::Options{.start_bluez = false});
  auto no_bluez = bluez_manager();
  ASSERT_FALSE(no_bluez);
  EXPECT_EQ(no_bluez.error(), "Bluetooth service unavailable: org.bluez is not running on the system bus");
}

TEST_F(BluezTest, NoAdapterIsAnEmptyListAndAdaptersComeInStableOrder) {
  auto m = bluez_manager(fast());
  ASSERT_TRUE(m) << m.error();
  auto none = (*m)->adapters();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Added in the reverse of the expected order, so a list that merely kept the order of arrival
  // would fail the checks below.
  mock->add_adapter("hci10", true, "00:00:00:00:00:10");
  mock->add_adapter("hci1", true, "00:00:00:00:00:01");
  mock->add_adapter("hci0", false, "00:00:00:00:00:00");
  // Adapters added after the client started come through InterfacesAdded.
  std::vector<std::string> infos;
  // The signals arrive asynchronously, so the list is polled for up to 100 rounds of 20 ms, about
  // 2 s. Each round starts from an empty vector; otherwise adapters seen in an earlier, partial
  // round would be counted twice.
  for (int i = 0; i < 100 && infos.size() < 3; ++i) {
    infos.clear();
    auto list = (*m)->adapters();
    ASSERT_TRUE(list);
    for (auto& a : *list) infos.push_back(a->adapter_info().value_or("?"));
    if (infos.size() < 3) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0], "hci0 00:00:00:00:00:00 \"mock-hci0\" powered off");
  // rfind with position 0 only tests the start of the string, so the rest of the description is
  // left open. The space after the name matters: without it "hci1" would also match "hci10".
  EXPECT_EQ(infos[1].rfind("hci1 00:00:00:00:00:01", 0), 0u) << infos[1];
  EXPECT_EQ(infos[2].rfind("hci10 ", 0), 0u) << infos[2];
}

TEST_F(BluezTest, AdapterOffRefusesScanAndReportsPowerChanges) {
  mock->add_adapter("hci0", false);
  auto a = adapter();
  ASSERT_TRUE(a);
  auto scan = a->start_scan({});
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), "Bluetooth adapter hci0 is powered off");

  // The stream is taken before the power changes, so the update cannot slip by between the change
  // and the wait.
  auto events = a->events();
  ASSERT_TRUE(events);
  mock->set_powered(true);
  auto on = wait_for<event::StateUpdate>(**events);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->state, AdapterState::powered_on);
  EXPECT_TRUE(a->start_scan({})) << "powered on again";
  mock->set_powered(false);
  auto off = wait_for<event::StateUpdate>(**events);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, AdapterState::powered_off);
  // Asked of the mock and not of the client: the scan that was started above must be over on the
  // BlueZ side as well.
  EXPECT_FALSE(mock->adapter_state()["discovering"]);
}

// --- scanning -------------------------------------------------------------------------------------

TEST_F(BluezTest, ScanSetsTheLeFilterWithDuplicatesAndSessionsArePerConnection) {
  mock->add_adapter();
  auto a = adapter();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->start_scan({}));
  auto st = mock->adapter_state();
  EXPECT_TRUE(st["discovering"]);
  ASSERT_EQ(st["filters"].size(), 1u);
  // The mock's filters are an object with one entry per session owner; the size check above makes
  // it certain that begin() is the only one.
  const json filter = st["filters"].begin().value();
  // The whole object is compared, so an additional filter key fails the test just as a missing one
  // does.
  EXPECT_EQ(filter, (json{{"Transport", "le"}, {"DuplicateData", true}}));

  // A check on a manager of its own starts and stops its own session: the running scan goes on.
  {
    // A second manager means a second connection to the bus, which the mock counts as its own
    // discovery session: two while both scan, one after the inner stop.
    auto other = bluez_manager(fast());
    ASSERT_TRUE(other) << other.error();
    auto oa = (*other)->adapters()->front();
    ASSERT_TRUE(oa->start_scan({}));
    EXPECT_EQ(mock->adapter_state()["sessions"], 2);
    ASSERT_TRUE(oa->stop_scan());
  }
  st = mock->adapter_state();
  EXPECT_TRUE(st["discovering"]);
  EXPECT_EQ(st["sessions"], 1);

  // Starting twice on one connection is not an error; stopping ends the session.
  EXPECT_TRUE(a->start_scan({}));
  // One stop is enough although start_scan was called twice on this connection, so starts are not
  // counted.
  ASSERT_TRUE(a->stop_scan());
  EXPECT_FALSE(mock->adapter_state()["discovering"]);
}

TEST_F(BluezTest, AdvertisementsAndTheirUpdatesBecomeEvents) {
  mock->add_adapter();
  auto a = adapter();
  ASSERT_TRUE(a);
  // Subscribed before the scan starts, so that the very first advertisement is seen.
  auto events = a->events();
  ASSERT_TRUE(events);
  ASSERT_TRUE(a->start_scan({}));

  ASSERT_TRUE(
      mock->advertise({{"address", kAddr}, {"name", "VelmoriCounter01"}, {"rssi", -61}, {"mfg", {{"2007", kBlock}}}}));
  auto evs = drain(**events);
  ASSERT_EQ(descriptions(evs),
            (std::vector<std::string>{"discovered aa:bb:cc:dd:ee:01", "mfg aa:bb:cc:dd:ee:01 2007:16"}));
  const auto& mfg = std::get<event::ManufacturerDataAdvertisement>(evs[1]);
  EXPECT_EQ(mfg.data.at(0x07D7), hex(kBlock));

  // The same block again is a fresh advertisement (duplicates are reported), and a new signal
  // strength is an update of the device.
  ASSERT_TRUE(mock->advertise({{"address", kAddr}, {"rssi", -61}, {"mfg", {{"2007", kBlock}}}}));
  ASSERT_TRUE(mock->advertise({{"address", kAddr}, {"rssi", -48}, {"mfg", {{"2007", kBlock2}}}}));
  // The first call repeats both the block and -61, so only the advertisement is reported. The
  // second moves the signal strength to -48, which adds an update, and that update comes before
  // the advertisement it arrived with.
  EXPECT_EQ(descriptions(drain(**events)),
            (std::vector<std::string>{"mfg aa:bb:cc:dd:ee:01 2007:16", "updated aa:bb:cc:dd:ee:01",
                                      "mfg aa:bb:cc:dd:ee:01 2007:16"}));

  // Service data and advertised services of another device.
  ASSERT_TRUE(mock->advertise({{"address", "AA:BB:CC:DD:EE:02"},
                               {"service_data", {{"0000fe9f-0000-1000-8000-00805f9b34fb", "0102"}}},
                               {"uuids", {"0000180f-0000-1000-8000-00805f9b34fb"}}}));
  evs = drain(**events);
  ASSERT_EQ(descriptions(evs),
            (std::vector<std::string>{"discovered aa:bb:cc:dd:ee:02", "service_data aa:bb:cc:dd:ee:02",
                                      "services aa:bb:cc:dd:ee:02"}));
  // The 16-bit form and the full form name the same UUID: "fe9f" must find the entry that the mock
  // sent as 0000fe9f-0000-1000-8000-00805f9b34fb.
  EXPECT_EQ(std::get<event::ServiceDataAdvertisement>(evs[1]).data.at(*Uuid::parse("fe9f")), hex("0102"));
  EXPECT_EQ(std::get<event::ServicesAdvertisement>(evs[2]).services, std::vector<Uuid>{Uuid::from_u16(0x180F)});

  auto p = peripheral(*a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id().text, kId);
  auto props = p->properties();
  ASSERT_TRUE(props && *props);
  // The name was sent only with the first advertisement, so the later ones without a name must not
  // clear it, while signal strength and block show the latest values.
  EXPECT_EQ((*props)->local_name, "VelmoriCounter01");
  EXPECT_EQ((*props)->rssi, -48);
  EXPECT_EQ((*props)->manufacturer_data.at(0x07D7), hex(kBlock2));
}

TEST_F(BluezTest, DataCachedBeforeTheScanIsNeverReportedAsAnAdvertisement) {
  mock->add_adapter();
  // Known to BlueZ before the client starts (its data is old)...
  mock->add_device({{"address", kAddr}, {"name", "VelmoriCounter01"}, {"rssi", -70}, {"mfg", {{"2007", kBlock}}}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = a->events();
  ASSERT_TRUE(events);
  // ...and one that BlueZ adds while nobody scans (a stored or just-disconnected device).
  mock->add_device({{"address", "AA:BB:CC:DD:EE:02"}, {"mfg", {{"2007", kBlock}}}});
  // The first device is absent because it was known before the client started. The second is
  // announced as discovered, but without a "mfg" entry, although it does carry manufacturer data:
  // outside a scan that data is not proof that the device is advertising now.
  EXPECT_EQ(descriptions(drain(**events)), (std::vector<std::string>{"discovered aa:bb:cc:dd:ee:02"}));

  ASSERT_TRUE(a->start_scan({}));
  EXPECT_TRUE(drain(**events).empty()) << "starting the scan replays nothing";

  // The cached data is still served as properties.
  auto p = peripheral(*a);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p->properties())->rssi, -70);

  ASSERT_TRUE(mock->advertise({{"address", kAddr}, {"mfg", {{"2007", kBlock2}}}}));
  auto evs = drain(**events);
  // This advertisement carries no signal strength, so there is nothing to update and the data
  // event stands alone.
  ASSERT_EQ(descriptions(evs), (std::vector<std::string>{"mfg aa:bb:cc:dd:ee:01 2007:16"}));
  EXPECT_EQ(std::get<event::ManufacturerDataAdvertisement>(evs[0]).data.at(0x07D7), hex(kBlock2));
}

// --- GATT -----------------------------------------------------------------------------------------

TEST_F(BluezTest, ConnectDiscoverSubscribeWriteAndReply) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}, {"name", "VelmoriCounter01"}, {"counter_name", "Wheel 1"}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = a->events();
  ASSERT_TRUE(events);
  auto p = peripheral(*a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->is_connected(), false);
  EXPECT_TRUE(p->characteristics().empty()) << "nothing known before the first connection";

  ASSERT_TRUE(p->connect());
  EXPECT_EQ(p->is_connected(), true);
  EXPECT_TRUE(wait_for<event::DeviceConnected>(**events));
  EXPECT_TRUE(p->discover_services()) << "services are resolved already";

  auto services = p->services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].uuid.to_string(), "0000ffe0-0000-1000-8000-00805f9b34fb");
  // The order is part of what is checked: index 0 is the write characteristic and index 1 the
  // notify one, and the steps below rely on these positions.
  const auto chars = p->characteristics();
  ASSERT_EQ(chars.size(), 2u);
  EXPECT_EQ(chars[0].uuid, kCounterWriteChar);
  EXPECT_EQ(chars[0].service_uuid, kCounterService);
  EXPECT_TRUE(chars[0].has(char_prop::write) && chars[0].has(char_prop::write_without_response));
  EXPECT_EQ(chars[1].uuid, kCounterNotifyChar);
  EXPECT_TRUE(chars[1].has(char_prop::notify));

  ASSERT_TRUE(p->subscribe(chars[1]));
  auto stream = p->notifications();
  ASSERT_TRUE(stream);
  const std::string cmd = "@getname/";
  ASSERT_TRUE(p->write(chars[0], std::span(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()),
                       WriteType::with_response));
  auto reply = (*stream)->receive_for(2s);
  ASSERT_TRUE(reply.has_item());
  EXPECT_EQ(text(reply.item->value), "[n]Wheel 1[/n]");
  EXPECT_EQ(reply.item->uuid, kCounterNotifyChar);
  EXPECT_EQ(reply.item->service_uuid, kCounterService);

  // The journal shows what reached BlueZ: with_response must arrive as a single WriteValue of type
  // "request" with the text unchanged.
  auto writes = mock->journal("WriteValue");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["args"]["type"], "request");
  EXPECT_EQ(writes[0]["args"]["text"], "@getname/");

  // Subscribing again on the same link does not ask BlueZ twice; unsubscribing ends the session.
  ASSERT_TRUE(p->subscribe(chars[1]));
  EXPECT_EQ(mock->journal("StartNotify").size(), 1u);
  ASSERT_TRUE(p->unsubscribe(chars[1]));
  ASSERT_TRUE(p->unsubscribe(chars[1])) << "a second unsubscribe is harmless";
  EXPECT_EQ(mock->journal("StopNotify").size(), 1u);
  EXPECT_FALSE(mock->device_state(kAddr)["notifying"]["0000ffe4-0000-1000-8000-00805f9b34fb"]);

  ASSERT_TRUE(p->disconnect());
  EXPECT_EQ(p->is_connected(), false);
  EXPECT_TRUE(wait_for<event::DeviceDisconnected>(**events));
  EXPECT_TRUE((*stream)->receive_for(1s).ended()) << "the notification stream ends with the link";
}

TEST_F(BluezTest, RepliesSplitAcrossNotificationsLateOrNever) {
  mock->add_adapter();
  mock->add_device(
      {{"address", kAddr},
       {"script",
        {{"replies", json::array({json::array({"@flashled/", json::array({{{"text", "  flash"}},
                                                                          {{"text", std::string("ledOK\0\0", 7)},
                                                                           {"delay_ms", 150}}})}),
                                  json::array({"@date", json::array()})})}}}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto s = open_session(*a);
  ASSERT_TRUE(s.stream);
  const std::string flash = "@flashled/";
  ASSERT_TRUE(s.p->write(s.write, std::span(reinterpret_cast<const std::uint8_t*>(flash.data()), flash.size()),
                         WriteType::with_response));
  auto first = s.stream->receive_for(2s);
  ASSERT_TRUE(first.has_item());
  EXPECT_EQ(text(first.item->value), "  flash");
  // 50 ms is well inside the scripted delay of 150 ms. The timeout here shows that the parts are
  // handed over one by one as they arrive and are not joined; putting a reply together is left to
  // the reader of the stream.
  EXPECT_TRUE(s.stream->receive_for(50ms).timed_out()) << "the second part comes late";
  auto second = s.stream->receive_for(2s);
  ASSERT_TRUE(second.has_item());
  EXPECT_EQ(text(second.item->value), std::string("ledOK\0\0", 7));

  const std::string date = "@date20250303140509/";
  ASSERT_TRUE(s.p->write(s.write, std::span(reinterpret_cast<const std::uint8_t*>(date.data()), date.size()),
                         WriteType::with_response));
  // The script gives this command an empty reply list. The result must be a timeout and not an
  // ended stream, since the link is still up.
  EXPECT_TRUE(s.stream->receive_for(400ms).timed_out()) << "scripted to never answer";
}

TEST_F(BluezTest, LongNameCommandsArriveWholeWithAndWithoutResponse) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto s = open_session(*a);
  ASSERT_TRUE(s.stream);
  const std::string name = "一二三四五六七八九十百千";  // 12 characters, 36 bytes
  const std::string cmd = "@setname" + name + "/";
  // 8 bytes of "@setname", 36 of the name and 1 for the slash make 45. The piece count checked
  // further down depends on this length.
  ASSERT_EQ(cmd.size(), 45u);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size());

  ASSERT_TRUE(s.p->write(s.write, bytes, WriteType::with_response));
  auto r = s.stream->receive_for(2s);
  ASSERT_TRUE(r.has_item());
  EXPECT_EQ(text(r.item->value), "SetNameOK");
  EXPECT_EQ(mock->device_state(kAddr)["name"], name);

  // Without response every packet must fit the MTU (23 here): the command goes in pieces, in order.
  mock->clear_journal();
  ASSERT_TRUE(s.p->write(s.write, bytes, WriteType::without_response));
  r = s.stream->receive_for(2s);
  ASSERT_TRUE(r.has_item());
  EXPECT_EQ(text(r.item->value), "SetNameOK");
  auto writes = mock->journal("WriteValue");
  // An MTU of 23 leaves 20 bytes of payload after the 3-byte ATT header, so 45 bytes go as 20, 20
  // and 5. The journal was cleared before this write, otherwise the earlier request would be
  // counted as well.
  ASSERT_EQ(writes.size(), 3u);
  std::string joined;
  for (auto& w : writes) {
    EXPECT_EQ(w["args"]["type"], "command");
    // Only the joined text is compared, because a piece may end inside a character: the second one
    // holds six whole 3-byte characters and two bytes of the next.
    joined += text(hex(w["args"]["value"].get<std::string>()));
  }
  EXPECT_EQ(joined, cmd);
  // The mock logs a "Command" entry with the text it put together from the pieces, which shows
  // that the counter's side saw one whole command.
  EXPECT_EQ(mock->journal("Command").back()["args"]["text"], cmd);
}

TEST_F(BluezTest, ACounterWithoutLongWritesTakesTheCommandInPieces) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}, {"script", {{"reject_long_request", true}}}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto s = open_session(*a);
  ASSERT_TRUE(s.stream);
  // Again 12 characters of 3 bytes, so 45 bytes in all, too many for one packet.
  const std::string cmd = "@setname" + std::string("轮子一号轮子二号轮子三号") + "/";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size());
  // The refusal is passed on to the caller; the client does not switch to pieces by itself.
  // Choosing without_response afterwards, as the next write does, is the caller's decision.
  auto refused = s.p->write(s.write, bytes, WriteType::with_response);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "write to 0000ffe1-0000-1000-8000-00805f9b34fb failed: org.bluez.Error.NotSupported: Operation is not supported");
  ASSERT_TRUE(s.p->write(s.write, bytes, WriteType::without_response));
  auto r = s.stream->receive_for(2s);
  ASSERT_TRUE(r.has_item());
  EXPECT_EQ(text(r.item->value), "SetNameOK");
}

TEST_F(BluezTest, ConnectWaitsForServicesResolved) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}, {"script", {{"resolve_ms", 300}}}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto p = peripheral(*a);
  ASSERT_TRUE(p);
  const auto start = rt::Clock::now();
  ASSERT_TRUE(p->connect());
  // The mock resolves the services after 300 ms; the bound of 250 ms leaves some slack for timers.
  // It would fail if connect returned as soon as the link was up.
  EXPECT_GE(rt::Clock::now() - start, 250ms);
  EXPECT_EQ(p->characteristics().size(), 2u) << "connect returned before the services were known";
}

struct ConnectFailure {
  // Also becomes the last part of the test's name, so it has to be unique and may hold only
  // letters, digits and underscores.
  const char* name;
  json script;
  const char* expected;  // a part of the failure text
  // What the mock, not the client, must say about the link once connect has failed.
  bool left_connected;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for the parameter
// in place of a raw dump of the struct's bytes.
void PrintTo(const ConnectFailure& c, std::ostream* os) { *os << c.name; }

class BluezConnectFailure : public BluezTest, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(BluezConnectFailure, FailsWithItsTextAndLeavesNoHalfLink) {
  const auto& c = GetParam();
  mock->add_adapter();
  mock->add_device({{"address", kAddr}, {"script", c.script}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto p = peripheral(*a);
  ASSERT_TRUE(p);
  auto r = p->connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("connect to aa:bb:cc:dd:ee:01 failed: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
  // Matters most when the services never resolve: there the link did come up, so connect has to
  // take it down again before it returns its error.
  EXPECT_EQ(mock->device_state(kAddr)["connected"], c.left_connected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BluezConnectFailure,
    ::testing::Values(
        ConnectFailure{"refused",
                       {{"connect", json::array({"error", "org.bluez.Error.Failed", "le-connection-abort-by-local"})}},
                       "org.bluez.Error.Failed: le-connection-abort-by-local",
                       false},
        // The client gives up ("...Timeout: Connection timed out"), or under load the bus does first
        // ("...NoReply: Method call timed out").
        ConnectFailure{"no_answer", {{"connect", "never"}}, "timed out", false},
        ConnectFailure{
            "services_never_resolved", {{"resolve_ms", nullptr}}, "services not resolved within 800 ms", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(BluezTest, ALostLinkSaysDisconnected) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = a->events();
  ASSERT_TRUE(events);
  auto s = open_session(*a);
  ASSERT_TRUE(s.stream);

  mock->drop_link(kAddr);
  // Waiting for the stream to end makes sure that the client has noticed the loss before the calls
  // below are tried.
  EXPECT_TRUE(s.stream->receive_for(2s).ended());
  EXPECT_TRUE(wait_for<event::DeviceDisconnected>(**events));
  EXPECT_EQ(s.p->is_connected(), false);

  const std::string cmd = "@flashled/";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size());
  auto stream_again = s.p->notifications();
  // notifications() has a different result type from the other calls; only its error is kept, so
  // that it can go through the same loop.
  const Result<void> taken = stream_again ? Result<void>() : std::unexpected(stream_again.error());
  // The calls in the braces all run before the loop body starts, so each one is tried even if the
  // first check fails.
  for (auto r : {s.p->write(s.write, bytes, WriteType::with_response), s.p->subscribe(s.notify), taken,
                 s.p->discover_services()}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("disconnected"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(mock->journal("WriteValue").empty()) << "nothing is sent over a link known to be down";

  // Reconnecting finds the services BlueZ kept.
  ASSERT_TRUE(s.p->connect());
  EXPECT_EQ(s.p->characteristics().size(), 2u);
}

TEST_F(BluezTest, BlueZFailuresOfALinkThatWentDownSayDisconnected) {
  // BlueZ has not yet told us the link is gone, but its error says so.
  mock->add_adapter();
  mock->add_device({{"address", kAddr},
                    {"script",
                     {{"write_fail", {{"request", json::array({1, "org.bluez.Error.Failed", "Not connected"})}}},
                      {"subscribe_fail", json::array({1, "org.bluez.Error.Failed", "Operation failed"})}}}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto p = peripheral(*a);
  ASSERT_TRUE(p && p->connect());
  const auto chars = p->characteristics();
  auto sub = p->subscribe(chars[1]);
  ASSERT_FALSE(sub);
  // "Operation failed" does not say that the link is down, so the text is passed on as it is. The
  // "Not connected" of the write below does say so, and only there is "(peripheral disconnected)"
  // added.
  EXPECT_EQ(sub.error(),
            "subscribe to 0000ffe4-0000-1000-8000-00805f9b34fb failed: org.bluez.Error.Failed: Operation failed");
  const std::string cmd = "@date20250101000000/";
  auto w = p->write(chars[0], std::span(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()),
                    WriteType::with_response);
  ASSERT_FALSE(w);
  EXPECT_EQ(
      w.error(),
      "write to 0000ffe1-0000-1000-8000-00805f9b34fb failed: org.bluez.Error.Failed: Not connected (peripheral disconnected)");
}

TEST_F(BluezTest, AVanishedDeviceIsGoneEverywhere) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}});
  mock->add_device({{"address", "AA:BB:CC:DD:EE:02"}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = a->events();
  ASSERT_TRUE(events);
  auto s = open_session(*a);
  ASSERT_TRUE(s.stream);

  mock->remove_device(kAddr);
  EXPECT_TRUE(s.stream->receive_for(2s).ended());
  EXPECT_TRUE(wait_for<event::DeviceDisconnected>(**events));
  Result<std::vector<std::shared_ptr<Peripheral>>> list;
  // The end of the notification stream does not guarantee that the device list is already up to
  // date, so the list is polled. It is kept outside the lambda for the checks that follow.
  EXPECT_TRUE(eventually([&] {
    list = a->peripherals();
    return list && list->size() == 1;
  }));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front()->id().text, "aa:bb:cc:dd:ee:02");
  auto props = s.p->properties();
  ASSERT_TRUE(props);
  // A vanished device is no error for properties(): the call succeeds and holds nothing. Only work
  // that needs the device, such as connect, fails.
  EXPECT_FALSE(props->has_value());
  EXPECT_EQ(s.p->is_connected(), false);
  EXPECT_TRUE(s.p->characteristics().empty());
  auto c = s.p->connect();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "peripheral aa:bb:cc:dd:ee:01 is no longer known to adapter hci0");
}

TEST_F(BluezTest, PoweringTheAdapterOffDropsLinksAndRefusesWork) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = a->events();
  ASSERT_TRUE(events);
  ASSERT_TRUE(a->start_scan({}));
  auto s = open_session(*a);
  ASSERT_TRUE(s.stream);

  mock->set_powered(false);
  EXPECT_TRUE(s.stream->receive_for(2s).ended());
  // The scan and the session have already put other events on this stream; wait_for skips them up
  // to the power change.
  auto state = wait_for<event::StateUpdate>(**events);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, AdapterState::powered_off);
  EXPECT_EQ(s.p->is_connected(), false);
  auto c = s.p->connect();
  ASSERT_FALSE(c);
  // The adapter is named as the cause and not the peripheral, which is still known and could be
  // reached again with power on.
  EXPECT_EQ(c.error(), "Bluetooth adapter hci0 is powered off");
  EXPECT_FALSE(a->start_scan({}));
  EXPECT_NE(a->adapter_info()->find("powered off"), std::string::npos);
}

TEST_F(BluezTest, AnUnpluggedAdapterEndsItsStreamAndIsGone) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = a->events();
  ASSERT_TRUE(events);
  mock->control({{"op", "remove_adapter"}, {"name", "hci0"}});
  // One deadline for the whole loop, so remaining events are read off without extending it. A
  // timeout and an end are kept apart: the assertion leaves the test on the first, and only the
  // second counts as success.
  const auto end = rt::Clock::now() + 3s;
  while (true) {
    auto r = (*events)->receive_until(end);
    ASSERT_FALSE(r.timed_out()) << "the event stream did not end";
    if (r.ended()) break;
  }
  EXPECT_EQ(a->adapter_info().error(), "Bluetooth adapter hci0 is gone");
  EXPECT_EQ(a->peripherals().error(), "Bluetooth adapter hci0 is gone");
  // Without an adapter the manager still answers, and with an empty list, not an error.
  EXPECT_TRUE(manager->adapters()->empty());
}

TEST_F(BluezTest, WhenBluezLeavesTheStreamsEndAndCallsFailClearly) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = a->events();
  ASSERT_TRUE(events);
  auto p = peripheral(*a);
  ASSERT_TRUE(p);

  mock->stop_bluez();
  const auto end = rt::Clock::now() + 3s;
  while (true) {
    auto r = (*events)->receive_until(end);
    ASSERT_FALSE(r.timed_out()) << "the event stream did not end";
    if (r.ended()) break;
  }
  auto list = manager->adapters();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("org.bluez"), std::string::npos);
  // Losing org.bluez and losing the bus are two states. After the first the same manager has to
  // work again, as the restart below shows; the second is final.
  EXPECT_FALSE(manager->connection_lost()) << "BlueZ leaving does not end the bus connection";
  EXPECT_FALSE(a->start_scan({}));
  auto c = p->connect();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("org.bluez"), std::string::npos) << c.error();

  // A restarted bluetoothd is picked up again.
  mock->start_bluez();
  mock->add_adapter();
  // Success returns from inside the loop, so FAIL is reached only after about 2 s without an
  // adapter. An error result during the restart is tolerated and tried again.
  for (int i = 0; i < 100; ++i) {
    auto again = manager->adapters();
    if (again && !again->empty()) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the new org.bluez was not picked up";
}

TEST_F(BluezTest, CharacteristicsAreOnlyThoseOfThePeripheral) {
  // A handle is looked up among the peripheral's own characteristics, never used as given.
  mock->add_adapter();
  mock->add_device({{"address", kAddr}});
  mock->add_device({{"address", "AA:BB:CC:DD:EE:02"}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto one = peripheral(*a);
  auto two = peripheral(*a, "aa:bb:cc:dd:ee:02");
  ASSERT_TRUE(one && two && one->connect() && two->connect());
  const Characteristic other = two->characteristics().at(0);
  Characteristic forged = one->characteristics().at(0);
  // The UUIDs still fit the first peripheral and only the handle belongs to the second, so
  // matching by UUID alone would let this one through.
  forged.handle = other.handle;

  const std::string cmd = "@flashled/";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size());
  for (const Characteristic& ch :
       {other, forged, Characteristic{kCounterWriteChar, kCounterService, 0, "/org/bluez/hci0"}}) {
    auto r = one->write(ch, bytes, WriteType::with_response);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "characteristic 0000ffe1-0000-1000-8000-00805f9b34fb is not known for peripheral aa:bb:cc:dd:ee:01");
  }
  // The refusals must come from the client itself, before anything is sent to BlueZ.
  EXPECT_TRUE(mock->journal("WriteValue").empty());
  EXPECT_FALSE(*a->find_peripheral(peripheral_id_from_address("aa:bb:cc:dd:ee:99")));
}

TEST_F(BluezTest, ALostSystemBusEndsStreamsAndFailsCallsInsteadOfAborting) {
  mock->add_adapter();
  mock->add_device({{"address", kAddr}});
  mock->add_device({{"address", "AA:BB:CC:DD:EE:02"}, {"script", {{"connect", "never"}}}});
  auto a = adapter();
  ASSERT_TRUE(a);
  auto events = a->events();
  ASSERT_TRUE(events);
  auto s = open_session(*a);
  ASSERT_TRUE(s.stream);
  auto silent = peripheral(*a, "aa:bb:cc:dd:ee:02");
  ASSERT_TRUE(silent);
  // A call in flight when the bus goes: it must come back, not wait for ever.
  auto pending = std::async(std::launch::async, [&] { return silent->connect(); });
  ASSERT_TRUE(eventually([&] { return !mock->journal("Connect").empty(); }));

  mock->stop_bus();
  EXPECT_TRUE(s.stream->receive_for(3s).ended());
  const auto end = rt::Clock::now() + 3s;
  while (true) {
    auto r = (*events)->receive_until(end);
    ASSERT_FALSE(r.timed_out()) << "the event stream did not end";
    if (r.ended()) break;
  }
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto in_flight = pending.get();
  ASSERT_FALSE(in_flight);
  // Its reply is the connection's end, or the bus's word that BlueZ left without answering.
  EXPECT_NE(in_flight.error().find("disconnected"), std::string::npos) << in_flight.error();

  // The bus may tell that org.bluez left before the connection itself drops, so the streams can
  // end first; once the loss is noted it is for good, and every call says so.
  ASSERT_TRUE(eventually([&] { return manager->connection_lost().has_value(); }, 10s));
  // Only the beginning is fixed; what follows the colon is the detail of the particular loss and
  // is not compared.
  EXPECT_EQ(manager->connection_lost()->rfind("D-Bus system bus connection lost (disconnected): ", 0), 0u)
      << *manager->connection_lost();
  const std::string cmd = "@flashled/";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size());
  auto list = manager->adapters();
  ASSERT_FALSE(list);
  auto stream_again = s.p->notifications();
  const Result<void> taken = stream_again ? Result<void>() : std::unexpected(stream_again.error());
  auto known = a->peripherals();
  // Calls on the peripheral, the adapter and the manager are brought to one result type, so that a
  // single loop can require the same bus text from all of them and no layer answers with an error
  // of its own.
  for (auto r :
       {s.p->connect(), s.p->write(s.write, bytes, WriteType::with_response), taken, a->start_scan({}),
        Result<void>(std::unexpected(list.error())), known ? Result<void>() : std::unexpected(known.error())}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("D-Bus system bus connection lost (disconnected)"), std::string::npos) << r.error();
  }
  EXPECT_EQ(s.p->is_connected(), false);
}

}  // namespace
}  // namespace tallymere::central
