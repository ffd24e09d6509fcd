// The simulated central behaves as its scripts say, so device-link tests can rely on it.
#include <gtest/gtest.h>

#include "support/sim_central.hpp"

namespace tallymere::testing {
namespace {

using namespace std::chrono_literals;
namespace c = tallymere::central;

// The span only points into the string. A literal passed here becomes a temporary that lives until
// the end of the full expression, so a span made that way must not be stored for later.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
std::string text(const c::Bytes& b) { return std::string(b.begin(), b.end()); }

// Members are initialised in the order they are declared. The world has to come first, because the
// adapter and device references are obtained from it.
struct Fixture {
  std::shared_ptr<SimWorld> world = SimWorld::create();
  SimAdapter& hci0 = world->add_adapter();
  SimDevice& dev = world->add_device("aa:bb:cc:dd:ee:01");
  std::shared_ptr<c::Adapter> adapter;

  // The first call fetches the factory and the second runs it. The manager is a local here, so the
  // tests go on with the adapter pointer alone.
  Fixture() {
    auto m = world->factory()();
    adapter = (*m)->adapters()->front();
  }
  // Dereferences the lookup result without a check, and the pointer inside is null while a device
  // is still scripted to be absent from the listing.
  std::shared_ptr<c::Peripheral> peripheral() { return *adapter->find_peripheral(dev.id()); }

  // connect, discover, subscribe the notify characteristic, take the stream
  struct Session {
    std::shared_ptr<c::Peripheral> p;
    c::Characteristic write, notify;
    std::shared_ptr<c::NotificationStream> stream;
  };
  // Each step builds on the one before: discovery needs the link, and the characteristics to pick
  // from come from discovery. Scripts for connecting or discovering must therefore be set before
  // this call. A failed step is reported but does not stop the function.
  Session open() {
    Session s{peripheral(), {}, {}, {}};
    EXPECT_TRUE(s.p->connect());
    EXPECT_TRUE(s.p->discover_services());
    // Whatever is not the write characteristic lands in notify, which works as long as the device
    // offers just these two.
    for (auto& ch : s.p->characteristics()) (ch.uuid == c::kCounterWriteChar ? s.write : s.notify) = ch;
    EXPECT_TRUE(s.p->subscribe(s.notify));
    s.stream = *s.p->notifications();
    return s;
  }
};

TEST(SimCentral, PeripheralAppearsInTheCacheAtTheScriptedListing) {
  Fixture f;
  f.dev.appear_after_listings(4);
  int tries = 0;
  std::shared_ptr<c::Peripheral> found;
  // With 4 scripted, lookups one to four give null and the fifth finds the device, so tries ends
  // at 5. The limit of 10 keeps a device that never appears from hanging the test.
  while (!found && tries < 10) {
    ++tries;
    found = *f.adapter->find_peripheral(f.dev.id());
  }
  EXPECT_EQ(tries, 5);
  EXPECT_EQ(f.world->calls("peripherals").size(), 5u);
}

TEST(SimCentral, CounterAnswersItsCommandsOnlyWhileSubscribed) {
  Fixture f;
  f.dev.set_counter_name("Wheel 1");
  auto s = f.open();
  // The order matters: the first @getname/ returns the name set above, and the second must return
  // the one stored by the @setname command between them.
  for (auto [cmd, reply] : std::vector<std::pair<std::string, std::string>>{{"@date20250303140509/", "SetDateOK"},
                                                                            {"@getname/", "[n]Wheel 1[/n]"},
                                                                            {"@setname轮子/", "SetNameOK"},
                                                                            {"@getname/", "[n]轮子[/n]"},
                                                                            {"@flashled/", "flashledOK"}}) {
    ASSERT_TRUE(s.p->write(s.write, bytes(cmd), c::WriteType::with_response));
    auto r = s.stream->receive_for(1s);
    ASSERT_TRUE(r.has_item()) << cmd;
    EXPECT_EQ(text(r.item->value), reply);
  }
  ASSERT_TRUE(s.p->unsubscribe(s.notify));
  ASSERT_TRUE(s.p->write(s.write, bytes("@flashled/"), c::WriteType::with_response));
  // The write itself still succeeds after unsubscribing, but no reply reaches the stream. The
  // stream times out rather than ends, since the link is still up.
  EXPECT_TRUE(s.stream->receive_for(50ms).timed_out());
  // A command split over two writes is one command to the counter.
  ASSERT_TRUE(s.p->write(s.write, bytes("@getn"), c::WriteType::without_response));
  // The closing slash completes the command, so "@getn" and "ame/" are recorded as the single
  // entry "@getname/".
  ASSERT_TRUE(s.p->write(s.write, bytes("ame/"), c::WriteType::without_response));
  EXPECT_EQ(f.dev.commands().back(), "@getname/");
}

TEST(SimCentral, ScriptedRepliesSplitLateOrNever) {
  Fixture f;
  // A reply is a list of parts, each with an optional delay; a part without one is delivered at
  // once. An empty list means silence. The key "@date" also matches the longer command written
  // below, so it works as a prefix.
  f.dev.reply("@flashled/", {{"  flash"}, {"ledOK", 80ms}});
  f.dev.reply("@date", {});
  auto s = f.open();
  ASSERT_TRUE(s.p->write(s.write, bytes("@flashled/"), c::WriteType::with_response));
  auto first = s.stream->try_receive();
  ASSERT_TRUE(first.has_item()) << "an immediate part is there when the write returns";
  EXPECT_EQ(text(first.item->value), "  flash");
  // The second part is due 80ms after the write, so a 30ms wait must run out first. The following
  // wait of up to 1s then leaves ample room for it.
  EXPECT_TRUE(s.stream->receive_for(30ms).timed_out());
  auto second = s.stream->receive_for(1s);
  ASSERT_TRUE(second.has_item());
  EXPECT_EQ(text(second.item->value), "ledOK");
  ASSERT_TRUE(s.p->write(s.write, bytes("@date20250101000000/"), c::WriteType::with_response));
  EXPECT_TRUE(s.stream->receive_for(100ms).timed_out());
}

TEST(SimCentral, StepsAreTakenInOrderThenSucceed) {
  Fixture f;
  // Each call takes the next step from its script, and once the script is used up calls succeed.
  // Here the first connect fails and the second passes.
  f.dev.script_connect({Step::fail("connect refused"), Step::ok()});
  // The first step succeeds with an empty service list, the second fails, and the third discovery
  // finds the script used up and yields the device's normal two characteristics.
  f.dev.script_discovery(
      {DiscoveryStep{std::nullopt, std::vector<c::Service>{}, {}}, DiscoveryStep{"discovery broke", {}, {}}});
  f.dev.script_writes({Step::fail("write failed")});
  auto p = f.peripheral();
  EXPECT_EQ(p->connect(), std::unexpected(std::string("connect refused")));
  EXPECT_TRUE(p->connect());
  EXPECT_TRUE(p->discover_services());
  EXPECT_TRUE(p->characteristics().empty()) << "first discovery finds nothing";
  EXPECT_EQ(p->discover_services(), std::unexpected(std::string("discovery broke")));
  EXPECT_TRUE(p->discover_services());
  const auto chars = p->characteristics();
  ASSERT_EQ(chars.size(), 2u);
  EXPECT_EQ(p->write(chars[0], bytes("@x/"), c::WriteType::with_response),
            std::unexpected(std::string("write failed")));
  EXPECT_TRUE(p->write(chars[0], bytes("@x/"), c::WriteType::without_response));
  // Refused attempts are logged too, so one failure and one success give two entries.
  EXPECT_EQ(f.world->calls("connect"),
            (std::vector<std::string>{"connect aa:bb:cc:dd:ee:01", "connect aa:bb:cc:dd:ee:01"}));
  // A write without response is logged with the word "command" before its text.
  EXPECT_EQ(f.world->calls("write").back(), "write aa:bb:cc:dd:ee:01 0000ffe1-0000-1000-8000-00805f9b34fb command @x/");
}

TEST(SimCentral, ALostLinkEndsStreamsAndFailsWithDisconnected) {
  Fixture f;
  // The event stream is taken before the link is opened, so that the connect event is waiting in
  // it when it is read below.
  auto events = *f.adapter->events();
  auto s = f.open();
  f.dev.reply("@flashled/", {{"flashledOK", 50ms}});
  ASSERT_TRUE(s.p->write(s.write, bytes("@flashled/"), c::WriteType::with_response));
  f.dev.drop_link();
  // The wait of 200ms is longer than the 50ms delay of the pending reply, so a reply that survived
  // the drop would show up here instead of the end of the stream.
  EXPECT_TRUE(s.stream->receive_for(200ms).ended()) << "the late reply of the dropped link never comes";
  auto connected = events->try_receive();
  ASSERT_TRUE(connected.has_item());
  EXPECT_TRUE(std::holds_alternative<c::event::DeviceConnected>(*connected.item));
  auto gone = events->try_receive();
  ASSERT_TRUE(gone.has_item());
  EXPECT_TRUE(std::holds_alternative<c::event::DeviceDisconnected>(*gone.item));
  auto w = s.p->write(s.write, bytes("@flashled/"), c::WriteType::with_response);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("disconnected"), std::string::npos);
  // The subscription goes with the link, so a client has to subscribe again after reconnecting.
  EXPECT_FALSE(f.dev.subscribed());
}

TEST(SimCentral, AdapterScriptsAndEvents) {
  auto world = SimWorld::create();
  world->fail_manager("no Bluetooth");
  EXPECT_EQ(world->factory()().error(), "no Bluetooth");
  // The scripted failure stays in force until it is cleared with nullopt.
  world->fail_manager(std::nullopt);
  auto m = *world->factory()();
  EXPECT_TRUE(m->adapters()->empty());
  auto& hci0 = world->add_adapter();
  world->add_device("aa:bb:cc:dd:ee:01").set_local_name("VelmoriCounter01");
  // The manager was created before the adapter was added, yet lists it: adapters are looked up in
  // the world at the time of the call.
  auto a = m->adapters()->front();
  hci0.script_start_scan({Step::fail("adapter is off")});
  EXPECT_EQ(a->start_scan({}), std::unexpected(std::string("adapter is off")));
  EXPECT_TRUE(a->start_scan({}));
  hci0.fail_info("no info");
  EXPECT_FALSE(a->adapter_info());

  auto events = *a->events();
  // The parentheses matter: Bytes(16, 1) is sixteen bytes of value 1, whereas braces would give
  // the two bytes 16 and 1.
  hci0.advertise(c::PeripheralId{"aa:bb:cc:dd:ee:01"}, {{0x07D7, c::Bytes(16, 1)}});
  // The 30ms delay puts the state change behind the advertisement, which fixes the order in which
  // the two are received.
  hci0.push_after(30ms, c::event::StateUpdate{c::AdapterState::powered_off});
  auto adv = events->receive_for(1s);
  ASSERT_TRUE(adv.has_item());
  EXPECT_EQ(std::get<c::event::ManufacturerDataAdvertisement>(*adv.item).data.at(0x07D7).size(), 16u);
  auto state = events->receive_for(1s);
  ASSERT_TRUE(state.has_item());
  EXPECT_EQ(std::get<c::event::StateUpdate>(*state.item).state, c::AdapterState::powered_off);
  // Advertising also updates the stored properties, so the manufacturer data can be read from the
  // peripheral as well as from the event, next to the local name set earlier.
  auto props = (*a->peripherals())[0]->properties();
  EXPECT_EQ((*props)->local_name, "VelmoriCounter01");
  EXPECT_EQ((*props)->manufacturer_data.at(0x07D7), c::Bytes(16, 1));
  hci0.end_events();
  EXPECT_TRUE(events->receive_for(1s).ended());
}

}  // namespace
}  // namespace tallymere::testing
