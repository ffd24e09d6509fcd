#pragma once
// The local HTTPS server for tests (https_server/https_server.py) as a child process: loopback
// ports of its own, a test certificate authority made at start, scripted routes, and a record of
// the requests. Point a client at it with its CA file and connect-to mappings, so the addresses
// keep their real host names and the certificate checks stay on.
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"

namespace tallymere::testing {

class LocalHttpsServer {
 public:
  // `hosts`: the names the certificate is valid for, besides localhost and 127.0.0.1. Throws
  // std::runtime_error when the server cannot be started.
  explicit LocalHttpsServer(std::vector<std::string> hosts = default_hosts());
  ~LocalHttpsServer();
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  // The update, web shop and marketplace hosts of the build, and "files.example".
  static std::vector<std::string> default_hosts();

  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::vector<std::string>& hosts() const { return hosts_; }

  // Each host on port 443 to the HTTPS port and on port 80 to the plain HTTP port.
  std::vector<platform::http::ConnectTo> connect_to() const;
  // The same as the value of TALLYMERE_HTTP_CONNECT_TO.
  std::string connect_to_env() const;
  // Sets TALLYMERE_HTTP_CA_FILE and TALLYMERE_HTTP_CONNECT_TO of this process to this server.
  void export_environment() const;
  // The CA file and mappings put into client options.
  void apply(platform::http::Options& options) const;

  // Serves `response` for `path` (exact target first, then the path without its query):
  // {"status", "headers": [[k, v]], "body" | "body_base64" | "body_size", "length": "auto" |
  // "none" | "chunked" | n, "chunk_size", "chunk_delay_ms", "delay_ms", "stall_ms", "endless"}. "body"
  // may hold any bytes; "endless": true sends pattern bytes after it until the client leaves.
  void route(const std::string& path, nlohmann::json response);
  // [{"scheme", "method", "path", "headers": [[k, v]]}], oldest first.
  std::vector<nlohmann::json> requests();
  void clear();
  // One request to the server process; its reply, or std::runtime_error with its text.
  nlohmann::json control(const nlohmann::json& request);

  // The body that "body_size": n produces: byte i is i % 251.
  static std::string pattern_bytes(std::size_t n);

 private:
  std::string read_line();
  void stop();

  std::vector<std::string> hosts_;
  int https_port_ = 0, http_port_ = 0;
  std::string ca_file_;
  pid_t pid_ = -1;
  int to_server_ = -1, from_server_ = -1;
  std::string pending_;
};

}  // namespace tallymere::testing
