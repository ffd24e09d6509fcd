// The start-up benchmark's baseline: the smallest GTK 3 + WebKitGTK program that does what the
// application's start needs of the platform. One window with one web view, a custom scheme that
// serves a one-line page, and the page's script mounting an element into #root, which is how the
// benchmark sees a page mounted. With --automation it lets WebKitWebDriver drive the window the
// way the application does, since the benchmark watches both through the driver. With --page FILE
// it serves that file instead (the application's own page), which tells the shell's cost from the
// page's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace {

constexpr char kPage[] =
    "<!doctype html><div id=root></div>"
    "<script>document.getElementById('root').append(document.createElement('p'))</script>";

WebKitWebView* g_view = nullptr;
const char* g_page = kPage;
gsize g_page_size = sizeof kPage - 1;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(g_page, static_cast<gssize>(g_page_size), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page_size), "text/html");
  g_object_unref(stream);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "startup-baseline");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

void on_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") {
      automation = true;
    } else if (arg == "--page" && i + 1 < argc) {
      gchar* text = nullptr;
      GError* error = nullptr;
      if (!g_file_get_contents(argv[++i], &text, &g_page_size, &error)) {
        g_printerr("startup_baseline: %s\n", error->message);
        return 2;
      }
      g_page = text;  // kept for the whole run
    }
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                        automation ? TRUE : FALSE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1480, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(g_view, "close", G_CALLBACK(on_close), window);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, "app://localhost/index.html");
  gtk_main();
  g_object_unref(context);
  return 0;
}
