#pragma once
// The client's own connection to the system bus and its event-loop thread: BlueZ's signals are
// applied to the object cache as they arrive (only those of the current owner of org.bluez), and
// method calls go out from any thread.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluez/bluez.hpp"
#include "platform/bluez/object_cache.hpp"

namespace tallymere::central::bluez {

class BusConnection {
 public:
  static Result<std::shared_ptr<BusConnection>> open(const BluezOptions& options);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  const BluezOptions& options() const { return options_; }

  // Calls a BlueZ method; the reply, or the D-Bus error as text.
  Result<sdbus::MethodReply> call(const std::string& path, const char* iface, const char* method,
                                  const std::function<void(sdbus::MethodCall&)>& args,
                                  std::chrono::milliseconds timeout);

  std::mutex mu;
  std::condition_variable changed;  // notified after every applied signal
  ObjectCache cache;                // guarded by mu

 private:
  explicit BusConnection(const BluezOptions& options) : options_(options) {}
  void on_interfaces_added(sdbus::Message& msg);
  void on_interfaces_removed(sdbus::Message& msg);
  void on_properties_changed(sdbus::Message& msg);
  void on_name_owner_changed(sdbus::Message& msg);
  bool from_bluez(const sdbus::Message& msg);  // mu held
  // The event-loop thread. A lost bus connection ends the loop with an exception; it becomes the
  // failure of every later call and the end of every stream, never an abort of the process.
  void run_event_loop();

  BluezOptions options_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::vector<sdbus::Slot> slots_;
  std::thread loop_;
};

}  // namespace tallymere::central::bluez
