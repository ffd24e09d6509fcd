/*
 * Runs a private D-Bus daemon and a Python mock of BlueZ as child processes and drives the mock
 * over its stdin and stdout. The constructor writes the bus configuration, starts the daemon,
 * takes the bus address from its first output line and exports it before the mock starts, because
 * the mock inherits the environment. After that each operation is one JSON line sent and one JSON
 * line read back through control(), so requests must not overlap. Both children are tracked by
 * process id, where -1 means not running, and both are reaped on the way out.
 */
#include "support/mock_bluez.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// Handed to posix_spawn, so a child sees the variables set with setenv up to that moment.
extern char** environ;

namespace tallymere::testing {
namespace {

using namespace std::chrono_literals;

// Reads errno when called, so it belongs directly after the call that failed.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Starts argv[0] with the given pipes as its stdin/stdout (-1: /dev/null) and stderr into `log`.
pid_t spawn(const std::vector<std::string>& argv, int child_in, int child_out, const std::string& log,
            const std::vector<int>& close_in_child) {
  // File actions run in the child in the order they are added, so the redirections come before the
  // extra closes.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so a pipe made with O_CLOEXEC reaches the new program
  // only as descriptor 0 or 1.
  if (child_in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, child_in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (child_out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, child_out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // Appending keeps the output of an earlier mock when it is stopped and started again on the same
  // log.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&fa, fd);
  // The pointers refer to the strings in argv, which outlive the call, and the list has to end
  // with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno, so it is stored there for
  // errno_text.
  if (rc != 0) {
    errno = rc;
    throw std::runtime_error(errno_text(("cannot start " + argv[0]).c_str()));
  }
  return pid;
}

// Ends one child: a polite signal first, then SIGKILL; always reaps it.
void end_process(pid_t& pid, int first_signal) {
  // Besides skipping a child that was never started, this keeps kill from getting 0 or -1, which
  // would address whole groups of processes.
  if (pid <= 0) return;
  if (first_signal) kill(pid, first_signal);
  // Polls for about 3 seconds (300 times 10 ms). With first_signal 0 this is purely a chance for
  // the child to leave by itself.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(10'000);
  }
  // SIGKILL cannot be caught, so the blocking wait after it ends and leaves no zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Returns one line without its newline and leaves the bytes after it in `pending` for the next
// call: from "a\nb" it returns "a" and keeps "b". A line that is already buffered is returned even
// if the limit has run out.
std::string read_line_from(int fd, std::string& pending, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    // The cast truncates, so less than a millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) throw std::runtime_error("mock BlueZ: no answer in time");
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that ran out of time returns 0; the next round finds no time left and throws.
    if (n <= 0) continue;
    char buf[65536];
    const ssize_t got = read(fd, buf, sizeof buf);
    // Zero bytes mean that the writing end is closed, which happens when the child exits.
    if (got <= 0) throw std::runtime_error("mock BlueZ: the process ended");
    pending.append(buf, static_cast<std::size_t>(got));
  }
}

// The constructor fills in @DIR@ and @POLICY@. The extra rules stand last because in a bus policy
// the last matching rule decides, so a deny there overrides the allow rules above it.
const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    @POLICY@
  </policy>
</busconfig>
)";

}  // namespace

MockBluez::MockBluez() : MockBluez(Options{}) {}

MockBluez::MockBluez(Options options) {
  // A mock that died must fail the test, not kill it on the next write.
  signal(SIGPIPE, SIG_IGN);
  std::string config = kConfig;
  config.replace(config.find("@DIR@"), 5, dir());
  config.replace(config.find("@POLICY@"), 8, options.policy);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(dir() + "/system.conf") << config;

  int addr_pipe[2];
  if (pipe2(addr_pipe, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe"));
  daemon_pid_ = spawn(
      {"/usr/bin/dbus-daemon", "--config-file=" + dir() + "/system.conf", "--nofork", "--print-address=1"}, -1,
      addr_pipe[1], dir() + "/dbus-daemon.log", {});
  // With the parent's copy of the writing end closed, a daemon that dies early shows as end of
  // file at once rather than after the full 10 seconds.
  close(addr_pipe[1]);
  std::string pending;
  // The destructor does not run for a constructor that throws, so the daemon has to be ended here,
  // and likewise when the mock fails to start.
  try {
    address_ = read_line_from(addr_pipe[0], pending, 10s);
  } catch (...) {
    close(addr_pipe[0]);
    end_process(daemon_pid_, SIGTERM);
    throw;
  }
  close(addr_pipe[0]);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  if (options.start_bluez) {
    try {
      start_bluez();
    } catch (...) {
      end_process(daemon_pid_, SIGTERM);
      throw;
    }
  }
}

MockBluez::~MockBluez() {
  stop_bluez();
  end_process(daemon_pid_, SIGTERM);
}

// Does nothing while a mock is running; after stop_bluez() it starts a fresh one on the same bus.
void MockBluez::start_bluez() {
  if (mock_pid_ > 0) return;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe"));
  // Debian's dbus and dbusmock modules live with the system python.
  mock_pid_ = spawn({"/usr/bin/python3", std::string(TALLYMERE_MOCK_BLUEZ_DIR) + "/mock_bluez.py"}, in[0], out[1],
                    dir() + "/mock.log", {});
  // The child now holds the only copies of these ends, so its exit is seen as end of file on
  // from_mock_.
  close(in[0]);
  close(out[1]);
  to_mock_ = in[1];
  from_mock_ = out[0];
  // Bytes left over from a previous mock would otherwise be read as the first line of this one.
  pending_.clear();
  std::string ready;
  try {
    ready = read_reply(20s);
  } catch (const std::exception& e) {
    // The mock's log goes into the exception, since the reason for a failed start, such as a
    // Python traceback, is on its stderr.
    std::ifstream log(dir() + "/mock.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    stop_bluez();
    throw std::runtime_error(std::string(e.what()) + "\n" + text);
  }
  if (ready.find("ready") == std::string::npos) throw std::runtime_error("mock BlueZ did not start: " + ready);
}

void MockBluez::stop_bluez() {
  if (mock_pid_ <= 0) return;
  // Closing its input ends the mock's main loop; a signal only if it does not.
  close(to_mock_);
  to_mock_ = -1;
  // No first signal: the closed input gets about 3 seconds to take effect before SIGKILL.
  // from_mock_ stays open until then, so the mock can still write while it shuts down.
  end_process(mock_pid_, 0);
  close(from_mock_);
  from_mock_ = -1;
}

void MockBluez::stop_bus() {
  // The daemon first, so that clients see the connection reset rather than org.bluez leaving.
  end_process(daemon_pid_, SIGTERM);
  // Afterwards both process ids are -1, so the destructor has nothing left to end.
  stop_bluez();
}

std::string MockBluez::read_reply(std::chrono::milliseconds limit) {
  return read_line_from(from_mock_, pending_, limit);
}

nlohmann::json MockBluez::control(const nlohmann::json& request) {
  if (mock_pid_ <= 0) throw std::runtime_error("mock BlueZ is not running");
  // dump() escapes newlines inside strings, so the request stays on one line, which is what
  // separates messages here.
  const std::string line = request.dump() + "\n";
  std::size_t off = 0;
  // A pipe may accept only part of a long request, so writing goes on from the offset reached.
  while (off < line.size()) {
    const ssize_t n = write(to_mock_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(errno_text("write to mock BlueZ"));
    off += static_cast<std::size_t>(n);
  }
  auto reply = nlohmann::json::parse(read_reply(30s));
  // A reply without "ok" counts as a refusal, and the exception carries both the request and the
  // mock's error text.
  if (!reply.value("ok", false))
    throw std::runtime_error("mock BlueZ refused " + request.dump() + ": " + reply.value("error", std::string("?")));
  return reply;
}

void MockBluez::add_adapter(const std::string& name, bool powered, const std::string& address) {
  control({{"op", "add_adapter"}, {"name", name}, {"powered", powered}, {"address", address}});
}

void MockBluez::set_powered(bool powered, const std::string& adapter) {
  control({{"op", "set_powered"}, {"adapter", adapter}, {"powered", powered}});
}

// Taken by value so that the operation can be added; an "op" given by the caller is overwritten.
void MockBluez::add_device(nlohmann::json device) {
  device["op"] = "add_device";
  control(device);
}

// A reply that lacks "heard" is read as not heard.
bool MockBluez::advertise(nlohmann::json advert) {
  advert["op"] = "advertise";
  return control(advert).value("heard", false);
}

void MockBluez::remove_device(const std::string& address, const std::string& adapter) {
  control({{"op", "remove_device"}, {"address", address}, {"adapter", adapter}});
}

void MockBluez::script(const std::string& address, nlohmann::json script) {
  control({{"op", "script"}, {"address", address}, {"script", std::move(script)}});
}

void MockBluez::drop_link(const std::string& address) { control({{"op", "drop_link"}, {"address", address}}); }

nlohmann::json MockBluez::device_state(const std::string& address) {
  return control({{"op", "device_state"}, {"address", address}});
}

nlohmann::json MockBluez::adapter_state(const std::string& adapter) {
  return control({{"op", "adapter_state"}, {"adapter", adapter}});
}

// The whole journal is fetched and filtered here, keeping its order; an empty `call` keeps every
// entry.
std::vector<nlohmann::json> MockBluez::journal(const std::string& call) {
  std::vector<nlohmann::json> out;
  const nlohmann::json reply = control({{"op", "journal"}});
  for (const auto& entry : reply["journal"]) {
    if (call.empty() || entry["call"] == call) out.push_back(entry);
  }
  return out;
}

void MockBluez::clear_journal() { control({{"op", "clear_journal"}}); }

}  // namespace tallymere::testing
