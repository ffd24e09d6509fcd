#include "platform/shell_state.hpp"

namespace tallymere::platform::shell_detail {
namespace {

void on_view_close(WebKitWebView*, gpointer) { Shell::destroy_window(); }

}  // namespace

void on_window_destroy(GtkWidget*, gpointer) {
  g_state->window = nullptr;
  g_state->view = nullptr;
  if (g_state->app) g_application_quit(G_APPLICATION(g_state->app));
}

// The first activation of the running instance creates the window, sets up and loads the page;
// a later one (another start of the application) presents the window.
void on_activate(GApplication*, gpointer) {
  State& st = *g_state;
  if (st.window) {
    gtk_window_present(GTK_WINDOW(st.window));
    return;
  }
  if (st.activated) return;
  st.activated = true;
  const ShellConfig& cfg = st.config;

  // Website data (the page's local storage) lives in the application's own directories.
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", cfg.website_data_dir.empty() ? nullptr : cfg.website_data_dir.c_str(),
      "base-cache-directory", cfg.website_cache_dir.empty() ? nullptr : cfg.website_cache_dir.c_str(), nullptr);
  // The view keeps its own references to the context, the content manager and the settings.
  g_autoptr(WebKitWebContext) ctx = webkit_web_context_new_with_website_data_manager(data);
  register_app_scheme(ctx);
  connect_page_downloads(ctx);
  if (cfg.automation) allow_automation(ctx);

  g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
  install_bridge(ucm, st.token);

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Floating until the window takes it; the window owns it from then on.
  st.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         cfg.automation ? TRUE : FALSE, nullptr));
  connect_navigation_policy(st.view);
  g_signal_connect(st.view, "close", G_CALLBACK(on_view_close), nullptr);

  st.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_application(GTK_WINDOW(st.window), st.app);
  gtk_window_set_title(GTK_WINDOW(st.window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(st.window), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(st.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!cfg.icon_rgba.empty()) {
    // The pixels stay in the configuration, which lives as long as the shell.
    g_autoptr(GdkPixbuf)
        icon = gdk_pixbuf_new_from_data(cfg.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, cfg.icon_width,
                                        cfg.icon_height, cfg.icon_width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(st.window), icon);
  }
  gtk_container_add(GTK_CONTAINER(st.window), GTK_WIDGET(st.view));
  g_signal_connect(st.window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  gtk_widget_show_all(st.window);

  // Setup runs before the page loads, so every command the page sends finds the states ready.
  (*st.setup)();

  webkit_web_view_load_uri(st.view, st.start_uri.c_str());
}

}  // namespace tallymere::platform::shell_detail
