/*
 * Builds the application context on a separate thread with a large stack, and fills the shared
 * states at setup. Failures to get a context or a log directory go to fail_startup, and the code
 * after those calls relies on it not returning, because it dereferences the missing value.
 */
#include "lib/app.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app_config.hpp"
#include "app_log/app_log.hpp"
#include "lib/fallback_notice.hpp"
#include "util/startup_failure.hpp"

namespace tallymere {
namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

}  // namespace

AppContext build_context_on_startup_thread(const std::function<AppContext()>& builder) {
  struct Job {
    const std::function<AppContext()>* builder;
    std::optional<AppContext> result;
    // The job and the builder it points to live on the caller's stack; they stay valid because the
    // caller joins the thread before leaving.
    std::string error;
  } job{&builder, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->result = (*j->builder)();
        } catch (const std::exception& e) {
          j->error = e.what();
        } catch (...) {
          j->error = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread calls return the error number rather than setting errno, so rc itself goes to
  // strerror.
  if (rc != 0) fail_startup(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  if (int jr = pthread_join(thread, nullptr); jr != 0)
    fail_startup(fmt::format("waiting for the start-up thread failed: {}", std::strerror(jr)));
  if (!job.result)
    fail_startup(fmt::format("error: the generated application context failed during its creation: {}", job.error));
  return std::move(*job.result);
}

void setup_app(AppHandle& app, AppStates& states) {
  app.set_main_window_title(fmt::format("{} v{}", config::kProductName, app.package_version()));

  std::optional<std::filesystem::path> log_dir = app.app_log_dir();
  if (!log_dir) {
    // Without a log directory of its own, the log goes to "logs" under the data directory.
    if (auto data = app.app_data_dir()) log_dir = *data / "logs";
  }
  if (!log_dir) fail_startup("cannot resolve the log directory nor the application data directory (is HOME set?)");

  app_log::load_log_enabled(app);
  states.log_state = std::make_shared<app_log::LogState>(*log_dir);
  // Both databases are opened before the notice is built, so one warning can cover either or both
  // fallbacks.
  states.db = db::open_live_db(app);
  states.demo_db = db::open_demo_db(app);
  // Standard error alone would hide from the user that this run's data will be lost.
  if (auto notice = memory_fallback_notice({&states.db->fallback, &states.demo_db->fallback}))
    app.show_warning(notice->title, notice->detail);
  states.adapter = std::make_shared<ble::BleAdapterState>();
  states.gatt_gate = std::make_shared<ble::GattGate>();
  states.prewarm = std::make_shared<ble::GattPrewarmCoordinator>();
  states.metrics = std::make_shared<ble::BleConnectionMetrics>();
  app_log::write_log(*states.log_state, "INFO", fmt::format("application started v{}", app.package_version()));
}

}  // namespace tallymere
