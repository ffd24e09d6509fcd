// The update description, fetched from the build's update address; the local HTTPS server
// answers it through the CA and connect-to seams of the environment.
#include <gtest/gtest.h>

#include <chrono>

#include "app_config.hpp"
#include "app_update/update_config.hpp"
#include "support/https_server.hpp"

namespace tallymere {
namespace {

using namespace std::chrono_literals;
using app_update::fetch_remote_update_config;
using testing::LocalHttpsServer;

// Routes registered under this path replace one another, so a test can change the answer between
// two fetches on the same server.
const std::string kPath = "/v1/update/config";

// googletest builds a new fixture for each test, so routes and recorded requests start out empty.
// The environment variables belong to the whole process, though, and have to be set and cleared
// around the test.
class UpdateConfigTest : public ::testing::Test {
 protected:
  // The server member already exists here, so its CA file and port can be exported before the
  // first fetch reads them.
  void SetUp() override { server.export_environment(); }
  void TearDown() override {
    // Left in place, these two would point a later test in the same process at a server that has
    // stopped. TearDown runs before the fixture's members are destroyed, so the variables go first
    // and the server after them.
    unsetenv("TALLYMERE_HTTP_CA_FILE");
    unsetenv("TALLYMERE_HTTP_CONNECT_TO");
  }
  // The body goes out as given, whether or not it is JSON. Tests that need a length, a delay or a
  // redirect register the route themselves.
  void serve(const std::string& body, int status = 200) {
    server.route(kPath, {{"status", status}, {"body", body}, {"headers", {{"Content-Type", "application/json"}}}});
  }
  LocalHttpsServer server;
};

// The path is written out here instead of using kPath, so a change to the constant alone cannot
// carry this check along with it.
TEST_F(UpdateConfigTest, TheAddressIsTheBuildSetting) {
  EXPECT_EQ(app_update::update_config_url(), std::string("https://") + config::kUpdateHost + "/v1/update/config");
}

// Each body is served and fetched; the reply or the failure text is compared whole, except that a
// failure ending in "{}" only has to begin with the text before it.
TEST_F(UpdateConfigTest, ReadingRulesAndFailureTexts) {
  // The end of an expected reply, joined on after the version: optional keys that were absent or
  // null come back as null, and an absent forceUpdate as false. The key order matters, because the
  // comparison is on dumped text.
  const std::string nulls =
      R"("updated":null,"notes":null,"notesZh":null,"notesEn":null,"downloadUrl":"https://files.example/a.deb",)"
      R"("downloadUrlWindows":null,"downloadUrlMacos":null,"forceUpdate":false})";
  struct Case {
    std::string body;
    std::string want;  // reply JSON, or the failure text
    bool fails;
  };
  const std::vector<Case> cases = {
      // Every key, texts as received, only downloadUrl trimmed.
      {R"({"version":" 1.2.0 ","updated":"2024-05-01","notes":"n","notesZh":"中文","notesEn":"en",)"
       R"("downloadUrl":"  https://files.example/a.deb\u3000","downloadUrlWindows":" w ","downloadUrlMacos":"http://m",)"
       R"("forceUpdate":true})",
       R"({"version":" 1.2.0 ","updated":"2024-05-01","notes":"n","notesZh":"中文","notesEn":"en",)"
       R"("downloadUrl":"https://files.example/a.deb","downloadUrlWindows":" w ","downloadUrlMacos":"http://m",)"
       R"("forceUpdate":true})",
       false},
      {R"({"downloadUrl":"https://files.example/a.deb","version":"1.0.0"})", R"({"version":"1.0.0",)" + nulls, false},
      {R"({"version":"1.0.0","downloadUrl":"https://files.example/a.deb","notes":null,"forceUpdate":false,)"
       R"("extra":{"version":1,"nested":[1,2]},"list":[{"a":1}],"x":null,"x":2} )"
       "\n\t",
       R"({"version":"1.0.0",)" + nulls, false},
      {R"({"version":"1","version":"2","downloadUrl":"https://files.example/a.deb"})",
       "invalid JSON: duplicate field `version`", true},
      {R"({"version":"1","downloadUrl":"https://files.example/a.deb","forceUpdate":true,"forceUpdate":true})",
       "invalid JSON: duplicate field `forceUpdate`", true},
      {R"({"version":null,"downloadUrl":"https://files.example/a.deb"})",
       "invalid JSON: field `version` must be a string, found null", true},
      {R"({"version":100,"downloadUrl":"https://files.example/a.deb"})",
       "invalid JSON: field `version` must be a string, found number", true},
      {R"({"downloadUrl":"https://files.example/a.deb"})", "invalid JSON: missing field `version`", true},
      {R"({"version":"1"})", "invalid JSON: missing field `downloadUrl`", true},
      {R"({"version":"1","downloadUrl":null})", "invalid JSON: field `downloadUrl` must be a string, found null", true},
      {R"({"version":"1","downloadUrl":"https://files.example/a.deb","notesEn":5})",
       "invalid JSON: field `notesEn` must be a string or null, found number", true},
      {R"({"version":"1","downloadUrl":"https://files.example/a.deb","forceUpdate":null})",
       "invalid JSON: field `forceUpdate` must be true or false, found null", true},
      {R"({"version":"1","downloadUrl":"https://files.example/a.deb","forceUpdate":"true"})",
       "invalid JSON: field `forceUpdate` must be true or false, found string", true},
      {R"({"version":"1","downloadUrl":"https://files.example/a.deb","forceUpdate":1})",
       "invalid JSON: field `forceUpdate` must be true or false, found number", true},
      {R"({"version":"1","downloadUrl":"https://files.example/a.deb"} x)", "invalid JSON: {}", true},
      {R"({"version":"1","downloadUrl":"https://files.example/a.deb"}{})", "invalid JSON: {}", true},
      {R"([{"version":"1","downloadUrl":"https://files.example/a.deb"}])",
       "invalid JSON: expected a JSON object, found array", true},
      {"", "invalid JSON: {}", true},
      {"{\"version\":\"1\",\"downloadUrl\":\"https://files.example/\xff.deb\"}", "invalid JSON: {}", true},
      // The address is chosen before the version is checked.
      {R"({"version":"","downloadUrl":" \t "})", "missing platform downloadUrl", true},
      {R"({"version":"  ","downloadUrl":"https://files.example/a.deb"})", "missing version", true},
      {R"({"version":"1","downloadUrl":"http://files.example/a.deb"})", "downloadUrl must use HTTPS", true},
      {R"({"version":"1","downloadUrl":"HTTPS://files.example/a.deb"})", "downloadUrl must use HTTPS", true},
      {R"({"version":"1","downloadUrl":"https:/"})", "downloadUrl must use HTTPS", true},
      // On Linux the other systems' addresses are carried but never chosen.
      {R"({"version":"1","downloadUrl":" ","downloadUrlMacos":"https://files.example/m.dmg"})",
       "missing platform downloadUrl", true},
  };
  for (const auto& c : cases) {
    serve(c.body);
    auto r = fetch_remote_update_config();
    if (c.fails) {
      // The streamed message is evaluated only when the assertion fails, that is when r holds a
      // value, so *r is valid there. Line for line the success branch does the same with
      // r.error().
      ASSERT_FALSE(r) << c.body << " gave " << app_update::to_json(*r).dump();
      if (c.want.ends_with("{}")) {
        // Cuts the two characters of the marker: "invalid JSON: {}" has 16 characters and leaves
        // the 14 of "invalid JSON: ".
        const std::string prefix = c.want.substr(0, c.want.size() - 2);
        // The size check demands some detail after the prefix; the bare prefix would not pass. The
        // wording of that detail is left open.
        EXPECT_TRUE(r.error().starts_with(prefix) && r.error().size() > prefix.size()) << c.body << ": " << r.error();
      } else {
        EXPECT_EQ(r.error(), c.want) << c.body;
      }
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      // Comparing text rather than parsed JSON also pins the key order and the explicit nulls.
      EXPECT_EQ(app_update::to_json(*r).dump(), c.want) << c.body;
    }
  }
}

TEST_F(UpdateConfigTest, RequestAndStatus) {
  // A body that would be accepted with status 200, so the failures further down come from the
  // status or the redirect.
  const std::string valid = R"({"version":"1","downloadUrl":"https://files.example/a.deb"})";
  serve(valid);
  ASSERT_TRUE(fetch_remote_update_config());
  auto reqs = server.requests();
  // One fetch makes one request: nothing is probed beforehand or repeated after a success.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], kPath);
  EXPECT_EQ(reqs[0]["scheme"], "https");
  // Counted, because the check inside the loop would pass both when the header is missing and when
  // it is sent twice.
  int cache_control = 0;
  for (const auto& h : reqs[0]["headers"]) {
    // The connection goes to the local server, yet the Host header still has to name the update
    // host: the connect-to setting changes the peer, not the address.
    if (h[0] == "Host") {
      EXPECT_EQ(h[1], config::kUpdateHost);
    }
    if (h[0] == "Cache-Control") {
      EXPECT_EQ(h[1], "no-cache");
      ++cache_control;
    }
  }
  EXPECT_EQ(cache_control, 1);

  // 204 counts as a success, so its empty body reaches the parser and fails there. 599 has no
  // registered reason phrase, which brings out the placeholder text. 301 is sent without a
  // Location, so there is nothing to follow.
  const std::vector<std::pair<int, std::string>> statuses = {{204, R"(invalid JSON: )"},
                                                             {404, "HTTP 404 Not Found"},
                                                             {500, "HTTP 500 Internal Server Error"},
                                                             {599, "HTTP 599 <unknown status>"},
                                                             {301, "HTTP 301 Moved Permanently"}};
  for (const auto& [status, want] : statuses) {
    // A 204 answer may not carry a body, so that row sends none; the others send the valid one to
    // show that it is not read as a description.
    server.route(kPath, {{"status", status}, {"body", status == 204 ? "" : valid}});
    auto r = fetch_remote_update_config();
    ASSERT_FALSE(r) << status;
    // The 204 and 301 texts are checked by their beginning, the plain HTTP failures as a whole.
    if (status == 204) EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    else if (status == 301) EXPECT_TRUE(r.error().starts_with("request failed: redirect (301")) << r.error();
    else EXPECT_EQ(r.error(), want);
  }

  // A redirect to HTTPS is followed, one to http is refused.
  server.route("/moved", {{"body", valid}});
  // The target names another host, yet the fetch succeeds with the body of the local /moved route,
  // so the connect-to setting covers redirect targets as well.
  server.route(kPath, {{"status", 308}, {"headers", {{"Location", "https://files.example/moved"}}}});
  EXPECT_TRUE(fetch_remote_update_config());
  // The /moved route is still registered with a valid body, so the refusal comes from the http
  // scheme and not from a page that cannot be found.
  server.route(kPath, {{"status", 302}, {"headers", {{"Location", "http://files.example/moved"}}}});
  auto r = fetch_remote_update_config();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("request failed: redirect to http://files.example/moved refused")) << r.error();
}

TEST_F(UpdateConfigTest, TransportFailures) {
  const std::string valid = R"({"version":"1","downloadUrl":"https://files.example/a.deb"})";
  // The certificate is checked: without the test CA the system's store refuses it.
  unsetenv("TALLYMERE_HTTP_CA_FILE");
  serve(valid);
  auto r = fetch_remote_update_config();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("request failed: ")) << r.error();
  // Puts the CA file back. Without it the steps below would fail on the certificate and never
  // reach the limits they are about.
  server.export_environment();

  // The whole-request limit: before the status it is a failed request, in the body a bad body.
  app_update::UpdateTimeouts quick{1s, 1s};
  // The answer is held back for 3 s against a limit of 1 s, so no status arrives in time.
  server.route(kPath, {{"body", valid}, {"delay_ms", 3000}});
  r = fetch_remote_update_config(app_update::update_config_url(), quick);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("request failed: ")) << r.error();
  // The body is 59 bytes long but 200 are announced, and the server stalls instead of sending the
  // other 141. What has arrived is complete JSON and is still refused, because the body did not
  // end properly.
  server.route(kPath, {{"body", valid}, {"length", 200}, {"stall_ms", 3000}});
  r = fetch_remote_update_config(app_update::update_config_url(), quick);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid JSON: ")) << r.error();
  // A body that breaks off.
  server.route(kPath, {{"body", valid}, {"length", 500}});
  // The default limits do here: the server ends the body early instead of stalling, so no timeout
  // is needed to finish the fetch.
  r = fetch_remote_update_config();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid JSON: ")) << r.error();

  // A client that cannot be built fails with its own description.
  setenv("TALLYMERE_HTTP_CONNECT_TO", "x:443:10.1.1.1:1", 1);
  // The new value takes effect at once, so the environment is read again for this fetch. The
  // failure starts with the variable's name and not with "request failed: ". TearDown removes the
  // value.
  r = fetch_remote_update_config();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TALLYMERE_HTTP_CONNECT_TO: ")) << r.error();
}

// Over 1 MiB is refused without reading further, however the server sends it; a body that
// never ends cannot hold the fetch either.
TEST_F(UpdateConfigTest, ADescriptionOver1MiBIsRefused) {
  // Complete JSON by itself. Spaces after it are legal, so a padded body stays valid and its size
  // is the one reason left to refuse it.
  const std::string head = R"({"version":"1","downloadUrl":"https://files.example/a.deb"})";
  const std::size_t limit = app_update::kMaxUpdateDescriptionBytes;
  EXPECT_EQ(limit, 1u << 20);
  struct Case {
    std::string name;
    nlohmann::json route;
    bool fits;
  };
  // 1 MiB is 1,048,576 bytes; the head takes 59, so the fitting row adds 1,048,517 spaces and the
  // next row one more. The other rows show that the limit works on a declared length, on chunks
  // and on a body without a length.
  for (const Case& c : std::vector<Case>{
           {"exactly 1 MiB", {{"body", head + std::string(limit - head.size(), ' ')}}, true},
           {"one byte more", {{"body", head + std::string(limit + 1 - head.size(), ' ')}}, false},
           {"one byte more, no length",
            {{"body", head + std::string(limit + 1 - head.size(), ' ')}, {"length", "none"}},
            false},
           {"512 MiB declared, endless", {{"body", head}, {"length", 512 << 20}, {"endless", true}}, false},
           {"chunked, endless", {{"body", head}, {"length", "chunked"}, {"endless", true}}, false},
           {"no length, endless", {{"body", head}, {"length", "none"}, {"endless", true}}, false},
       }) {
    server.route(kPath, c.route);
    // Gives the first limit alone. 20 s is long enough that an endless body is stopped by its size
    // and not by the clock, which would produce another text.
    auto r = fetch_remote_update_config(app_update::update_config_url(), {20s});
    if (c.fits) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "update description too large") << c.name;
    }
  }
  // The status is judged first.
  server.route(kPath, {{"status", 404}, {"body", head}, {"length", 512 << 20}, {"endless", true}});
  // The 404 comes with the same oversized, endless body as above, so the failure text shows which
  // check ran first.
  auto r = fetch_remote_update_config(app_update::update_config_url(), {20s});
  // Reading error() from a successful result is undefined, so a success is compared as an empty
  // text and fails the check normally.
  EXPECT_EQ(r ? std::string() : r.error(), "HTTP 404 Not Found");
}

// installerSignature is optional text; the reply to the page keeps its nine keys.
TEST_F(UpdateConfigTest, InstallerSignatureIsReadNotReplied) {
  struct Case {
    // Spliced in right after the address, hence the leading comma; empty leaves the key out.
    std::string extra;
    std::optional<std::string> want;  // the remembered signature; "!" marks a read failure
  };
  for (const Case& c : std::vector<Case>{
           {R"(,"installerSignature":"c2ln")", "c2ln"},
           {R"(,"installerSignature":null)", std::nullopt},
           {"", std::nullopt},
           {R"(,"installerSignature":7)", "!"},
           {R"(,"installerSignature":"a","installerSignature":"b")", "!"},
       }) {
    // Signatures are remembered by address across fetches, so each case needs its own. The lengths
    // of the extras differ (28, 26, 0, 23 and 50), which gives sig28.deb, sig26.deb and so on.
    const std::string url = "https://files.example/sig" + std::to_string(c.extra.size()) + ".deb";
    serve(R"({"version":"1","downloadUrl":")" + url + "\"" + c.extra + "}");
    auto r = fetch_remote_update_config();
    // An empty optional equals no string, so the rows that expect no signature go on to the
    // success checks.
    if (c.want == "!") {
      ASSERT_FALSE(r) << c.extra;
      EXPECT_TRUE(r.error().starts_with("invalid JSON: ")) << r.error();
      EXPECT_EQ(app_update::remembered_installer_signature(url), std::nullopt) << "a refused description is not kept";
      continue;
    }
    ASSERT_TRUE(r) << c.extra << ": " << r.error();
    EXPECT_EQ(r->installer_signature, c.want) << c.extra;
    EXPECT_EQ(app_update::to_json(*r).size(), 9u);
    EXPECT_FALSE(app_update::to_json(*r).contains("installerSignature"));
    // A null signature and an absent one look the same on lookup: nothing is remembered.
    EXPECT_EQ(app_update::remembered_installer_signature(url), c.want) << c.extra;
  }
  // Remembered for the chosen, trimmed address.
  serve(R"({"version":"1","downloadUrl":"  https://files.example/trimmed.deb ","installerSignature":"eA=="})");
  ASSERT_TRUE(fetch_remote_update_config());
  // Looked up without the blanks that were served around the address; the signature itself is kept
  // as received.
  EXPECT_EQ(app_update::remembered_installer_signature("https://files.example/trimmed.deb"), "eA==");
}

// The system is a parameter, so the macOS order can be tested on another system, and no server is
// needed.
TEST(UpdatePlatformChoice, OrderPerSystem) {
  using app_update::InstallerSystem;
  struct Case {
    InstallerSystem system;
    // nullopt stands for an absent key. Empty text and blanks are skipped in the same way.
    std::optional<std::string> macos, windows;
    std::string generic;
    std::string want;  // the chosen address, or the failure text
  };
  const std::string g = "https://files.example/generic.bin";
  // macOS tries its own address, then the Windows one, then the generic one, and the first that is
  // not blank wins. The HTTPS check comes after the choice: an http address for macOS is an error,
  // not a reason to move on to the generic one. Linux looks at the generic address alone, so the
  // http address in its second row does no harm.
  const std::vector<Case> cases = {
      {InstallerSystem::macos, "  https://files.example/m.dmg ", "https://files.example/w.exe", g,
       "https://files.example/m.dmg"},
      {InstallerSystem::macos, "   ", " https://files.example/w.exe", g, "https://files.example/w.exe"},
      {InstallerSystem::macos, std::nullopt, std::nullopt, g, g},
      {InstallerSystem::macos, "http://files.example/m.dmg", std::nullopt, g, "downloadUrl must use HTTPS"},
      {InstallerSystem::macos, "", "", "", "missing platform downloadUrl"},
      {InstallerSystem::linux, "https://files.example/m.dmg", "https://files.example/w.exe", " " + g, g},
      {InstallerSystem::linux, "http://files.example/m.dmg", std::nullopt, g, g},
      {InstallerSystem::linux, "https://files.example/m.dmg", std::nullopt, "", "missing platform downloadUrl"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because the call writes its choice into download_url.
    app_update::RemoteUpdateConfig config;
    config.version = "1";
    config.download_url_macos = c.macos;
    config.download_url_windows = c.windows;
    config.download_url = c.generic;
    auto r = app_update::resolve_platform_download_url(config, c.system);
    // The chosen address is read from the config; the result itself is used for success or the
    // failure text.
    const std::string got = r ? config.download_url : r.error();
    EXPECT_EQ(got, c.want) << (c.system == InstallerSystem::macos ? "macos " : "linux ") << c.macos.value_or("-");
    EXPECT_EQ(config.download_url_macos, c.macos) << "the other addresses keep their received values";
  }
}

}  // namespace
}  // namespace tallymere
