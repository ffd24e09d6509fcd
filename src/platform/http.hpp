#pragma once
// HTTPS requests. The peer's certificate and host name are always verified; redirects are limited
// in number and in scheme; time limits cover the connection, the wait for the response and a body
// that stalls or trickles; request headers go out in the caller's order; bodies are streamed to the caller or
// collected with a size limit. One Client serves any number of requests, each on its own
// connection state; requests may run on any thread.
//
//   http::Options o;
//   o.total_timeout = std::chrono::seconds(30);
//   o.max_body_bytes = 16 << 20;
//   if (auto seams = http::add_environment_seams(o); !seams) return fail(seams.error());
//   auto client = http::Client::create(o);              // fails with a description
//   auto r = client->get(url, {{"Accept", "text/html"}});
//   if (!r) ...r.error().stage, r.error().description   // no response / broken body
//   else if (r->head.status != 200) ...http::status_text(r->head.status)
//   else use(r->body);
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallymere::platform::http {

using Header = std::pair<std::string, std::string>;

// Connections for `host`:`port` go to `address`:`address_port` instead; the certificate must
// still be valid for `host`. Only loopback addresses are accepted (a seam for tests).
struct ConnectTo {
  std::string host;
  int port = 443;
  std::string address;  // "127.0.0.1", "::1" or "localhost"
  int address_port = 0;
};

struct Options {
  using ms = std::chrono::milliseconds;
  // Zero means no limit of that kind.
  ms total_timeout{0};     // start of the request to the last byte of the body
  ms response_timeout{0};  // start of the request to the final response's status and headers
  ms connect_timeout{0};   // until the TCP and TLS connection is up
  ms idle_timeout{0};      // while the body is read: the longest time without a byte
  // While the body is read: fewer than `bytes_per_second` over any `window` fails it, so a body
  // that trickles in cannot run for ever. Zero in either: no such limit.
  struct MinRate {
    std::uint64_t bytes_per_second = 0;
    ms window{0};
  } min_body_rate;
  int max_redirects = 10;  // 0: a redirect is the final response
  // Redirects may lead to https:// only; with this also to http://. The first address must
  // always be https://.
  bool allow_http_redirects = false;
  // A body longer than this fails the request (checked against the declared length as well).
  std::optional<std::uint64_t> max_body_bytes;
  // Trust only the certificate authorities of this PEM file instead of the system's store.
  std::optional<std::string> ca_file;
  std::vector<ConnectTo> connect_to;
};

// The test seams of the environment, added to `options`: TALLYMERE_HTTP_CA_FILE (a PEM file of
// trusted authorities) and TALLYMERE_HTTP_CONNECT_TO ("host:port:address:port", several joined
// by ","). Neither turns a check off. Fails on a malformed value.
std::expected<void, std::string> add_environment_seams(Options& options);
std::expected<ConnectTo, std::string> parse_connect_to(std::string_view entry);

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;                  // of the final response, as received
  std::optional<std::uint64_t> content_length;  // none when the response declares none
  std::string url;                              // the final address, after redirects

  // The first header of that name (case-insensitive), or none.
  const std::string* header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

enum class Stage {
  request,  // no final response: bad address, connection, TLS, time limit, redirects
  body,     // the final response arrived but its body broke off, stalled or was too long
  stopped,  // a handler of the caller asked to stop
};

struct Failure {
  Stage stage;
  std::string description;  // empty for Stage::stopped: the caller knows its reason
};

struct StreamHandler {
  // Once, with the final response, before any byte of its body. False stops the request.
  std::function<bool(const ResponseHead&)> on_head;
  // Each piece of the body as it arrives. False stops the request.
  std::function<bool(std::string_view)> on_chunk;
};

class Client {
 public:
  // Fails with a description when the options cannot be used.
  static std::expected<Client, std::string> create(Options options);

  // A GET whose body is handed to `handler` piece by piece. Returns the final head.
  std::expected<ResponseHead, Failure> stream(std::string_view url, const std::vector<Header>& headers,
                                              const StreamHandler& handler) const;
  // A GET whose body is collected whole (at most max_body_bytes, when set). Any status is a
  // response; the caller judges it.
  std::expected<Response, Failure> get(std::string_view url, const std::vector<Header>& headers = {}) const;

  const Options& options() const { return options_; }

 private:
  explicit Client(Options options) : options_(std::move(options)) {}
  Options options_;
};

// The standard reason phrase of a status ("Not Found"), or "<unknown status>".
std::string_view reason_phrase(int status);
// "404 Not Found"
std::string status_text(int status);

// The path of an absolute URL exactly as a URL parser writes it (percent escapes kept, dot
// segments resolved, spaces and bytes outside ASCII percent-encoded), without query or fragment.
// None when the text is not a URL.
std::optional<std::string> url_path(std::string_view url);

}  // namespace tallymere::platform::http
