/*
 * Runs the Python server as a child process and talks to it over two pipes, one line of JSON each
 * way. The constructor starts it and reads a first line with the ports and the CA file. After
 * that, route, requests and clear go through control, which writes one request and waits for its
 * reply. They share the pipes and the pending_ buffer without a lock, so calls must not overlap.
 * stop ends the process, both from the destructor and when the constructor fails.
 */
#include "support/https_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "app_config.hpp"

extern char** environ;

namespace tallymere::testing {
namespace {

using namespace std::chrono_literals;

// Three bytes make 24 bits, written as four 6-bit digits, with "=" for digits that have no input.
// The single byte "A" (0x41) gives the indices 16 and 16, thus "QQ==". The casts to unsigned char
// keep bytes above 0x7F from being sign-extended over their neighbours.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::runtime_error failure(const std::string& what) { return std::runtime_error("HTTPS test server: " + what); }

}  // namespace

std::vector<std::string> LocalHttpsServer::default_hosts() {
  return {config::kUpdateHost, config::kWebHost, config::kMarketplaceItemHost, config::kMallDetailHost,
          "files.example"};
}

LocalHttpsServer::LocalHttpsServer(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
  // A server that died must fail the test, not kill it on the next write.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as its
  // input and output stay open. If the child inherited the write end of its own input, it would
  // not see the end of input when stop closes ours.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw failure(std::strerror(errno));
  std::string joined;
  for (const auto& h : hosts_) joined += (joined.empty() ? "" : ",") + h;
  std::vector<std::string> argv = {"/usr/bin/python3", TALLYMERE_HTTPS_SERVER_SCRIPT, "--hosts", joined};
  // These pointers refer into the strings of argv, which must stay unchanged until the spawn. The
  // list has to end in a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here too; with out[1] still open in this process, read_line would
  // get no end of file when the child dies.
  close(in[0]);
  close(out[1]);
  to_server_ = in[1];
  from_server_ = out[0];
  // posix_spawn returns the error number instead of setting errno. pid_ is unspecified after a
  // failure, so it is reset first and stop only closes the pipes.
  if (rc != 0) {
    pid_ = -1;
    stop();
    throw failure(fmt::format("cannot start python3: {}", std::strerror(rc)));
  }
  try {
    auto info = nlohmann::json::parse(read_line());
    https_port_ = info.at("https_port").get<int>();
    http_port_ = info.at("http_port").get<int>();
    ca_file_ = info.at("ca_file").get<std::string>();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // pipes are released here.
    stop();
    throw;
  }
}

LocalHttpsServer::~LocalHttpsServer() { stop(); }

// Each handle is set to -1 once released, so a second call does nothing.
void LocalHttpsServer::stop() {
  // Closing its input ends the server; it removes its certificates on the way out.
  if (to_server_ >= 0) close(std::exchange(to_server_, -1));
  if (pid_ > 0) {
    // Waits up to 500 times 10 ms, about 5 seconds, for the child to leave by itself. Once it has
    // been reaped here, the next waitpid returns -1, not 0, and the kill is skipped.
    for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) usleep(10'000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (from_server_ >= 0) close(std::exchange(from_server_, -1));
}

// Returns one line without its newline and keeps what came after it in pending_ for the next call.
// The 20 seconds cover the whole line, not each read.
std::string LocalHttpsServer::read_line() {
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) throw failure("no answer in time");
    pollfd p{from_server_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (n <= 0) continue;
    char buf[65536];
    const ssize_t got = read(from_server_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw failure("the process ended");
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

// dump() escapes newlines inside strings, so a request stays one line. A pipe may take only part
// of it, so the loop writes on from where the last write stopped. A reply without "ok" counts as a
// failure.
nlohmann::json LocalHttpsServer::control(const nlohmann::json& request) {
  std::string line = request.dump() + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = write(to_server_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw failure("cannot write to the process");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto reply = nlohmann::json::parse(read_line());
  if (!reply.value("ok", false)) throw failure(reply.value("error", std::string("unknown error")));
  return reply;
}

std::vector<platform::http::ConnectTo> LocalHttpsServer::connect_to() const {
  std::vector<platform::http::ConnectTo> out;
  for (const auto& h : hosts_) {
    out.push_back({h, 443, "127.0.0.1", https_port_});
    out.push_back({h, 80, "127.0.0.1", http_port_});
  }
  return out;
}

// Entries are host:port:address:port, joined by commas, the last port being the one the server
// really listens on.
std::string LocalHttpsServer::connect_to_env() const {
  std::string out;
  for (const auto& c : connect_to())
    out += fmt::format("{}{}:{}:{}:{}", out.empty() ? "" : ",", c.host, c.port, c.address, c.address_port);
  return out;
}

void LocalHttpsServer::export_environment() const {
  setenv("TALLYMERE_HTTP_CA_FILE", ca_file_.c_str(), 1);
  setenv("TALLYMERE_HTTP_CONNECT_TO", connect_to_env().c_str(), 1);
}

// The CA file replaces the one in the options, while the mappings are added after those already
// there.
void LocalHttpsServer::apply(platform::http::Options& options) const {
  options.ca_file = ca_file_;
  auto mappings = connect_to();
  options.connect_to.insert(options.connect_to.end(), mappings.begin(), mappings.end());
}

void LocalHttpsServer::route(const std::string& path, nlohmann::json response) {
  // Bodies travel to the server as base64, so any bytes can be served.
  if (auto it = response.find("body"); it != response.end() && it->is_string()) {
    // JSON text must be valid UTF-8, and dump() would throw on a raw body with other bytes.
    response["body_base64"] = base64(it->get_ref<const std::string&>());
    response.erase("body");
  }
  response["op"] = "route";
  response["path"] = path;
  control(response);
}

std::vector<nlohmann::json> LocalHttpsServer::requests() {
  return control({{"op", "requests"}}).at("requests").get<std::vector<nlohmann::json>>();
}

void LocalHttpsServer::clear() { control({{"op", "clear"}}); }

// Byte 251 starts again at 0. As 251 is prime, the pattern does not line up with power-of-two
// buffers, so a lost or repeated block of 4096 bytes changes the content.
std::string LocalHttpsServer::pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace tallymere::testing
