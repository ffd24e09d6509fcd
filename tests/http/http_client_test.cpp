// The HTTP client against the local HTTPS server: every request keeps its real host name and the
// certificate checks on; the test CA and connect-to mappings lead it to loopback.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "support/https_server.hpp"

namespace tallymere {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LocalHttpsServer;
namespace http = platform::http;

// The `.example` domain is reserved and has no public hosts, so requests to this name depend on
// the connect-to mapping.
const std::string kHost = "files.example";
std::string url(const std::string& path) { return "https://" + kHost + path; }

// GoogleTest builds a new fixture for each test, so every test has its own server, with no routes
// or recorded requests left from another one.
class HttpClientTest : public ::testing::Test {
 protected:
  // Throws because ASSERT macros need a function that returns void; GoogleTest reports the
  // exception as a failure of the test. `o` is a copy, so what `apply` adds does not reach the
  // caller's options.
  http::Client client(http::Options o = {}) {
    server.apply(o);
    auto c = http::Client::create(std::move(o));
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  LocalHttpsServer server;
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndReadsTheResponse) {
  server.route("/a", {{"status", 201}, {"body", "hello"}, {"headers", {{"X-One", "1"}, {"X-Two", "2"}}}});
  auto r = client().get(url("/a?q=1"), {{"Zeta", "z"}, {"Alpha", "a"}, {"Cache-Control", "no-cache"}});
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->head.content_length, 5u);
  EXPECT_EQ(r->head.url, url("/a?q=1"));
  // Header lookup ignores case, as "x-two" finds "X-Two", and an absent header gives a null
  // pointer.
  ASSERT_NE(r->head.header("x-two"), nullptr);
  EXPECT_EQ(*r->head.header("x-two"), "2");
  EXPECT_EQ(r->head.header("X-Three"), nullptr);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& h : reqs[0]["headers"]) names.push_back(h[0]);
  // An absent name gives `names.size()`, which is how the User-Agent check below proves that the
  // header was not sent.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Zeta"), pos("Alpha"));
  EXPECT_LT(pos("Alpha"), pos("Cache-Control"));
  EXPECT_EQ(pos("User-Agent"), static_cast<long>(names.size())) << "no user agent of our own";
}

TEST_F(HttpClientTest, StreamsTheBodyAfterTheHead) {
  const std::string body = LocalHttpsServer::pattern_bytes(300'000);
  // The three ways a body can end: at the declared length, at the last chunk, or when the
  // connection closes. Only "auto" declares a length, so `content_length` has to be empty for the
  // other two.
  for (std::string length : {"auto", "chunked", "none"}) {
    server.route("/big",
                 {{"body_size", body.size()}, {"length", length}, {"chunk_size", 65536}, {"chunk_delay_ms", 5}});
    std::vector<std::string> seen;
    std::string got;
    http::StreamHandler h;
    h.on_head = [&](const http::ResponseHead& head) {
      seen.push_back("head");
      EXPECT_EQ(head.content_length.has_value(), length == "auto") << length;
      return true;
    };
    h.on_chunk = [&](std::string_view piece) {
      // A run of chunks is recorded once, since the number of pieces depends on the network. The
      // expected {"head", "chunk"} then fails if a second head arrives or a head follows body
      // data.
      if (seen.back() != "chunk") seen.push_back("chunk");
      got.append(piece);
      return true;
    };
    auto r = client().stream(url("/big"), {}, h);
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(seen, (std::vector<std::string>{"head", "chunk"})) << length;
    EXPECT_EQ(got, body) << length;
  }
}

TEST_F(HttpClientTest, HandlersStopTheRequest) {
  server.route("/x", {{"body_size", 100'000}, {"chunk_size", 1000}});
  http::StreamHandler refuse_head;
  // Returning false from a handler ends the request with the stage `stopped`, which tells a stop
  // by the caller from a failure. After a refused head no chunk may be delivered, hence the count
  // of 0.
  refuse_head.on_head = [](const http::ResponseHead&) { return false; };
  int chunks = 0;
  refuse_head.on_chunk = [&](std::string_view) { return ++chunks, true; };
  auto r = client().stream(url("/x"), {}, refuse_head);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::stopped);
  EXPECT_EQ(chunks, 0);

  http::StreamHandler refuse_chunk;
  // `on_head` stays unset here: a missing handler does not stop the request, so it is the chunk
  // handler that does.
  refuse_chunk.on_chunk = [](std::string_view) { return false; };
  r = client().stream(url("/x"), {}, refuse_chunk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::stopped);
}

TEST_F(HttpClientTest, Redirects) {
  server.route("/final", {{"body", "done"}});
  server.route("/to-https", {{"status", 302}, {"headers", {{"Location", url("/final")}}}});
  server.route("/to-http", {{"status", 301}, {"headers", {{"Location", "http://" + kHost + "/final"}}}});
  // A relative Location is resolved against the current URL, so this route leads back to itself
  // until the redirect limit ends it.
  server.route("/loop", {{"status", 307}, {"headers", {{"Location", "/loop"}}}});
  server.route("/no-target", {{"status", 302}});
  // A 304 is in the 3xx range but is no redirect: it comes back as a response and needs no
  // Location.
  server.route("/not-modified", {{"status", 304}, {"length", 0}});
  // /hop/N redirects to /hop/N-1; /hop/0 is the end.
  server.route("/hop/0", {{"body", "end"}});
  // With the default limit of 10, /hop/10 follows ten redirects and arrives at /hop/0, while
  // /hop/11 would need an eleventh and fails.
  for (int i = 1; i <= 11; ++i)
    server.route(fmt::format("/hop/{}", i),
                 {{"status", 302}, {"headers", {{"Location", fmt::format("/hop/{}", i - 1)}}}});

  struct Case {
    std::string path;
    bool allow_http;
    int status;        // 0: the request fails
    std::string text;  // body, or a part of the failure
  };
  const std::vector<Case> cases = {
      {"/to-https", false, 200, "done"},
      {"/to-http", false, 0, "redirect to http://files.example/final refused"},
      {"/to-http", true, 200, "done"},
      {"/loop", false, 0, "Maximum (10) redirects followed"},
      {"/hop/10", false, 200, "end"},
      {"/hop/11", false, 0, "Maximum (10) redirects followed"},
      {"/no-target", false, 0, "redirect (302 Found) without a Location header"},
      {"/not-modified", false, 304, ""},
  };
  for (const auto& c : cases) {
    http::Options o;
    o.allow_http_redirects = c.allow_http;
    auto r = client(o).get(url(c.path));
    if (c.status == 0) {
      ASSERT_FALSE(r) << c.path;
      // A refused or endless redirect counts as a failure of the request stage, because no final
      // response was accepted.
      EXPECT_EQ(r.error().stage, http::Stage::request) << c.path;
      EXPECT_NE(r.error().description.find(c.text), std::string::npos) << c.path << ": " << r.error().description;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().description;
      EXPECT_EQ(r->head.status, c.status) << c.path;
      EXPECT_EQ(r->body, c.text) << c.path;
    }
  }
  auto r = client().get(url("/to-https"));
  ASSERT_TRUE(r);
  // `head.url` is the address that answered last, not the one asked for.
  EXPECT_EQ(r->head.url, url("/final"));
  // The body of the allowed http redirect came from the plain listener.
  auto reqs = server.requests();
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](const json& q) { return q["scheme"] == "http"; }));

  http::Options none;
  // A limit of 0 turns following off and is no error, unlike running past a limit of 10.
  none.max_redirects = 0;
  r = client(none).get(url("/to-https"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 302) << "without following, a redirect is the response";
}

TEST_F(HttpClientTest, OnlyVerifiedHttpsIsSpoken) {
  server.route("/a", {{"body", "x"}});
  // A name outside the certificate, mapped to the same server.
  http::Options wrong_name;
  // The mapping leads to the right server, so the connection opens and it is the certificate's
  // host name that does not match.
  wrong_name.connect_to = {{"other.example", 443, "127.0.0.1", server.https_port()}};
  auto r = client(wrong_name).get("https://other.example/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::request);
  EXPECT_NE(r.error().description.find("other.example"), std::string::npos) << r.error().description;

  // The system's store does not know the test CA.
  http::Options system_store;
  // Takes only the mappings and leaves out `apply`, so the server is reached but its certificate
  // has no known issuer.
  system_store.connect_to = server.connect_to();
  auto c = http::Client::create(system_store);
  ASSERT_TRUE(c);
  r = c->get(url("/a"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().description.find("certificate"), std::string::npos) << r.error().description;

  // Only https first, also where http redirects are allowed; no scheme is guessed.
  http::Options http_redirects;
  http_redirects.allow_http_redirects = true;
  for (std::string bad : {"http://files.example/a", "HTTP://files.example/a", "ftp://files.example/a",
                          "files.example/a", "https://", "not a url"}) {
    r = client(http_redirects).get(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().stage, http::Stage::request) << bad;
  }
  // A failed certificate check ends the connection before the request is sent, so even the two
  // mapped attempts leave no record.
  EXPECT_TRUE(server.requests().empty()) << "nothing reached the server";

  // Headers cannot smuggle further lines into the request.
  for (const http::Header& h :
       std::vector<http::Header>{{"X-A", "1\r\nX-B: 2"}, {"X\nB", "1"}, {"X:B", "1"}, {"", "1"}}) {
    // A line break in a value or a name would start a new header line, a colon in the name would
    // move the split between name and value, and an empty name is not valid HTTP. Each is refused
    // at the request stage.
    r = client().get(url("/a"), {h});
    ASSERT_FALSE(r) << h.first;
    EXPECT_EQ(r.error().stage, http::Stage::request);
  }
}

TEST_F(HttpClientTest, BodyFailures) {
  // Declared 1000, sent 400, then the connection closes.
  server.route("/short", {{"body_size", 400}, {"length", 1000}});
  auto r = client().get(url("/short"));
  ASSERT_FALSE(r);
  // The head arrived intact, so a body that ends early is a failure of the body stage.
  EXPECT_EQ(r.error().stage, http::Stage::body);

  server.route("/big", {{"body_size", 5000}});
  server.route("/big-chunked", {{"body_size", 5000}, {"length", "chunked"}, {"chunk_size", 1000}});
  server.route("/exact", {{"body_size", 4096}, {"length", "chunked"}});
  http::Options limited;
  limited.max_body_bytes = 4096;
  // The limit has to hold in both forms: /big declares its 5000 bytes in advance, while for
  // /big-chunked only counting the received bytes can tell.
  for (std::string path : {"/big", "/big-chunked"}) {
    r = client(limited).get(url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().stage, http::Stage::body) << path;
    EXPECT_NE(r.error().description.find("4096"), std::string::npos) << r.error().description;
  }
  // The limit is inclusive: exactly 4096 bytes pass.
  r = client(limited).get(url("/exact"));
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->body.size(), 4096u);
}

TEST_F(HttpClientTest, TimeLimits) {
  server.route("/late", {{"delay_ms", 4000}, {"body", "x"}});
  server.route("/stalls", {{"body_size", 100}, {"length", 200}, {"stall_ms", 4000}});
  // 2.4 s of body in 300 ms steps: slow, but never idle for a second.
  server.route("/steady", {{"body_size", 9 * 100}, {"chunk_size", 100}, {"chunk_delay_ms", 300}});

  http::Options head_limit;
  // The server waits 4 s before it answers, well past this limit, so the failure belongs to the
  // request stage.
  head_limit.response_timeout = 1s;
  auto r = client(head_limit).get(url("/late"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::request);
  EXPECT_EQ(r.error().description, "no response within 1 s");

  http::Options idle;
  // Long enough that only the idle limit can end these requests.
  idle.response_timeout = 10s;
  idle.idle_timeout = 1s;
  r = client(idle).get(url("/stalls"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::body);
  EXPECT_NE(r.error().description.find("no data received for 1 s"), std::string::npos) << r.error().description;
  // The idle limit is not a limit on the whole body.
  r = client(idle).get(url("/steady"));
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->body.size(), 900u);

  // The least rate counts the body only: a late response is not slow, a steady trickle is.
  http::Options rate;
  rate.response_timeout = 10s;
  // /steady sends 100 bytes every 300 ms, about 333 bytes/s, and stays far below 1024. /late
  // passes although it takes 4 s, because its wait lies before the body.
  rate.min_body_rate = {1024, 1s};
  r = client(rate).get(url("/late"));
  ASSERT_TRUE(r) << r.error().description;
  r = client(rate).get(url("/steady"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::body);
  EXPECT_TRUE(r.error().description.starts_with("slower than 1024 bytes/s over 1 s (")) << r.error().description;

  http::Options total;
  total.total_timeout = 1s;
  // The total limit covers head and body together, so the stage depends on where the second runs
  // out: /steady is within its body by then, /late still waits for its head.
  r = client(total).get(url("/steady"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::body) << "the head had arrived";
  r = client(total).get(url("/late"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, http::Stage::request);
}

TEST(HttpSeams, ConnectToEntries) {
  // An entry reads host:port:address:port, from the requested pair to the one that is really
  // connected to.
  auto ok = http::parse_connect_to("update.example:443:127.0.0.1:8443");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->host, "update.example");
  EXPECT_EQ(ok->port, 443);
  EXPECT_EQ(ok->address, "127.0.0.1");
  EXPECT_EQ(ok->address_port, 8443);
  // An IPv6 address needs brackets, since it contains the separator itself.
  EXPECT_TRUE(http::parse_connect_to("a:80:[::1]:1"));
  EXPECT_TRUE(http::parse_connect_to("a:80:localhost:1"));
  // The address has to be loopback, so other hosts are refused even when well formed. The rest
  // lack a part or hold a port outside 1 to 65535, a port that is no number, or an octet above
  // 255.
  for (std::string bad : {"a:443:10.0.0.1:8443", "a:443:example.com:8443", "a:443:127.0.0.1", ":443:127.0.0.1:1",
                          "a:0:127.0.0.1:1", "a:443:127.0.0.1:70000", "a:x:127.0.0.1:1", "a:443:127.0.0.256:1", ""})
    EXPECT_FALSE(http::parse_connect_to(bad)) << bad;

  // Entries are separated by commas, and a space after the comma is allowed.
  setenv("TALLYMERE_HTTP_CONNECT_TO", "a:443:127.0.0.1:1, b:80:127.0.0.2:2", 1);
  // The environment belongs to the whole process: a CA file set outside would change this result,
  // and the variables are removed again at the end for the tests that follow.
  unsetenv("TALLYMERE_HTTP_CA_FILE");
  http::Options o;
  ASSERT_TRUE(http::add_environment_seams(o));
  ASSERT_EQ(o.connect_to.size(), 2u);
  EXPECT_EQ(o.connect_to[1].host, "b");
  setenv("TALLYMERE_HTTP_CONNECT_TO", "a:443:192.168.1.1:1", 1);
  EXPECT_FALSE(http::add_environment_seams(o));
  unsetenv("TALLYMERE_HTTP_CONNECT_TO");
  // A CA file that cannot be read is an error and is not skipped.
  setenv("TALLYMERE_HTTP_CA_FILE", "/nonexistent/ca.pem", 1);
  EXPECT_FALSE(http::add_environment_seams(o));
  unsetenv("TALLYMERE_HTTP_CA_FILE");
}

TEST(HttpText, UrlPathsAndStatusTexts) {
  // The path comes back in normal form: without query, fragment or port, with dot segments
  // resolved and "/" for an empty path. A space becomes %20, while an existing %20 is not encoded
  // twice. Text that is no full URL gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://h.example/a/b/setup.deb?x=1#f", "/a/b/setup.deb"},
      {"https://h.example", "/"},
      {"https://h.example/a%20b.deb", "/a%20b.deb"},
      {"https://h.example/a b.deb", "/a%20b.deb"},
      {"https://h.example/x/../y/./z.deb", "/y/z.deb"},
      {"https://h.example:8443/p", "/p"},
      {"not a url", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [u, want] : cases) EXPECT_EQ(http::url_path(u), want) << u;
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(204), "204 No Content");
  // A code without a known reason still gives a text, so callers need no special case.
  EXPECT_EQ(http::status_text(599), "599 <unknown status>");
}

}  // namespace
}  // namespace tallymere
