// The installer download into the cache directory against the local HTTPS server, its progress
// events, the file-name rules, the launch through a stand-in xdg-open, and exit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app_update/installer.hpp"
#include "command/dispatcher.hpp"
#include "lib/routes.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace tallymere {
namespace {

using namespace std::chrono_literals;
using app_update::download_update_installer;
using nlohmann::ordered_json;
using testing::TestApp;
using testing::LocalHttpsServer;
using testing::TempDir;
namespace fs = std::filesystem;

template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

ordered_json progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  return app_update::download_progress_json(received, total);
}

class InstallerDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.export_environment();
    app.cache_dir = tmp.path() / "cache" / "id";
  }
  void TearDown() override {
    unsetenv("TALLYMERE_HTTP_CA_FILE");
    unsetenv("TALLYMERE_HTTP_CONNECT_TO");
  }
  std::vector<ordered_json> events() {
    std::lock_guard l(app.m);
    std::vector<ordered_json> out;
    for (const auto& [name, payload] : app.events) {
      EXPECT_EQ(name, "update-download-progress");
      out.push_back(payload);
    }
    return out;
  }
  TempDir tmp;
  TestApp app;
  LocalHttpsServer server;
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
      {"https://files.example/" + std::string(252, 'a') + ".deb", fb},
      {"https://files.example/" + std::string(251, 'a') + ".deb", std::string(251, 'a') + ".deb"},
      {"not a url", fb},
      {"", fb},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(app_update::installer_file_name_from_url(url), want) << url;
}

TEST_F(InstallerDownloadTest, WritesTheBodyWithProgress) {
  const std::string body = LocalHttpsServer::pattern_bytes(200'000);
  server.route("/rel/tallymere_0.2.0_amd64.deb", {{"body_size", body.size()}, {"chunk_size", 50'000}, {"chunk_delay_ms", 20}});
  auto r = download_update_installer(app, "  https://files.example/rel/tallymere_0.2.0_amd64.deb?sig=1  ");
  ASSERT_TRUE(r) << r.error();
  const fs::path file = *app.cache_dir / "tallymere_0.2.0_amd64.deb";
  EXPECT_EQ(*r, file.string());
  EXPECT_EQ(testing::read_file(file), body);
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

TEST_F(InstallerDownloadTest, WithoutDeclaredLength) {
  server.route("/a.deb", {{"body_size", 3000}, {"length", "chunked"}, {"chunk_size", 1000}, {"chunk_delay_ms", 20}});
  ASSERT_TRUE(download_update_installer(app, "https://files.example/a.deb"));
  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_TRUE(ev[i]["total"].is_null());
    EXPECT_TRUE(ev[i]["percent"].is_null());
  }
  EXPECT_EQ(ev.back(), progress(3000, 3000));
}

TEST_F(InstallerDownloadTest, FailuresAndWhatTheyLeave) {
  const fs::path fallback = *app.cache_dir / std::string(app_update::kFallbackInstallerName);
  server.route("/missing.deb", {{"status", 404}, {"body", "gone"}});
  auto r = download_update_installer(app, "https://files.example/missing.deb");
  EXPECT_EQ(err(r), "download HTTP 404 Not Found");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(fs::is_directory(*app.cache_dir));
  EXPECT_FALSE(fs::exists(*app.cache_dir / "missing.deb"));

  server.route("/empty.deb", {{"body", ""}});
  r = download_update_installer(app, "https://files.example/empty.deb");
  EXPECT_EQ(err(r), "downloaded file is empty");
  EXPECT_EQ(events(), std::vector<ordered_json>{progress(0, 0)});
  EXPECT_FALSE(fs::exists(*app.cache_dir / "empty.deb"));

  // Declared 1000, 400 sent: the part stays and the next download truncates it.
  app.events.clear();
  server.route("/short.deb", {{"body_size", 400}, {"length", 1000}});
  r = download_update_installer(app, "https://files.example/short.deb");
  EXPECT_TRUE(err(r).starts_with("download stream failed: ")) << err(r);
  EXPECT_EQ(fs::file_size(*app.cache_dir / "short.deb"), 400u);
  EXPECT_EQ(events().back(), progress(400, 1000));
  server.route("/short.deb", {{"body_size", 10}});
  ASSERT_TRUE(download_update_installer(app, "https://files.example/short.deb"));
  EXPECT_EQ(fs::file_size(*app.cache_dir / "short.deb"), 10u);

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
           {"https://files.example/r/to-http", "download request failed: redirect to http://files.example/x.deb refused"},
           {"https://unknown-host.example/a.deb", "download request failed: "},
       }) {
    app.events.clear();
    r = download_update_installer(app, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.want)) << c.url << ": " << r.error();
    EXPECT_TRUE(events().empty()) << c.url;
  }
  EXPECT_FALSE(fs::exists(fallback));

  // The certificate must be valid for the host: a name outside it, mapped to the same server.
  setenv("TALLYMERE_HTTP_CONNECT_TO", fmt::format("wrong.example:443:127.0.0.1:{}", server.https_port()).c_str(), 1);
  r = download_update_installer(app, "https://wrong.example/a.deb");
  EXPECT_TRUE(err(r).starts_with("download request failed: ")) << err(r);
  server.export_environment();

  // The target name is taken by a folder.
  fs::create_directories(*app.cache_dir / "busy.deb");
  server.route("/busy.deb", {{"body", "x"}});
  r = download_update_installer(app, "https://files.example/busy.deb");
  EXPECT_TRUE(err(r).starts_with("create file failed: ")) << err(r);

  // No cache directory can be made under a file.
  std::ofstream(tmp.path() / "plain-file") << "x";
  app.cache_dir = tmp.path() / "plain-file" / "id";
  r = download_update_installer(app, "https://files.example/busy.deb");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST_F(InstallerDownloadTest, StalledBodyAndSlowBody) {
  app_update::UpdateTimeouts quick{2s, 1s};
  server.route("/stall.deb", {{"body_size", 100}, {"length", 1000}, {"stall_ms", 4000}});
  auto r = download_update_installer(app, "https://files.example/stall.deb", quick);
  EXPECT_TRUE(err(r).starts_with("download stream failed: no data received for 1 s")) << err(r);
  EXPECT_EQ(fs::file_size(*app.cache_dir / "stall.deb"), 100u);
  // Longer than the limit up to the response, but never idle: the body has no overall limit.
  server.route("/slow.deb", {{"body_size", 1000}, {"chunk_size", 100}, {"chunk_delay_ms", 300}});
  r = download_update_installer(app, "https://files.example/slow.deb", quick);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::file_size(*r), 1000u);
  // No response at all within the limit.
  server.route("/late.deb", {{"body", "x"}, {"delay_ms", 4000}});
  r = download_update_installer(app, "https://files.example/late.deb", quick);
  EXPECT_TRUE(err(r).starts_with("download request failed: no response within 2 s")) << err(r);
}

TEST_F(InstallerDownloadTest, OneDownloadAtATime) {
  server.route("/slow.deb", {{"body_size", 1000}, {"chunk_size", 100}, {"chunk_delay_ms", 100}});
  auto first = std::async(std::launch::async, [&] { return download_update_installer(app, "https://files.example/slow.deb"); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (events().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(events().empty());
  auto second = download_update_installer(app, "https://files.example/slow.deb");
  EXPECT_EQ(err(second), "another installer download is already running");
  auto r = first.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_file(*r), LocalHttpsServer::pattern_bytes(1000)) << "the refused call did not touch the file";
  EXPECT_TRUE(download_update_installer(app, "https://files.example/slow.deb")) << "free again afterwards";
}

// A stand-in xdg-open on PATH that records its arguments.
class InstallerLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TALLYMERE_OPENER");
    app.cache_dir = tmp.path() / "cache";
    fs::create_directories(*app.cache_dir);
    fs::create_directories(tmp.path() / "bin");
    const fs::path opener = tmp.path() / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$FAKE_OPENER_OUT\"\nexit ${FAKE_OPENER_STATUS:-0}\n";
    fs::permissions(opener, fs::perms::owner_all);
    old_path = std::getenv("PATH");
    setenv("PATH", ((tmp.path() / "bin").string() + ":" + old_path).c_str(), 1);
    setenv("FAKE_OPENER_OUT", (tmp.path() / "opener.out").c_str(), 1);
    installer = *app.cache_dir / "tallymere_0.2.0_amd64.deb";
    std::ofstream(installer) << "deb";
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("FAKE_OPENER_STATUS");
  }
  std::expected<void, std::string> launch(const std::string& path) {
    auto file = app_update::installer_to_launch(app, path);
    if (!file) return std::unexpected(file.error());
    auto pid = app_update::start_installer(*file);
    if (!pid) return std::unexpected(pid.error());
    return app_update::finish_installer_launch(*pid);
  }
  std::string opener_args() { return testing::read_file(tmp.path() / "opener.out"); }

  TempDir tmp;
  TestApp app;
  std::string old_path;
  fs::path installer;
};

TEST_F(InstallerLaunchTest, HandsTheAbsolutePathToXdgOpen) {
  ASSERT_TRUE(launch("  " + installer.string() + "\n"));
  EXPECT_EQ(opener_args(), "1\n" + fs::canonical(installer).string() + "\n");
  // A path reaching the same file through ".." is handed over resolved.
  fs::create_directories(*app.cache_dir / "sub");
  ASSERT_TRUE(launch((*app.cache_dir / "sub" / ".." / installer.filename()).string()));
  EXPECT_EQ(opener_args(), "1\n" + fs::canonical(installer).string() + "\n");
}

TEST_F(InstallerLaunchTest, RefusedPaths) {
  const fs::path outside = tmp.path() / "outside.deb";
  std::ofstream(outside) << "x";
  fs::create_symlink(outside, *app.cache_dir / "link.deb");
  fs::create_directories(*app.cache_dir / "folder.deb");
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {" \t", "installer path is empty"},
           {(*app.cache_dir / "none.deb").string(), "installer not found: " + (*app.cache_dir / "none.deb").string()},
           {(*app.cache_dir / "folder.deb").string(), "installer not found: " + (*app.cache_dir / "folder.deb").string()},
           {outside.string(), "installer is not in the cache directory: " + outside.string()},
           {(*app.cache_dir / "link.deb").string(), "installer is not in the cache directory: " + (*app.cache_dir / "link.deb").string()},
           {(*app.cache_dir / ".." / "outside.deb").string(),
            "installer is not in the cache directory: " + (*app.cache_dir / ".." / "outside.deb").string()},
       }) {
    EXPECT_EQ(err(launch(c.path)), c.want) << c.path;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "opener.out")) << "the opener never ran";

  app.cache_dir.reset();
  EXPECT_EQ(err(launch(installer.string())), "installer is not in the cache directory: " + installer.string());
}

TEST_F(InstallerLaunchTest, OpenerFailures) {
  setenv("FAKE_OPENER_STATUS", "4", 1);
  EXPECT_EQ(err(launch(installer.string())), "launch installer failed: xdg-open exited with status 4");
  setenv("PATH", (tmp.path() / "empty").c_str(), 1);
  EXPECT_TRUE(err(launch(installer.string())).starts_with("launch installer failed: xdg-open: ")) ;
}

TEST_F(InstallerLaunchTest, ThroughTheDispatcherTheReplyWaitsOffTheUiThread) {
  // An opener that keeps running past the limit counts as launched: its application is open.
  const fs::path slow = tmp.path() / "bin" / "xdg-open";
  std::ofstream(slow) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_OPENER_OUT\"\nsleep 0.3\n";
  AppStates states;
  Dispatcher d(app, route_table(states));
  std::promise<CommandResult> got;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.dispatch("launch_update_installer", Json{{"path", installer.string()}},
                         [&](CommandResult r) { got.set_value(std::move(r)); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "dispatch returned before the opener ended";
  auto r = got.get_future().get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, OJson(nullptr));
  EXPECT_EQ(opener_args(), installer.string() + "\n");

  std::promise<CommandResult> bad;
  ASSERT_TRUE(d.dispatch("launch_update_installer", Json{{"path", 7}}, [&](CommandResult r) { bad.set_value(std::move(r)); }));
  EXPECT_TRUE(err(bad.get_future().get()).starts_with("invalid args `path` for command `launch_update_installer`"));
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
