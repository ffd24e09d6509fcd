/*
 * Checks application start-up in its two steps. First a callback builds the context on a thread
 * with a large stack, where a thrown error ends the process; then setup_app fills the states,
 * titles the window and writes the first log line. The setup tests share a fixture that points the
 * app at a temporary directory, and each changes one condition before calling setup_app.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <sstream>

#include "app_log/app_log.hpp"
#include "ble/states.hpp"
#include "lib/app.hpp"
#include "platform/local_time.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace tallymere {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::TestApp;
namespace fs = std::filesystem;

const AssetTable& empty_assets() {
  static const AssetTable t{{}};
  return t;
}

TEST(Startup, ContextIsBuiltOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The callback measures the thread it runs on, so the size read is that of the startup thread
  // and not of the test's own. `stack` is filled by the time the context is returned.
  AppContext ctx = build_context_on_startup_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context(empty_assets());
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(ctx.product_name, "Velmori Counter Tallymere");
  EXPECT_EQ(ctx.package.version(), "0.1.3");
  EXPECT_EQ(ctx.identifier, "com.rk-lumen.ble-tallymere");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.url, "index.html");
  EXPECT_EQ(ctx.window.title, "Velmori Counter Tallymere");
  EXPECT_EQ(std::tie(ctx.window.width, ctx.window.height, ctx.window.min_width, ctx.window.min_height),
            std::make_tuple(1480, 720, 1400, 640));
  EXPECT_FALSE(ctx.window.devtools);
  EXPECT_EQ(ctx.icon_rgba.size(), 4096u);
}

TEST(StartupDeathTest, AFailingContextExitsWith101) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, which
  // matters because the code under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_startup_thread([]() -> AppContext { throw std::runtime_error("broken config"); }),
              ::testing::ExitedWithCode(101),
              "generated application context failed during its creation: broken config");
}

// Members are destroyed in reverse order, so the temporary directory outlives the app and the
// states that point into it.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag belongs to the process, not the fixture, so a test that ends with logging off must
    // not decide the next one.
    app_log::LOG_ENABLED = true;
    app.data_dir = tmp.path() / "data";
    app.log_dir = tmp.path() / "state" / "logs";
    states.running = std::make_shared<ScanRunningFlag>(false);
    states.registry = std::make_shared<ble::DeviceRegistry>();
  }
  std::string today_log(const fs::path& dir) {
    return read_file(dir / (platform::format_local_now("%Y-%m-%d") + ".log"));
  }
  TempDir tmp;
  TestApp app;
  AppStates states;
};

TEST_F(SetupTest, RegistersEveryStateAndWritesTheStartLine) {
  setup_app(app, states);
  EXPECT_EQ(app.title, "Velmori Counter Tallymere v0.1.3");
  EXPECT_TRUE(states.all_registered());
  EXPECT_EQ(states.log_state->dir, *app.log_dir);
  std::string log = today_log(*app.log_dir);
  EXPECT_TRUE(log.ends_with("] [INFO] application started v0.1.3\n")) << log;
}

TEST_F(SetupTest, FlagZeroWritesNothing) {
  fs::create_directories(*app.data_dir);
  // The temporary stream closes at the end of this statement, so the flag is on disk before
  // setup_app looks for it.
  std::ofstream(*app.data_dir / "log_enabled") << "0";
  setup_app(app, states);
  EXPECT_FALSE(app_log::get_log_enabled());
  EXPECT_FALSE(fs::exists(*app.log_dir));
}

TEST_F(SetupTest, LogsGoUnderTheDataDirectoryWithoutALogDirectory) {
  app.log_dir.reset();
  setup_app(app, states);
  EXPECT_EQ(states.log_state->dir, *app.data_dir / "logs");
  EXPECT_TRUE(today_log(*app.data_dir / "logs").ends_with("application started v0.1.3\n"));
}

TEST_F(SetupTest, AMissingWindowOnlySkipsTheTitle) {
  app.has_window = false;
  setup_app(app, states);
  EXPECT_TRUE(app.title.empty());
  EXPECT_TRUE(states.all_registered());
}

}  // namespace
}  // namespace tallymere
