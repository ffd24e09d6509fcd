#pragma once
// An in-process BLE central for fast tests of the device link. A SimWorld holds adapters and
// counters whose behaviour is scripted: adverts and events, when a peripheral shows up in the
// adapter's cache, connect, discovery, subscribe and write results, and the counter's replies
// (split, late or never). Every call through the central interface is written to a timeline.
//
// Scripted results are queues: each call takes the next step, and an empty queue means success.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/central.hpp"

namespace tallymere::testing {

namespace c = tallymere::central;

// One scripted outcome: success or a failure text, after an optional delay.
struct Step {
  std::optional<std::string> error;
  std::chrono::milliseconds delay{0};

  static Step ok(std::chrono::milliseconds delay = {}) { return Step{std::nullopt, delay}; }
  static Step fail(std::string text, std::chrono::milliseconds delay = {}) { return Step{std::move(text), delay}; }
};

// One service discovery: a failure, or the services known afterwards (none: the whole layout).
struct DiscoveryStep {
  std::optional<std::string> error;
  std::optional<std::vector<c::Service>> known;
  std::chrono::milliseconds delay{0};
};

// A notification the counter sends, `delay` after the previous one (or after the write).
struct Chunk {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

struct SimCall {
  std::chrono::steady_clock::time_point at;
  // "connect aa:bb:..", "write aa:bb:.. 0000ffe1-.. request @flashled/"; a notification that
  // reached the subscribed notify characteristic: "notified aa:bb:.. flashledOK".
  std::string what;
};

// The counter's GATT layout: ffe0 with write ffe1 and notify ffe4.
std::vector<c::Service> counter_layout();

class SimWorld;

// Scripting handle of one adapter.
class SimAdapter {
 public:
  const std::string& name() const { return name_; }
  void set_info(std::string text);
  void fail_info(std::optional<std::string> text);
  void script_start_scan(std::vector<Step> steps);
  void fail_stop_scan(std::optional<std::string> text);
  void fail_events(std::optional<std::string> text);
  void fail_peripherals(std::optional<std::string> text);

  // Events to every open event stream of the adapter.
  void push(const c::CentralEvent& ev);
  void push_after(std::chrono::milliseconds delay, c::CentralEvent ev);
  // A manufacturer-data advertisement of `id`; also becomes the peripheral's cached data.
  void advertise(const c::PeripheralId& id, c::ManufacturerData data);
  // Ends every open event stream.
  void end_events();
  std::size_t open_streams() const;

 private:
  friend class SimWorld;
  SimAdapter(SimWorld* world, std::string name) : world_(world), name_(std::move(name)) {}
  SimWorld* world_;
  std::string name_;
};

// Scripting handle of one peripheral.
class SimDevice {
 public:
  const c::PeripheralId& id() const { return id_; }

  void set_local_name(std::optional<std::string> name);
  void set_rssi(std::optional<std::int16_t> rssi);
  // The central has no properties for it (properties() gives none).
  void set_no_properties(bool none);
  void fail_properties(std::optional<std::string> text);
  // Left out of the adapter's first `n` peripheral listings, then listed.
  void appear_after_listings(int n);
  void set_listed(bool listed);

  void set_connected(bool connected);
  void fail_is_connected(std::optional<std::string> text);
  void script_connect(std::vector<Step> steps);
  void script_disconnect(std::vector<Step> steps);
  // The full GATT database, and what the central knows of it now.
  void set_layout(std::vector<c::Service> layout);
  void set_known_services(std::vector<c::Service> known);
  void know_layout();
  void script_discovery(std::vector<DiscoveryStep> steps);
  void script_subscribe(std::vector<Step> steps);
  void script_unsubscribe(std::vector<Step> steps);
  void fail_notifications(std::optional<std::string> text);
  void script_writes(std::vector<Step> steps);

  // The counter's answer to commands starting with `prefix` (tried before its own answers,
  // latest rule first); an empty list: no answer at all.
  void reply(std::string prefix, std::vector<Chunk> chunks);
  // The name the counter reports to "@getname/" (and takes from "@setname").
  void set_counter_name(std::string name);
  // A notification now, from the notify characteristic (only delivered while subscribed).
  void notify(std::string bytes);
  // The link drops: disconnected, subscriptions gone, notification streams end.
  void drop_link();

  bool connected() const;
  bool subscribed() const;
  std::string counter_name() const;
  // Commands the counter received whole, in order ("@date20250303140509/").
  std::vector<std::string> commands() const;

 private:
  friend class SimWorld;
  SimDevice(SimWorld* world, c::PeripheralId id) : world_(world), id_(std::move(id)) {}
  SimWorld* world_;
  c::PeripheralId id_;
};

class SimWorld : public std::enable_shared_from_this<SimWorld> {
 public:
  static std::shared_ptr<SimWorld> create();
  ~SimWorld();

  // A manager over this world; fails while fail_manager is set.
  c::ManagerFactory factory();
  c::Result<std::shared_ptr<c::Manager>> manager();
  void fail_manager(std::optional<std::string> text);
  void fail_adapters(std::optional<std::string> text);
  // The platform can no longer be reached at all (for BlueZ: the system bus is gone): every open
  // event stream ends, managers report `text` as lost for good and fail to list adapters with it.
  void lose_connection(std::string text);

  SimAdapter& add_adapter(std::string name = "hci0");
  SimAdapter& adapter(const std::string& name = "hci0");
  // A peripheral known to `adapter`, with the counter's layout, not connected, services unknown.
  SimDevice& add_device(std::string id, std::string adapter = "hci0");
  SimDevice& device(const std::string& id);

  std::vector<SimCall> timeline() const;
  // The calls' texts, only those starting with `prefix` when given.
  std::vector<std::string> calls(std::string_view prefix = {}) const;
  void clear_timeline();
  // Off: calls are no longer written to the timeline (for long runs that would only fill it).
  void record_calls(bool on);

  struct State;  // everything behind the world's mutex

 private:
  friend class SimAdapter;
  friend class SimDevice;
  SimWorld();
  std::unique_ptr<State> state_;
};

}  // namespace tallymere::testing
