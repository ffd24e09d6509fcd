#include "platform/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/owned_ref.hpp"
#include "platform/shell_state.hpp"

namespace tallymere::platform {

namespace shell_detail {
State* g_state = nullptr;
}  // namespace shell_detail

using namespace shell_detail;

namespace {

gboolean drain_queue(gpointer) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(g_state->queue_mutex);
      if (g_state->queue.empty()) {
        g_state->drain_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(g_state->queue.front());
      g_state->queue.pop_front();
    }
    fn();
  }
}

}  // namespace

int Shell::run(ShellConfig config, const std::function<void()>& setup, ShellCommandHandler on_command) {
  if (!config.automation) {
    // The inspector stays off: no remote inspector either, whatever the environment says.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  static State state;
  g_state = &state;
  state.config = std::move(config);
  state.on_command = std::move(on_command);
  state.setup = &setup;
  state.token = random_token();
  state.start_uri = fmt::format("{}/{}", kAppOrigin, state.config.start_page);
  const ShellConfig& cfg = state.config;
  if (!cfg.program.empty() && !g_get_prgname()) {
    g_autofree char* name = g_path_get_basename(cfg.program.c_str());
    g_set_prgname(name);
  }

  // Registering decides whether this process is the running instance; a later start only has the
  // running one present its window. A run for automation always runs on its own: when the
  // identifier is taken (another test, say) it runs unregistered.
  const char* id = cfg.application_id.empty() ? nullptr : cfg.application_id.c_str();
  OwnedRef<GtkApplication, g_object_unref> app(gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS));
  g_autoptr(GError) error = nullptr;
  bool registered = g_application_register(G_APPLICATION(app.get()), nullptr, &error);
  if (cfg.automation && (!registered || g_application_get_is_remote(G_APPLICATION(app.get())))) {
    app.reset(gtk_application_new(id, G_APPLICATION_NON_UNIQUE));
    g_clear_error(&error);
    registered = g_application_register(G_APPLICATION(app.get()), nullptr, &error);
  }
  if (!registered) {
    std::fprintf(stderr, "cannot start the application: %s\n", error ? error->message : "registration failed");
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(app.get()))) {
    // Hands the activation to the running instance and returns once it is sent.
    return g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display: GTK could not be initialised\n");
    return 1;
  }
  state.app = app.get();
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  state.app = nullptr;
  return status != 0 ? status : state.exit_status;
}

void Shell::post(std::function<void()> fn) {
  if (!g_state) return;
  std::lock_guard lock(g_state->queue_mutex);
  g_state->queue.push_back(std::move(fn));
  if (!g_state->drain_scheduled) {
    g_state->drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
  }
}

void Shell::emit(std::string event, std::string payload_json) {
  post([event = std::move(event), payload = std::move(payload_json)] {
    if (!g_state->view) return;
    // Event name and payload travel as arguments, never as script text.
    std::string body = fmt::format("const f = window[\"__tallymereEmit_{}\"]; if (f) f(event, payload);",
                                   g_state->token);
    g_auto(GVariantBuilder) b = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The call borrows the arguments (transfer none) and never sinks them: a floating reference
    // handed to it would never be freed. Owned here, released when the call has copied them.
    g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_builder_end(&b));
    webkit_web_view_call_async_javascript_function(g_state->view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  });
}

bool Shell::set_title(const std::string& title) {
  if (!g_state || !g_state->window) return false;
  gtk_window_set_title(GTK_WINDOW(g_state->window), title.c_str());
  return true;
}

bool Shell::destroy_window() {
  if (!g_state || !g_state->window) return false;
  gtk_widget_destroy(g_state->window);
  return true;
}

void Shell::quit(int status) {
  if (!g_state) std::exit(status);
  g_state->exit_status = status;
  if (g_state->window) {
    GtkWidget* w = g_state->window;
    g_state->window = nullptr;
    g_signal_handlers_disconnect_by_func(w, reinterpret_cast<gpointer>(on_window_destroy), nullptr);
    gtk_widget_destroy(w);
    g_state->view = nullptr;
  }
  if (g_state->app) g_application_quit(G_APPLICATION(g_state->app));
}

}  // namespace tallymere::platform
