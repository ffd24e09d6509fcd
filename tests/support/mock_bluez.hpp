#pragma once
// A mock BlueZ on a private system-type D-Bus: a dbus-daemon of its own plus python3-dbusmock with
// our template (mock_bluez/bluez_counter.py), driven by JSON requests. Every process it starts is
// ended by its id when the object goes.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace tallymere::testing {

class MockBluez {
 public:
  struct Options {
    bool start_bluez = true;  // false: the bus only, org.bluez absent
    // Rules added to the bus's default policy after its allow-all rules, as bus configuration XML
    // (`<deny send_destination="org.bluez"/>`: a policy that keeps clients from BlueZ).
    std::string policy;
  };

  // Throws std::runtime_error when the bus or the mock cannot be started. Points
  // DBUS_SYSTEM_BUS_ADDRESS of this process at the private bus.
  MockBluez();
  explicit MockBluez(Options options);
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  const std::string& bus_address() const { return address_; }

  // One request to the mock ({"op": ...}); its reply, or std::runtime_error with the mock's text.
  nlohmann::json control(const nlohmann::json& request);

  void start_bluez();
  // Ends the mock: org.bluez leaves the bus.
  void stop_bluez();
  // Ends the bus daemon itself (and the mock with it): every client loses its connection.
  void stop_bus();

  void add_adapter(const std::string& name = "hci0", bool powered = true,
                   const std::string& address = "00:11:22:33:44:55");
  void set_powered(bool powered, const std::string& adapter = "hci0");
  // {"address": ..., "name", "rssi", "mfg": {"2007": hex}, "connected", "script": {...}}
  void add_device(nlohmann::json device);
  // Heard only while the adapter discovers; returns whether it was.
  bool advertise(nlohmann::json advert);
  void remove_device(const std::string& address, const std::string& adapter = "hci0");
  void script(const std::string& address, nlohmann::json script);
  void drop_link(const std::string& address);
  nlohmann::json device_state(const std::string& address);
  nlohmann::json adapter_state(const std::string& adapter = "hci0");
  // The calls BlueZ received, in order; optionally only those named `call`.
  std::vector<nlohmann::json> journal(const std::string& call = "");
  void clear_journal();

 private:
  std::string read_reply(std::chrono::milliseconds limit);

  // The bus configuration and the logs of the bus and of the mock.
  TempDir dir_{"tallymere-bluez"};
  std::string dir() const { return dir_.path().string(); }
  std::string address_;
  pid_t daemon_pid_ = -1;
  pid_t mock_pid_ = -1;
  int to_mock_ = -1;
  int from_mock_ = -1;
  std::string pending_;
};

}  // namespace tallymere::testing
