/*
 * Simulates a Bluetooth LE central in memory, with adapters, devices and the counter's firmware,
 * for tests to script and inspect. The data sits in SimWorld::State behind one mutex; the manager,
 * adapter and peripheral objects handed to the application are thin handles that look up their
 * entry by name or id on each call. Tests reach the same entries through SimAdapter and SimDevice.
 * A typical call records itself in the timeline, takes its next scripted step, waits with the
 * mutex free and then looks at the state again, since the link may have gone meanwhile. Events and
 * notifications travel through streams that the world holds only weakly, so the reader decides how
 * long they live.
 */
#include "support/sim_central.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace tallymere::testing {
namespace {

using c::Result;

// One adapter's state. The optional error texts stay in force until a test clears them, while the
// queued steps are used up one per call.
struct AdapterData {
  std::unique_ptr<SimAdapter> handle;
  std::string info;
  std::optional<std::string> info_error;
  std::deque<Step> start_scan;
  std::optional<std::string> stop_error;
  std::optional<std::string> events_error;
  std::optional<std::string> peripherals_error;
  std::vector<std::weak_ptr<c::EventStream>> streams;
  // Raised by peripherals() and find_peripheral(); a device's appear_after is compared with it.
  int listings = 0;
};

// One device's state, on both sides of the link: what the counter has and does, and what the
// central has learned of it.
struct DeviceData {
  std::unique_ptr<SimDevice> handle;
  std::string adapter;
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  // Takes precedence over properties_error: the answer is then a successful but empty one.
  bool no_properties = false;
  std::optional<std::string> properties_error;
  c::ManufacturerData mfg;
  int appear_after = 0;
  bool listed = true;

  bool connected = false;
  std::optional<std::string> is_connected_error;
  std::deque<Step> connect;
  std::deque<Step> disconnect;
  // `layout` is what the device offers and `known` what discovery has revealed. Writes and
  // subscriptions are checked against `known`, so they fail before a discovery even if the layout
  // has the characteristic.
  std::vector<c::Service> layout;
  std::vector<c::Service> known;
  std::deque<DiscoveryStep> discovery;
  std::deque<Step> subscribe;
  std::deque<Step> unsubscribe;
  std::optional<std::string> notifications_error;
  std::deque<Step> writes;
  std::set<std::string> subscribed;  // characteristic handles

  std::vector<std::pair<std::string, std::vector<Chunk>>> replies;
  std::string counter_name;
  // Bytes written so far that no '/' has ended yet.
  std::string buffer;
  std::vector<std::string> commands;
  std::vector<std::weak_ptr<c::NotificationStream>> streams;
  std::uint64_t link = 0;  // raised at every link loss, so late replies of an old link are dropped
};

// Hands out scripted steps in order, each once. An empty queue means success, so with a script of
// one failure the first call fails and the second succeeds.
Step take(std::deque<Step>& q) {
  if (q.empty()) return Step::ok();
  Step s = std::move(q.front());
  q.pop_front();
  return s;
}

using rt::close_all;
using rt::send_all;

// Completes a service list: each characteristic gets its service's uuid, and an empty handle is
// made from the position. For id "A" the second characteristic of the first service becomes
// "A/service0/char1". Handles that are already set are kept.
std::vector<c::Service> with_handles(const std::string& id, std::vector<c::Service> services) {
  for (std::size_t i = 0; i < services.size(); ++i) {
    for (std::size_t j = 0; j < services[i].characteristics.size(); ++j) {
      auto& ch = services[i].characteristics[j];
      ch.service_uuid = services[i].uuid;
      if (ch.handle.empty()) ch.handle = fmt::format("{}/service{}/char{}", id, i, j);
    }
  }
  return services;
}

}  // namespace

// The shared state. Its methods do not lock: the caller holds `mu`, and since a std::mutex is not
// recursive, code holding it must not call a public method that locks again.
struct SimWorld::State {
  mutable std::mutex mu;
  std::optional<std::string> manager_error;
  std::optional<std::string> adapters_error;
  std::optional<std::string> connection_lost;
  // The entries are held by pointer so that their addresses survive growth of the vectors;
  // devices_by_id and the references returned by add_adapter() and add_device() rely on that.
  std::vector<std::pair<std::string, std::unique_ptr<AdapterData>>> adapters;  // in listing order
  std::vector<std::pair<std::string, std::unique_ptr<DeviceData>>> devices;    // in listing order
  std::unordered_map<std::string, DeviceData*> devices_by_id;                  // the same, by id
  std::vector<SimCall> timeline;

  bool recording = true;
  void record(std::string what) {
    if (recording) timeline.push_back(SimCall{rt::Clock::now(), std::move(what)});
  }

  AdapterData* adapter(const std::string& name) {
    for (auto& [n, a] : adapters)
      if (n == name) return a.get();
    return nullptr;
  }
  DeviceData* device(const std::string& id) {
    auto it = devices_by_id.find(id);
    return it == devices_by_id.end() ? nullptr : it->second;
  }
  // An event for an adapter that does not exist is dropped silently.
  void push_event(const std::string& adapter_name, const c::CentralEvent& ev) {
    if (auto* a = adapter(adapter_name)) send_all(a->streams, ev);
  }
  // Every way of losing a link ends here: disconnect(), set_connected(false) and the test's
  // drop_link(). Subscriptions, a half-received command and the notification streams go with the
  // link, while the discovered services, the scripts and the counter's name stay.
  void drop_link(const std::string& id, DeviceData& d) {
    const bool was = d.connected;
    d.connected = false;
    d.subscribed.clear();
    d.buffer.clear();
    ++d.link;
    close_all(d.streams);
    // Only a device that was connected reports a disconnection, so a repeated drop raises no
    // second event.
    if (was) push_event(d.adapter, c::event::DeviceDisconnected{c::PeripheralId{id}});
  }
  // The notify characteristic while it is subscribed.
  std::optional<c::Characteristic> notifying_char(DeviceData& d) {
    // Searches `known`, so a subscription stops counting once its characteristic is no longer
    // among the known services.
    for (const auto& s : d.known)
      for (const auto& ch : s.characteristics)
        if (ch.uuid == c::kCounterNotifyChar && d.subscribed.contains(ch.handle)) return ch;
    return std::nullopt;
  }
  // Without a subscription the bytes vanish and nothing is recorded, so a "notified" entry in the
  // timeline proves that a subscription existed at that moment.
  void deliver(const std::string& id, DeviceData& d, const std::string& bytes) {
    auto ch = notifying_char(d);
    if (!ch) return;
    record(fmt::format("notified {} {}", id, bytes));
    send_all(d.streams, c::ValueNotification{ch->uuid, ch->service_uuid, c::Bytes(bytes.begin(), bytes.end())});
  }
};

namespace {

// A handle to one device. Several may exist for the same id and they share its state; world_ keeps
// the memory behind st_ alive.
class SimPeripheral : public c::Peripheral {
 public:
  SimPeripheral(std::shared_ptr<SimWorld> world, SimWorld::State* st, std::string id)
      : world_(std::move(world)), st_(st), id_(std::move(id)) {}

  c::PeripheralId id() const override { return c::PeripheralId{id_}; }

  Result<std::optional<c::PeripheralProperties>> properties() override {
    std::lock_guard lk(st_->mu);
    st_->record("properties " + id_);
    auto* d = st_->device(id_);
    if (!d || d->no_properties) return std::optional<c::PeripheralProperties>();
    if (d->properties_error) return std::unexpected(*d->properties_error);
    c::PeripheralProperties p;
    p.address = id_;
    p.local_name = d->local_name;
    p.rssi = d->rssi;
    p.manufacturer_data = d->mfg;
    return std::optional<c::PeripheralProperties>(std::move(p));
  }

  Result<bool> is_connected() override {
    std::lock_guard lk(st_->mu);
    st_->record("is_connected " + id_);
    auto* d = st_->device(id_);
    // An unknown device is reported as not connected rather than as an error.
    if (!d) return false;
    if (d->is_connected_error) return std::unexpected(*d->is_connected_error);
    return d->connected;
  }

  Result<void> connect() override {
    Step step;
    {
      std::lock_guard lk(st_->mu);
      st_->record("connect " + id_);
      auto* d = st_->device(id_);
      if (!d) return std::unexpected(fmt::format("peripheral {} is no longer known", id_));
      // The step is taken before the wait, so two overlapping calls use two different steps.
      step = take(d->connect);
    }
    // Other calls and the test can change the world during this wait, so the device pointer is not
    // carried across it but looked up again.
    rt::sleep_for(step.delay);
    std::lock_guard lk(st_->mu);
    auto* d = st_->device(id_);
    if (step.error) return std::unexpected(*step.error);
    if (!d) return std::unexpected(fmt::format("peripheral {} vanished (disconnected)", id_));
    // Connecting a device that is already connected succeeds without a second event, though it has
    // used up a step.
    if (!d->connected) {
      d->connected = true;
      st_->push_event(d->adapter, c::event::DeviceConnected{c::PeripheralId{id_}});
    }
    return {};
  }

  Result<void> disconnect() override {
    Step step;
    {
      std::lock_guard lk(st_->mu);
      st_->record("disconnect " + id_);
      auto* d = st_->device(id_);
      if (!d) return {};
      step = take(d->disconnect);
    }
    rt::sleep_for(step.delay);
    std::lock_guard lk(st_->mu);
    // A scripted failure leaves the link as it was.
    if (step.error) return std::unexpected(*step.error);
    if (auto* d = st_->device(id_)) st_->drop_link(id_, *d);
    return {};
  }

  Result<void> discover_services() override {
    DiscoveryStep step;
    {
      std::lock_guard lk(st_->mu);
      st_->record("discover " + id_);
      auto* d = st_->device(id_);
      if (!d || !d->connected) return std::unexpected(fmt::format("peripheral {} is disconnected", id_));
      // With no step queued the default one applies: no delay, no error and the full layout.
      if (!d->discovery.empty()) {
        step = std::move(d->discovery.front());
        d->discovery.pop_front();
      }
    }
    rt::sleep_for(step.delay);
    std::lock_guard lk(st_->mu);
    // A failed discovery leaves `known` untouched. The scripted error is reported even if the link
    // was lost during the wait.
    if (step.error) return std::unexpected(*step.error);
    auto* d = st_->device(id_);
    if (!d || !d->connected) return std::unexpected(fmt::format("peripheral {} is disconnected", id_));
    // A step may reveal its own list of services, for instance an incomplete one; otherwise the
    // device's whole layout becomes known.
    d->known = step.known ? with_handles(id_, *step.known) : d->layout;
    return {};
  }

  // Returns what the last discovery left, also while disconnected.
  std::vector<c::Service> services() override {
    std::lock_guard lk(st_->mu);
    auto* d = st_->device(id_);
    return d ? d->known : std::vector<c::Service>{};
  }

  std::vector<c::Characteristic> characteristics() override {
    std::vector<c::Characteristic> out;
    // Works on the copy made by services(), which does the locking; taking the mutex here as well
    // would deadlock.
    for (auto& s : services())
      for (auto& ch : s.characteristics) out.push_back(ch);
    return out;
  }

  // Feeds the bytes to the counter, which collects them until a '/' completes a command. Writing
  // "@get" and then "name/" therefore gives the single command "@getname/". Answers come back as
  // notifications, either before the write returns or later from a task.
  Result<void> write(const c::Characteristic& ch, std::span<const std::uint8_t> value, c::WriteType type) override {
    const std::string text(value.begin(), value.end());
    Step step;
    {
      // Recorded before any check, so that refused writes appear in the timeline too.
      std::lock_guard lk(st_->mu);
      st_->record(fmt::format("write {} {} {} {}", id_, ch.uuid.to_string(),
                              type == c::WriteType::with_response ? "request" : "command", text));
      auto* d = st_->device(id_);
      // Checked before a step is taken: a write refused here leaves the script as it was.
      if (auto e = usable(d, ch); !e) return e;
      step = take(d->writes);
    }
    rt::sleep_for(step.delay);
    std::vector<std::pair<std::vector<Chunk>, std::uint64_t>> answers;
    {
      std::lock_guard lk(st_->mu);
      // After a scripted error the bytes never reach the buffer, so the counter sees nothing of
      // this write.
      if (step.error) return std::unexpected(*step.error);
      auto* d = st_->device(id_);
      if (auto e = usable(d, ch); !e) return e;
      d->buffer += text;
      std::size_t slash;
      // One write can complete several commands: "@date1/@getname/" yields two, answered in that
      // order. What follows the last '/' waits for the next write.
      while ((slash = d->buffer.find('/')) != std::string::npos) {
        std::string command = d->buffer.substr(0, slash + 1);
        d->buffer.erase(0, slash + 1);
        d->commands.push_back(command);
        // The link number is noted with the answer, so a task can later tell whether its link
        // still exists.
        answers.emplace_back(answer(*d, command), d->link);
      }
      // Replies without delay are there before the write returns, as a fast counter's would be.
      for (auto& [chunks, link] : answers) {
        // Only the leading chunks without delay are sent here; from the first delayed one on, the
        // rest go to the task to keep their order. With delays of 0, 5 and 0 the first is sent now
        // and the other two by the task.
        while (!chunks.empty() && chunks.front().delay.count() == 0) {
          st_->deliver(id_, *d, chunks.front().bytes);
          chunks.erase(chunks.begin());
        }
      }
    }
    for (auto& [chunks, link] : answers) {
      if (chunks.empty()) continue;
      // Held weakly, so that an outstanding reply does not keep the world alive.
      std::weak_ptr<SimWorld> weak = world_;
      rt::spawn([weak, st = st_, id = id_, chunks = std::move(chunks), link = link] {
        for (const auto& chunk : chunks) {
          // Each delay counts from the chunk before it: with 10 ms and 20 ms the second chunk is
          // sent about 30 ms after the task starts.
          rt::sleep_for(chunk.delay);
          // st may be used only while this reference is held. It is declared before the guard, so
          // the mutex is released first; if this were the last reference, the world's destructor
          // would need that mutex.
          auto world = weak.lock();
          if (!world) return;
          std::lock_guard lk(st->mu);
          auto* d = st->device(id);
          // A reply scheduled on link 0 is dropped once a link loss has raised the number to 1,
          // even if the device has reconnected since.
          if (!d || d->link != link) return;
          st->deliver(id, *d, chunk.bytes);
        }
      });
    }
    return {};
  }

  Result<void> subscribe(const c::Characteristic& ch) override {
    Step step;
    {
      std::lock_guard lk(st_->mu);
      st_->record(fmt::format("subscribe {} {}", id_, ch.uuid.to_string()));
      auto* d = st_->device(id_);
      if (auto e = usable(d, ch); !e) return e;
      step = take(d->subscribe);
    }
    rt::sleep_for(step.delay);
    std::lock_guard lk(st_->mu);
    if (step.error) return std::unexpected(*step.error);
    auto* d = st_->device(id_);
    // Checked a second time because the link or the known services may have changed during the
    // wait.
    if (auto e = usable(d, ch); !e) return e;
    // Any known characteristic can be subscribed, but the simulated counter sends only through its
    // notify characteristic.
    d->subscribed.insert(ch.handle);
    return {};
  }

  Result<void> unsubscribe(const c::Characteristic& ch) override {
    std::lock_guard lk(st_->mu);
    st_->record(fmt::format("unsubscribe {} {}", id_, ch.uuid.to_string()));
    auto* d = st_->device(id_);
    if (auto e = usable(d, ch); !e) return e;
    Step step = take(d->unsubscribe);
    // A scripted error leaves the subscription in place.
    if (step.error) return std::unexpected(*step.error);
    d->subscribed.erase(ch.handle);
    return {};
  }

  Result<std::shared_ptr<c::NotificationStream>> notifications() override {
    std::lock_guard lk(st_->mu);
    st_->record("notifications " + id_);
    auto* d = st_->device(id_);
    if (!d || !d->connected) return std::unexpected(fmt::format("peripheral {} is disconnected", id_));
    if (d->notifications_error) return std::unexpected(*d->notifications_error);
    // Needs a link but no subscription, so a reader can open its stream first and miss nothing
    // once it subscribes. A lost link closes the stream, and a new one has to be opened
    // afterwards.
    auto stream = std::make_shared<c::NotificationStream>();
    d->streams.push_back(stream);
    return stream;
  }

 private:
  // Both handle and uuid must match a known characteristic, so one kept from an earlier layout is
  // refused after a discovery that gave it another handle.
  Result<void> usable(DeviceData* d, const c::Characteristic& ch) {
    if (!d || !d->connected) return std::unexpected(fmt::format("peripheral {} is disconnected", id_));
    for (const auto& s : d->known)
      for (const auto& known : s.characteristics)
        if (known.handle == ch.handle && known.uuid == ch.uuid) return {};
    return std::unexpected(fmt::format("characteristic {} is not known for peripheral {}", ch.uuid.to_string(), id_));
  }

  // The counter's firmware: scripted rules first (latest first), then its own answers.
  static std::vector<Chunk> answer(DeviceData& d, const std::string& command) {
    // A matching rule replaces the built-in behaviour entirely: with a rule for "@setname" the
    // stored name does not change. Rules are not used up.
    for (auto it = d.replies.rbegin(); it != d.replies.rend(); ++it)
      if (command.starts_with(it->first)) return it->second;
    if (command.starts_with("@date")) return {{"SetDateOK"}};
    if (command.starts_with("@setname")) {
      // Cuts the 8 characters of "@setname" and the closing '/': "@setnameTap/" has 12 characters,
      // so 12 - 9 = 3 are taken from position 8, giving "Tap".
      d.counter_name = command.substr(8, command.size() - 9);
      return {{"SetNameOK"}};
    }
    // With the name "Tap" the answer is "[n]Tap[/n]".
    if (command == "@getname/") return {{"[n]" + d.counter_name + "[/n]"}};
    if (command == "@flashled/") return {{"flashledOK"}};
    // An unknown command gets no answer, but it has already been added to `commands`.
    return {};
  }

  std::shared_ptr<SimWorld> world_;
  SimWorld::State* st_;
  std::string id_;
};

class SimAdapterImpl : public c::Adapter {
 public:
  SimAdapterImpl(std::shared_ptr<SimWorld> world, SimWorld::State* st, std::string name)
      : world_(std::move(world)), st_(st), name_(std::move(name)) {}

  Result<std::string> adapter_info() override {
    std::lock_guard lk(st_->mu);
    st_->record("adapter_info " + name_);
    auto* a = st_->adapter(name_);
    if (a->info_error) return std::unexpected(*a->info_error);
    return a->info;
  }

  // The filter is ignored and no scanning state is kept: open streams receive pushed events
  // whether or not a scan was started.
  Result<void> start_scan(const c::ScanFilter&) override {
    Step step;
    {
      std::lock_guard lk(st_->mu);
      st_->record("start_scan " + name_);
      step = take(st_->adapter(name_)->start_scan);
    }
    rt::sleep_for(step.delay);
    if (step.error) return std::unexpected(*step.error);
    return {};
  }

  Result<void> stop_scan() override {
    std::lock_guard lk(st_->mu);
    st_->record("stop_scan " + name_);
    if (auto& e = st_->adapter(name_)->stop_error) return std::unexpected(*e);
    return {};
  }

  Result<std::shared_ptr<c::EventStream>> events() override {
    std::lock_guard lk(st_->mu);
    st_->record("events " + name_);
    auto* a = st_->adapter(name_);
    if (a->events_error) return std::unexpected(*a->events_error);
    // Each call opens a stream of its own, which gets only the events pushed from now on.
    auto stream = std::make_shared<c::EventStream>();
    a->streams.push_back(stream);
    return stream;
  }

  Result<std::vector<std::shared_ptr<c::Peripheral>>> peripherals() override {
    std::lock_guard lk(st_->mu);
    st_->record("peripherals " + name_);
    auto* a = st_->adapter(name_);
    if (a->peripherals_error) return std::unexpected(*a->peripherals_error);
    // Counted only once the scripted error has been ruled out, so failed listings do not bring a
    // hidden device closer to appearing.
    const int listing = ++a->listings;
    std::vector<std::shared_ptr<c::Peripheral>> out;
    for (auto& [id, d] : st_->devices) {
      // With appear_after 2 the device is missing from listings 1 and 2 and present from listing 3
      // on.
      if (d->adapter != name_ || !d->listed || listing <= d->appear_after) continue;
      out.push_back(std::make_shared<SimPeripheral>(world_, st_, id));
    }
    return out;
  }

  // A look-up is a listing too: it is recorded and counted as one.
  Result<std::shared_ptr<c::Peripheral>> find_peripheral(const c::PeripheralId& wanted) override {
    std::lock_guard lk(st_->mu);
    st_->record("peripherals " + name_);
    auto* a = st_->adapter(name_);
    if (a->peripherals_error) return std::unexpected(*a->peripherals_error);
    const int listing = ++a->listings;
    auto* d = st_->device(wanted.text);
    // Not finding the device is a success with an empty pointer, and the same conditions apply as
    // in a full listing.
    if (!d || d->adapter != name_ || !d->listed || listing <= d->appear_after) return std::shared_ptr<c::Peripheral>();
    return std::make_shared<SimPeripheral>(world_, st_, wanted.text);
  }

 private:
  std::shared_ptr<SimWorld> world_;
  SimWorld::State* st_;
  std::string name_;
};

class SimManager : public c::Manager {
 public:
  SimManager(std::shared_ptr<SimWorld> world, SimWorld::State* st) : world_(std::move(world)), st_(st) {}

  Result<std::vector<std::shared_ptr<c::Adapter>>> adapters() override {
    std::lock_guard lk(st_->mu);
    st_->record("adapters");
    // A lost connection outranks the scripted error of the listing.
    if (st_->connection_lost) return std::unexpected(*st_->connection_lost);
    if (st_->adapters_error) return std::unexpected(*st_->adapters_error);
    std::vector<std::shared_ptr<c::Adapter>> out;
    for (auto& [name, _] : st_->adapters) out.push_back(std::make_shared<SimAdapterImpl>(world_, st_, name));
    return out;
  }

  std::optional<std::string> connection_lost() override {
    std::lock_guard lk(st_->mu);
    return st_->connection_lost;
  }

 private:
  std::shared_ptr<SimWorld> world_;
  SimWorld::State* st_;
};

}  // namespace

// The counter's usual service with one characteristic for writing and one for notifications. The
// handles are left empty for with_handles() to fill in.
std::vector<c::Service> counter_layout() {
  c::Service s;
  s.uuid = c::kCounterService;
  s.characteristics.push_back(c::Characteristic{c::kCounterWriteChar, c::kCounterService,
                                                c::char_prop::write | c::char_prop::write_without_response, ""});
  s.characteristics.push_back(c::Characteristic{c::kCounterNotifyChar, c::kCounterService, c::char_prop::notify, ""});
  return {s};
}

// --- SimWorld ----------------------------------------------------------------------------------

SimWorld::SimWorld() : state_(std::make_unique<State>()) {}
// Runs once the last manager, adapter or peripheral handle has gone too, since each shares
// ownership. Streams may outlive the world in their readers' hands, so they are closed here.
SimWorld::~SimWorld() {
  std::lock_guard lk(state_->mu);
  for (auto& [_, a] : state_->adapters) close_all(a->streams);
  for (auto& [_, d] : state_->devices) close_all(d->streams);
}

// shared_from_this() and weak_from_this() work only on an object owned by a shared_ptr, so a world
// has to be made this way.
std::shared_ptr<SimWorld> SimWorld::create() { return std::shared_ptr<SimWorld>(new SimWorld()); }

c::ManagerFactory SimWorld::factory() {
  // Held weakly, so that a stored factory does not keep the world alive; once the world has gone,
  // calling it returns an error.
  std::weak_ptr<SimWorld> weak = weak_from_this();
  return [weak]() -> Result<std::shared_ptr<c::Manager>> {
    auto world = weak.lock();
    if (!world) return std::unexpected(std::string("simulated central is gone"));
    return world->manager();
  };
}

Result<std::shared_ptr<c::Manager>> SimWorld::manager() {
  std::lock_guard lk(state_->mu);
  state_->record("manager");
  if (state_->manager_error) return std::unexpected(*state_->manager_error);
  return std::make_shared<SimManager>(shared_from_this(), state_.get());
}

// The text stays in force for later calls until it is set to nullopt, as with the other fail_
// methods.
void SimWorld::fail_manager(std::optional<std::string> text) {
  std::lock_guard lk(state_->mu);
  state_->manager_error = std::move(text);
}

void SimWorld::fail_adapters(std::optional<std::string> text) {
  std::lock_guard lk(state_->mu);
  state_->adapters_error = std::move(text);
}

// Closes the event streams and makes later adapter listings fail with this text. Device links and
// their notification streams are not touched, and manager() still succeeds.
void SimWorld::lose_connection(std::string text) {
  std::lock_guard lk(state_->mu);
  state_->connection_lost = std::move(text);
  for (auto& [_, a] : state_->adapters) close_all(a->streams);
}

SimAdapter& SimWorld::add_adapter(std::string name) {
  std::lock_guard lk(state_->mu);
  auto a = std::make_unique<AdapterData>();
  a->handle.reset(new SimAdapter(this, name));
  a->info = fmt::format("{} (simulated)", name);
  // Taken before the entry is moved into the list; the reference stays valid because the move
  // passes on only the owning pointer.
  SimAdapter& h = *a->handle;
  state_->adapters.emplace_back(std::move(name), std::move(a));
  return h;
}

// The name must have been added before.
SimAdapter& SimWorld::adapter(const std::string& name) {
  std::lock_guard lk(state_->mu);
  return *state_->adapter(name)->handle;
}

SimDevice& SimWorld::add_device(std::string id, std::string adapter) {
  std::lock_guard lk(state_->mu);
  auto d = std::make_unique<DeviceData>();
  d->handle.reset(new SimDevice(this, c::PeripheralId{id}));
  d->adapter = std::move(adapter);
  d->layout = with_handles(id, counter_layout());
  SimDevice& h = *d->handle;
  // The raw pointer and the copy of the id are taken before the next line moves both away.
  state_->devices_by_id.emplace(id, d.get());  // the first device of an id is the one found
  state_->devices.emplace_back(std::move(id), std::move(d));
  return h;
}

SimDevice& SimWorld::device(const std::string& id) {
  std::lock_guard lk(state_->mu);
  return *state_->device(id)->handle;
}

std::vector<SimCall> SimWorld::timeline() const {
  std::lock_guard lk(state_->mu);
  return state_->timeline;
}

// Matches from the start of the entry, so "connect" finds "connect A" but not "disconnect A".
std::vector<std::string> SimWorld::calls(std::string_view prefix) const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> out;
  for (const auto& call : state_->timeline)
    if (call.what.starts_with(prefix)) out.push_back(call.what);
  return out;
}

void SimWorld::record_calls(bool on) {
  std::lock_guard lk(state_->mu);
  state_->recording = on;
}

void SimWorld::clear_timeline() {
  std::lock_guard lk(state_->mu);
  state_->timeline.clear();
}

// --- SimAdapter --------------------------------------------------------------------------------

#define ADAPTER_DATA                      \
  std::lock_guard lk(world_->state_->mu); \
  AdapterData& a = *world_->state_->adapter(name_)

// ADAPTER_DATA holds the world's mutex until the method returns and binds `a` to this adapter's
// entry, so the methods using it must not call others that lock.
void SimAdapter::set_info(std::string text) {
  ADAPTER_DATA;
  a.info = std::move(text);
}
void SimAdapter::fail_info(std::optional<std::string> text) {
  ADAPTER_DATA;
  a.info_error = std::move(text);
}
// Replaces the steps not yet used instead of adding to them; the other script_ methods do the
// same.
void SimAdapter::script_start_scan(std::vector<Step> steps) {
  ADAPTER_DATA;
  a.start_scan.assign(steps.begin(), steps.end());
}
void SimAdapter::fail_stop_scan(std::optional<std::string> text) {
  ADAPTER_DATA;
  a.stop_error = std::move(text);
}
void SimAdapter::fail_events(std::optional<std::string> text) {
  ADAPTER_DATA;
  a.events_error = std::move(text);
}
void SimAdapter::fail_peripherals(std::optional<std::string> text) {
  ADAPTER_DATA;
  a.peripherals_error = std::move(text);
}
void SimAdapter::push(const c::CentralEvent& ev) {
  ADAPTER_DATA;
  send_all(a.streams, ev);
}
void SimAdapter::push_after(std::chrono::milliseconds delay, c::CentralEvent ev) {
  std::weak_ptr<SimWorld> weak = world_->weak_from_this();
  // The name is copied because this handle may be gone when the task wakes; in that case the event
  // is dropped. Otherwise the adapter is looked up afresh and push() does its own locking.
  rt::spawn([weak, delay, ev = std::move(ev), name = name_] {
    rt::sleep_for(delay);
    if (auto world = weak.lock()) world->adapter(name).push(ev);
  });
}
void SimAdapter::advertise(const c::PeripheralId& id, c::ManufacturerData data) {
  std::lock_guard lk(world_->state_->mu);
  // The data is merged into the device's properties by company id: an entry under a new id is
  // added, one under the same id is replaced and the others stay. An id without a device still
  // produces the event.
  if (auto* d = world_->state_->device(id.text)) {
    for (const auto& [cid, bytes] : data) d->mfg[cid] = bytes;
  }
  send_all(world_->state_->adapter(name_)->streams, c::event::ManufacturerDataAdvertisement{id, std::move(data)});
}
// Ends only the streams open now; a later events() call gets a working one.
void SimAdapter::end_events() {
  ADAPTER_DATA;
  close_all(a.streams);
}
std::size_t SimAdapter::open_streams() const {
  ADAPTER_DATA;
  // A stream counts only while its reader still holds it, so entries of readers that have gone are
  // removed before counting.
  std::erase_if(a.streams, [](auto& w) { return w.expired(); });
  return a.streams.size();
}

#undef ADAPTER_DATA

// --- SimDevice ---------------------------------------------------------------------------------

#define DEVICE_DATA                       \
  std::lock_guard lk(world_->state_->mu); \
  DeviceData& d = *world_->state_->device(id_.text)

// DEVICE_DATA works like its adapter counterpart: the lock lasts for the whole method and `d` is
// this device's entry.
void SimDevice::set_local_name(std::optional<std::string> name) {
  DEVICE_DATA;
  d.local_name = std::move(name);
}
void SimDevice::set_rssi(std::optional<std::int16_t> rssi) {
  DEVICE_DATA;
  d.rssi = rssi;
}
void SimDevice::set_no_properties(bool none) {
  DEVICE_DATA;
  d.no_properties = none;
}
void SimDevice::fail_properties(std::optional<std::string> text) {
  DEVICE_DATA;
  d.properties_error = std::move(text);
}
void SimDevice::appear_after_listings(int n) {
  DEVICE_DATA;
  // Counts from the listings already made: after 3 of them, n = 2 gives 5, so the device first
  // shows in the sixth. With n = 0 it shows in the next one.
  d.appear_after = world_->state_->adapter(d.adapter)->listings + n;
}
void SimDevice::set_listed(bool listed) {
  DEVICE_DATA;
  d.listed = listed;
}
// Setting true only marks the device as connected, with no event and no step used. Setting false
// is a full link loss, with its event and closed streams.
void SimDevice::set_connected(bool connected) {
  DEVICE_DATA;
  if (!connected) {
    world_->state_->drop_link(id_.text, d);
  } else {
    d.connected = true;
  }
}
void SimDevice::fail_is_connected(std::optional<std::string> text) {
  DEVICE_DATA;
  d.is_connected_error = std::move(text);
}
void SimDevice::script_connect(std::vector<Step> steps) {
  DEVICE_DATA;
  d.connect.assign(steps.begin(), steps.end());
}
void SimDevice::script_disconnect(std::vector<Step> steps) {
  DEVICE_DATA;
  d.disconnect.assign(steps.begin(), steps.end());
}
// Changes what the device offers; the central goes on with its known services until the next
// discovery.
void SimDevice::set_layout(std::vector<c::Service> layout) {
  DEVICE_DATA;
  d.layout = with_handles(id_.text, std::move(layout));
}
// Sets what the central believes without a discovery. Empty handles are numbered by position in
// this list, so the notify characteristic given alone becomes char0, while in the usual layout it
// is char1.
void SimDevice::set_known_services(std::vector<c::Service> known) {
  DEVICE_DATA;
  d.known = with_handles(id_.text, std::move(known));
}
// Same result as a successful discovery without a script, but with no timeline entry, and it works
// without a link.
void SimDevice::know_layout() {
  DEVICE_DATA;
  d.known = d.layout;
}
void SimDevice::script_discovery(std::vector<DiscoveryStep> steps) {
  DEVICE_DATA;
  d.discovery.assign(steps.begin(), steps.end());
}
void SimDevice::script_subscribe(std::vector<Step> steps) {
  DEVICE_DATA;
  d.subscribe.assign(steps.begin(), steps.end());
}
void SimDevice::script_unsubscribe(std::vector<Step> steps) {
  DEVICE_DATA;
  d.unsubscribe.assign(steps.begin(), steps.end());
}
void SimDevice::fail_notifications(std::optional<std::string> text) {
  DEVICE_DATA;
  d.notifications_error = std::move(text);
}
void SimDevice::script_writes(std::vector<Step> steps) {
  DEVICE_DATA;
  d.writes.assign(steps.begin(), steps.end());
}
// Adds a rule and keeps the earlier ones. Matching is by prefix, so a rule for "@get" also catches
// "@getname/".
void SimDevice::reply(std::string prefix, std::vector<Chunk> chunks) {
  DEVICE_DATA;
  d.replies.emplace_back(std::move(prefix), std::move(chunks));
}
void SimDevice::set_counter_name(std::string name) {
  DEVICE_DATA;
  d.counter_name = std::move(name);
}
// Sends bytes that no command asked for; like any reply they are lost unless the notify
// characteristic is subscribed.
void SimDevice::notify(std::string bytes) {
  DEVICE_DATA;
  world_->state_->deliver(id_.text, d, bytes);
}
void SimDevice::drop_link() {
  DEVICE_DATA;
  world_->state_->drop_link(id_.text, d);
}
bool SimDevice::connected() const {
  DEVICE_DATA;
  return d.connected;
}
// True only for the counter's notify characteristic; a subscription to another one does not count.
bool SimDevice::subscribed() const {
  DEVICE_DATA;
  return world_->state_->notifying_char(d).has_value();
}
std::string SimDevice::counter_name() const {
  DEVICE_DATA;
  return d.counter_name;
}
// Holds completed commands only, in order of arrival and across link losses; an unfinished one
// stays in the buffer.
std::vector<std::string> SimDevice::commands() const {
  DEVICE_DATA;
  return d.commands;
}

#undef DEVICE_DATA

}  // namespace tallymere::testing
