// The installer download into the cache directory against the local HTTPS server, its progress
// events, its checks (whole, signed), the file-name rules, the launch through a stand-in
// xdg-open, and exit.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app_log/app_log.hpp"
#include "app_update/installer.hpp"
#include "app_update/update_config.hpp"
#include "command/dispatcher.hpp"
#include "lib/routes.hpp"
#include "support/fake_opener.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace tallymere {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::LocalHttpsServer;
using testing::TempDir;
using testing::TestApp;
namespace fs = std::filesystem;

template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

ordered_json progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  return app_update::download_progress_json(received, total);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A publisher's key pair, made for the test.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
  }
  // As the build setting holds it.
  std::string public_base64() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1 || len != 32) throw std::runtime_error("public key");
    return base64(std::string_view(reinterpret_cast<const char*>(raw), len));
  }
  // As the update description carries it.
  std::string sign_base64(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
      throw std::runtime_error("sign");
    return base64(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The local server as files.example and the update host, a stand-in xdg-open first on PATH, and
// the commands through the dispatcher as the page calls them.
class InstallerTest : public testing::FakeOpener {
 protected:
  void SetUp() override {
    FakeOpener::SetUp();
    server.export_environment();
    app.cache_dir = tmp.path() / "cache" / "id";
  }
  void TearDown() override {
    unsetenv("TALLYMERE_HTTP_CA_FILE");
    unsetenv("TALLYMERE_HTTP_CONNECT_TO");
    FakeOpener::TearDown();
  }
  // Without a signing key unless given one, whatever the build's is.
  std::expected<std::string, std::string> download(const std::string& url, const app_update::UpdateTimeouts& t = {},
                                                   std::string_view key = "") {
    return app_update::download_update_installer(app, url, t, key);
  }
  // Serves and fetches an update description naming `url`, with `signature` when given.
  void describe(const std::string& url, std::optional<std::string> signature) {
    nlohmann::json d = {{"version", "9.0.0"}, {"downloadUrl", url}};
    if (signature) d["installerSignature"] = *signature;
    server.route("/v1/update/config", {{"body", d.dump()}});
    auto r = app_update::fetch_remote_update_config();
    ASSERT_TRUE(r) << r.error();
  }
  CommandResult command(const std::string& name, Json args) {
    std::promise<CommandResult> got;
    EXPECT_TRUE(dispatcher.dispatch(name, args, [&](CommandResult r) { got.set_value(std::move(r)); }));
    return got.get_future().get();
  }
  std::expected<void, std::string> launch(const std::string& path) {
    auto r = command("launch_update_installer", Json{{"path", path}});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::vector<ordered_json> events() {
    std::vector<ordered_json> out;
    for (const auto& [name, payload] : app.snapshot()) {
      EXPECT_EQ(name, "update-download-progress");
      out.push_back(payload);
    }
    return out;
  }
  // Nothing of the download is left under either name.
  void expect_no_file(const std::string& name) {
    EXPECT_FALSE(fs::exists(*app.cache_dir / name)) << name;
    EXPECT_FALSE(fs::exists(*app.cache_dir / (name + ".part"))) << name;
  }

  TempDir tmp;
  TestApp app;
  LocalHttpsServer server;
  AppStates states;
  Dispatcher dispatcher{app, route_table(states)};
};

TEST(DownloadProgress, Percent) {
  EXPECT_EQ(progress(0, std::nullopt).dump(), R"({"received":0,"total":null,"percent":null})");
  EXPECT_EQ(progress(5, 0).dump(), R"({"received":5,"total":0,"percent":null})");
  EXPECT_EQ(progress(0, 1000).dump(), R"({"received":0,"total":1000,"percent":0})");
  EXPECT_EQ(progress(999, 1000)["percent"], 99) << "truncated, never rounded up";
  EXPECT_EQ(progress(1000, 1000)["percent"], 100);
  EXPECT_EQ(progress(5000, 1000)["percent"], 100) << "capped";
  EXPECT_EQ(progress(1, 3)["percent"], 33);
  EXPECT_EQ(progress(4'294'967'295, 4'294'967'296)["percent"], 99);
}

TEST(InstallerFileName, Rules) {
  const std::string fb(app_update::kFallbackInstallerName);
  EXPECT_EQ(fb.size(), 44u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://files.example/releases/tallymere_0.2.0_amd64.deb", "tallymere_0.2.0_amd64.deb"},
      {"  https://files.example/a/setup.deb \t", "setup.deb"},
      {"https://files.example/a/setup.deb?token=1/x.y#frag", "setup.deb"},
      {"https://files.example/a/set%20up%2F.deb", "set%20up%2F.deb"},
      {"https://files.example/a/set up.deb", "set%20up.deb"},
      {"https://files.example/releases/", fb},
      {"https://files.example/releases/latest", fb},
      {"https://files.example", fb},
      {"https://files.example/a/..", fb},
      {"https://files.example/a/%2e%2e", fb},
      {"https://files.example/a/..%2f..%2fevil.deb", "..%2f..%2fevil.deb"},
      {"https://files.example/a\\b.deb", fb},
      // Room is left for ".part" within the 255 bytes of a name.
      {"https://files.example/" + std::string(247, 'a') + ".deb", fb},
      {"https://files.example/" + std::string(246, 'a') + ".deb", std::string(246, 'a') + ".deb"},
      {"not a url", fb},
      {"", fb},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(app_update::installer_file_name_from_url(url), want) << url;
}

TEST_F(InstallerTest, WritesTheBodyWithProgress) {
  const std::string body = LocalHttpsServer::pattern_bytes(200'000);
  server.route("/rel/tallymere_0.2.0_amd64.deb",
               {{"body_size", body.size()}, {"chunk_size", 50'000}, {"chunk_delay_ms", 20}});
  auto r = download("  https://files.example/rel/tallymere_0.2.0_amd64.deb?sig=1  ");
  ASSERT_TRUE(r) << r.error();
  const fs::path file = *app.cache_dir / "tallymere_0.2.0_amd64.deb";
  EXPECT_EQ(*r, file.string());
  EXPECT_EQ(testing::read_file(file), body);
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
  EXPECT_EQ(server.requests().at(0)["path"], "/rel/tallymere_0.2.0_amd64.deb?sig=1");

  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front(), progress(0, 200'000));
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
    const std::uint64_t got = ev[i]["received"];
    EXPECT_GT(got, last) << "one event per chunk, each after it was written";
    EXPECT_EQ(ev[i], progress(got, 200'000));
    last = got;
  }
  EXPECT_EQ(last, 200'000u);
  EXPECT_EQ(ev.back(), progress(200'000, 200'000)) << "the declared length reached: 100 twice";
}

TEST_F(InstallerTest, WithoutDeclaredLength) {
  server.route("/a.deb", {{"body_size", 3000}, {"length", "chunked"}, {"chunk_size", 1000}, {"chunk_delay_ms", 20}});
  ASSERT_TRUE(download("https://files.example/a.deb"));
  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_TRUE(ev[i]["total"].is_null());
    EXPECT_TRUE(ev[i]["percent"].is_null());
  }
  EXPECT_EQ(ev.back(), progress(3000, 3000));
}

TEST_F(InstallerTest, FailuresAndWhatTheyLeave) {
  const fs::path fallback = *app.cache_dir / std::string(app_update::kFallbackInstallerName);
  server.route("/missing.deb", {{"status", 404}, {"body", "gone"}});
  auto r = download("https://files.example/missing.deb");
  EXPECT_EQ(err(r), "download HTTP 404 Not Found");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(fs::is_directory(*app.cache_dir));
  expect_no_file("missing.deb");

  server.route("/empty.deb", {{"body", ""}});
  r = download("https://files.example/empty.deb");
  EXPECT_EQ(err(r), "downloaded file is empty");
  EXPECT_EQ(events(), std::vector<ordered_json>{progress(0, 0)});
  expect_no_file("empty.deb");

  struct Case {
    std::string url, want;
  };
  server.route("/r/to-http", {{"status", 302}, {"headers", {{"Location", "http://files.example/x.deb"}}}});
  for (const Case& c : std::vector<Case>{
           {"   ", "download URL is empty"},
           {"http://files.example/a.deb", "download URL must use HTTPS"},
           {"HTTPS://files.example/a.deb", "download URL must use HTTPS"},
           {"https:/", "download URL must use HTTPS"},
           {"https://[not a host/a.deb", "download request failed: "},
           {"https://files.example/r/to-http",
            "download request failed: redirect to http://files.example/x.deb refused"},
           {"https://unknown-host.example/a.deb", "download request failed: "},
       }) {
    app.clear();
    r = download(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.want)) << c.url << ": " << r.error();
    EXPECT_TRUE(events().empty()) << c.url;
  }
  EXPECT_FALSE(fs::exists(fallback));

  // The certificate must be valid for the host: a name outside it, mapped to the same server.
  setenv("TALLYMERE_HTTP_CONNECT_TO", fmt::format("wrong.example:443:127.0.0.1:{}", server.https_port()).c_str(), 1);
  r = download("https://wrong.example/a.deb");
  EXPECT_TRUE(err(r).starts_with("download request failed: ")) << err(r);
  server.export_environment();

  // The partial file's name is taken by a folder.
  fs::create_directories(*app.cache_dir / "busy.deb.part");
  server.route("/busy.deb", {{"body", "x"}});
  r = download("https://files.example/busy.deb");
  EXPECT_TRUE(err(r).starts_with("create file failed: ")) << err(r);
  EXPECT_FALSE(fs::exists(*app.cache_dir / "busy.deb"));
  // The installer's name is taken by a folder: the whole body is not put in its place.
  fs::remove(*app.cache_dir / "busy.deb.part");
  fs::create_directories(*app.cache_dir / "busy.deb" / "inner");
  r = download("https://files.example/busy.deb");
  EXPECT_TRUE(err(r).starts_with("save installer failed: ")) << err(r);
  EXPECT_FALSE(fs::exists(*app.cache_dir / "busy.deb.part"));

  // No cache directory can be made under a file.
  std::ofstream(tmp.path() / "plain-file") << "x";
  app.cache_dir = tmp.path() / "plain-file" / "id";
  r = download("https://files.example/busy.deb");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// A body that breaks off, in every way a server can cut it, leaves no file, and its path never
// reaches the opener; a previous whole installer of that name stays as it was.
TEST_F(InstallerTest, APartialInstallerIsDeletedAndNeverLaunched) {
  server.route("/short.deb", {{"body_size", 10}});
  ASSERT_TRUE(download("https://files.example/short.deb"));
  const fs::path whole = *app.cache_dir / "short.deb";

  struct Case {
    std::string name;
    nlohmann::json route;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"cut.deb", {{"body_size", 400}, {"length", 1000}}, "download stream failed: "},
           {"cut-late.deb",
            {{"body_size", 400}, {"length", 1000}, {"chunk_size", 100}, {"chunk_delay_ms", 20}},
            "download stream failed: "},
           {"short.deb", {{"body_size", 400}, {"length", 1000}}, "download stream failed: "},
           {"stalled.deb",
            {{"body_size", 100}, {"length", 1000}, {"stall_ms", 4000}},
            "download stream failed: no data received for 1 s"},
       }) {
    app.clear();
    server.route("/" + c.name, c.route);
    auto r = download("https://files.example/" + c.name, {2s, 1s});
    EXPECT_TRUE(err(r).starts_with(c.want)) << c.name << ": " << err(r);
    ASSERT_FALSE(events().empty()) << c.name << ": the body had begun";
    EXPECT_FALSE(fs::exists(*app.cache_dir / (c.name + ".part"))) << c.name;
    if (c.name == "short.deb") {
      EXPECT_EQ(testing::read_file(whole), LocalHttpsServer::pattern_bytes(10))
          << "the earlier whole installer is untouched";
      continue;
    }
    const std::string path = (*app.cache_dir / c.name).string();
    EXPECT_FALSE(fs::exists(path)) << c.name;
    // Even a file that appears there later is not what a completed download saved.
    std::ofstream(path) << LocalHttpsServer::pattern_bytes(400);
    EXPECT_EQ(err(launch(path)), "installer is not the file of the last completed download: " + path);
  }
  EXPECT_EQ(calls(), "") << "the opener never ran";
  // The last completed download is still the whole one.
  ASSERT_TRUE(launch(whole.string()));
  EXPECT_EQ(calls(), "1\n" + fs::canonical(whole).string() + "\n");
}

TEST_F(InstallerTest, StalledBodyAndSlowBody) {
  app_update::UpdateTimeouts quick{2s, 1s};
  // Longer than the limit up to the response, but never idle: the body has no overall limit.
  server.route("/slow.deb", {{"body_size", 1000}, {"chunk_size", 100}, {"chunk_delay_ms", 300}});
  auto r = download("https://files.example/slow.deb", quick);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::file_size(*r), 1000u);
  // No response at all within the limit.
  server.route("/late.deb", {{"body", "x"}, {"delay_ms", 4000}});
  r = download("https://files.example/late.deb", quick);
  EXPECT_TRUE(err(r).starts_with("download request failed: no response within 2 s")) << err(r);
}

// Never idle, yet slower than the least rate over its window: one byte every 100 ms would take at
// least 6 s; at 1 KiB/s over 2 s it is cut long before it can end. A body well above the rate,
// longer than the window, is unaffected.
TEST_F(InstallerTest, ATrickleFailsAtTheLeastRate) {
  const app_update::UpdateTimeouts t{10s, 5s, 1024, 2s};
  server.route("/trickle.deb", {{"body_size", 60}, {"chunk_size", 1}, {"chunk_delay_ms", 100}});
  auto r = download("https://files.example/trickle.deb", t);
  EXPECT_TRUE(err(r).starts_with("download stream failed: slower than 1024 bytes/s over 2 s (")) << err(r);
  expect_no_file("trickle.deb");

  server.route("/steady.deb", {{"body_size", 120'000}, {"chunk_size", 4000}, {"chunk_delay_ms", 200}});
  r = download("https://files.example/steady.deb", t);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::file_size(*r), 120'000u);
}

TEST_F(InstallerTest, OneDownloadAtATime) {
  server.route("/slow.deb", {{"body_size", 1000}, {"chunk_size", 100}, {"chunk_delay_ms", 100}});
  auto first = std::async(std::launch::async, [&] { return download("https://files.example/slow.deb"); });
  ASSERT_TRUE(app.wait_until([](const TestApp::Events& e) { return !e.empty(); }, 10s));
  auto second = download("https://files.example/slow.deb");
  EXPECT_EQ(err(second), "another installer download is already running");
  auto r = first.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_file(*r), LocalHttpsServer::pattern_bytes(1000)) << "the refused call did not touch the file";
  EXPECT_TRUE(download("https://files.example/slow.deb")) << "free again afterwards";
}

// With a signing key, the description fetched for the address must carry the signature of the
// very bytes served; anything else leaves no file and never reaches the opener.
TEST_F(InstallerTest, SignedInstallers) {
  const SigningKey publisher, other;
  const std::string key = publisher.public_base64();
  const std::string body = LocalHttpsServer::pattern_bytes(70'000);
  const std::string good = publisher.sign_base64(body);

  server.route("/rel/signed.deb", {{"body_size", body.size()}, {"chunk_size", 16'384}});
  describe("https://files.example/rel/signed.deb", good);
  auto r = download("https://files.example/rel/signed.deb", {}, key);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_file(*r), body);
  ASSERT_TRUE(launch(*r));
  const std::string opened = "1\n" + fs::canonical(*r).string() + "\n";
  EXPECT_EQ(calls(), opened);

  std::string flipped = body;
  flipped[12'345] ^= 1;
  const std::string missing = "installer signature missing: the update description gives no installerSignature";
  const std::string invalid = "installer signature invalid: expected Base64 of a 64-byte Ed25519 signature";
  const std::string wrong = "installer signature check failed: the downloaded file does not match its signature";
  struct Case {
    std::string name;
    std::optional<std::string> signature;  // in the description; none: the key is absent
    std::string served;
    std::string want;
    bool described = true;
  };
  for (const Case& c : std::vector<Case>{
           {"flipped.deb", good, flipped, wrong},
           {"other-key.deb", other.sign_base64(body), body, wrong},
           {"longer.deb", good, body + "x", wrong},
           {"absent.deb", std::nullopt, body, missing},
           {"undescribed.deb", good, body, missing, false},
           {"not-base64.deb", "not base64!", body, invalid},
           {"short-sig.deb", base64("0123456789"), body, invalid},
           {"empty-sig.deb", "", body, invalid},
       }) {
    server.route("/rel/" + c.name, {{"body_base64", base64(c.served)}});
    if (c.described) describe("https://files.example/rel/" + c.name, c.signature);
    r = download("https://files.example/rel/" + c.name, {}, key);
    EXPECT_EQ(err(r), c.want) << c.name;
    expect_no_file(c.name);
    const std::string path = (*app.cache_dir / c.name).string();
    std::ofstream(path) << c.served;
    EXPECT_EQ(err(launch(path)), "installer is not the file of the last completed download: " + path) << c.name;
    fs::remove(path);
  }
  EXPECT_EQ(calls(), opened) << "only the good one was opened";

  // A newer description of the same address brings its own signature.
  server.route("/rel/signed.deb", {{"body_base64", base64(flipped)}});
  describe("https://files.example/rel/signed.deb", publisher.sign_base64(flipped));
  r = download("https://files.example/rel/signed.deb", {}, key);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_file(*r), flipped);

  // Without a key the signature is not needed: the bytes are taken as TLS delivered them.
  r = download("https://files.example/rel/absent.deb");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_file(*r), body);
}

// The launch opens only what the last completed download saved, as it saved it.
TEST_F(InstallerTest, LaunchesTheDownloadedFileOnly) {
  server.route("/rel/tallymere_0.2.0_amd64.deb", {{"body", "deb"}});
  server.route("/rel/older.deb", {{"body", "old"}});
  ASSERT_TRUE(download("https://files.example/rel/older.deb"));
  auto r = download("https://files.example/rel/tallymere_0.2.0_amd64.deb");
  ASSERT_TRUE(r) << r.error();
  const fs::path installer = *r;
  const std::string canonical = fs::canonical(installer).string();

  ASSERT_TRUE(launch("  " + installer.string() + "\n"));
  fs::create_directories(*app.cache_dir / "sub");
  ASSERT_TRUE(launch((*app.cache_dir / "sub" / ".." / installer.filename()).string()));
  const std::string opened = "1\n" + canonical + "\n1\n" + canonical + "\n";
  EXPECT_EQ(calls(), opened) << "handed over resolved, as its one argument";

  const fs::path outside = tmp.path() / "outside.deb";
  std::ofstream(outside) << "x";
  fs::create_symlink(outside, *app.cache_dir / "link.deb");
  fs::create_directories(*app.cache_dir / "folder.deb");
  const std::string older = (*app.cache_dir / "older.deb").string();
  const std::string link = (*app.cache_dir / "link.deb").string();
  const std::string up = (*app.cache_dir / ".." / ".." / "outside.deb").string();
  const std::string none = (*app.cache_dir / "none.deb").string();
  const std::string folder = (*app.cache_dir / "folder.deb").string();
  const std::string not_last = "installer is not the file of the last completed download: ";
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {" \t", "installer path is empty"},
           {none, "installer not found: " + none},
           {folder, "installer not found: " + folder},
           {outside.string(), not_last + outside.string()},
           {link, not_last + link},
           {up, not_last + up},
           {older, not_last + older},
       }) {
    EXPECT_EQ(err(launch(c.path)), c.want) << c.path;
  }

  // Changed after the download, or replaced by another file under its name.
  std::ofstream(installer, std::ios::app) << "more";
  EXPECT_EQ(err(launch(installer.string())), not_last + installer.string());
  fs::remove(installer);
  std::ofstream(installer) << "other";
  EXPECT_EQ(err(launch(installer.string())), not_last + installer.string());
  EXPECT_EQ(calls(), opened) << "nothing more was opened";

  auto bad = command("launch_update_installer", Json{{"path", 7}});
  EXPECT_TRUE(err(bad).starts_with("invalid args `path` for command `launch_update_installer`")) << err(bad);
}

// When the opener fails (xdg-open exits with 3 where no application takes .deb files), the text
// tells where the installer is and how to install it by hand, and so does the log.
TEST_F(InstallerTest, OpenerFailuresTellHowToFinish) {
  TempDir logs;
  states.log_state = std::make_shared<app_log::LogState>(logs.path());
  app_log::LOG_ENABLED = true;
  // A cache folder with a space and a quote: the command must still be one argument to paste.
  app.cache_dir = tmp.path() / "it's cache";
  server.route("/rel/tallymere_0.2.0_amd64.deb", {{"body", "deb"}});
  auto r = download("https://files.example/rel/tallymere_0.2.0_amd64.deb");
  ASSERT_TRUE(r) << r.error();
  const std::string path = fs::canonical(*r).string();
  ASSERT_EQ(path, *r) << "the test needs a resolved temporary folder";
  const std::string quoted = "'" + (tmp.path() / "it'\\''s cache" / "tallymere_0.2.0_amd64.deb").string() + "'";
  const std::string finish = fmt::format(". The installer is saved as {}; to install it, run: sudo apt install {}",
                                         path, quoted);

  exit_with(3);
  EXPECT_EQ(err(launch(path)), "launch installer failed: xdg-open exited with status 3" + finish);
  exit_with(4);
  EXPECT_EQ(err(launch(path)), "launch installer failed: xdg-open exited with status 4" + finish);
  setenv("PATH", (tmp.path() / "empty").c_str(), 1);
  auto not_started = launch(path);
  setenv("PATH", (dir.path().string() + ":" + old_path_).c_str(), 1);
  EXPECT_TRUE(err(not_started).starts_with("launch installer failed: xdg-open: ")) << err(not_started);
  EXPECT_TRUE(err(not_started).ends_with(finish)) << err(not_started);

  auto logged = [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(logs.path())) all += testing::read_file(e.path());
    return all;
  };
  const std::string before = logged();
  EXPECT_NE(before.find("[ERROR] launch installer failed: xdg-open exited with status 3" + finish + "\n"),
            std::string::npos)
      << before;
  EXPECT_NE(before.find("[ERROR] " + err(not_started) + "\n"), std::string::npos) << before;

  // With logging off the reply still tells, the log does not.
  app_log::LOG_ENABLED = false;
  exit_with(3);
  EXPECT_TRUE(err(launch(path)).ends_with(finish));
  app_log::LOG_ENABLED = true;
  EXPECT_EQ(logged(), before);
}

TEST_F(InstallerTest, ThroughTheDispatcherTheReplyWaitsOffTheUiThread) {
  server.route("/rel/tallymere_0.2.0_amd64.deb", {{"body", "deb"}});
  auto installer = download("https://files.example/rel/tallymere_0.2.0_amd64.deb");
  ASSERT_TRUE(installer) << installer.error();
  // An opener that keeps running past the limit counts as launched: its application is open.
  std::ofstream(dir.path() / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/calls\"\nsleep 0.3\n";
  std::promise<CommandResult> got;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(dispatcher.dispatch("launch_update_installer", Json{{"path", *installer}},
                                  [&](CommandResult r) { got.set_value(std::move(r)); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "dispatch returned before the opener ended";
  auto r = got.get_future().get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, OJson(nullptr));
  EXPECT_EQ(calls(), fs::canonical(*installer).string() + "\n");
}

TEST(ExitApp, DestroysTheWindowOrExits) {
  TestApp with_window;
  const auto start = std::chrono::steady_clock::now();
  app_update::exit_app(with_window);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_FALSE(with_window.has_window);
  EXPECT_EQ(with_window.exit_status, -1) << "destroying the window ends the application";

  TestApp without_window;
  without_window.has_window = false;
  app_update::exit_app(without_window);
  EXPECT_EQ(without_window.exit_status, 0);
}

}  // namespace
}  // namespace tallymere
