#pragma once
// What the shell's sources share: the one state of the running shell and the pieces each source
// adds to the window. Only the shell's own sources include it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/shell.hpp"

namespace tallymere::platform::shell_detail {

struct State {
  ShellConfig config;
  ShellCommandHandler on_command;
  const std::function<void()>* setup = nullptr;
  std::string token;
  std::string start_uri;  // the page document
  GtkApplication* app = nullptr;
  bool activated = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_status = 0;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
};

// Set by Shell::run for the life of the process.
extern State* g_state;

// shell_bridge.cpp: the page's command bridge.
std::string random_token();
// Connects the message handler and defines the bridge in the top frame of the app origin.
void install_bridge(WebKitUserContentManager* ucm, const std::string& token);

// shell_scheme.cpp: the app origin, served from the embedded assets.
void register_app_scheme(WebKitWebContext* ctx);

// shell_navigation.cpp: what the top-level view may load and open.
void connect_navigation_policy(WebKitWebView* view);

// shell_downloads.cpp: the page's own downloads, saved where the user chooses.
void connect_page_downloads(WebKitWebContext* ctx);

// shell_test_seams.cpp: WebKitWebDriver's sessions and their test seams.
void allow_automation(WebKitWebContext* ctx);

// shell_window.cpp: the window.
void on_activate(GApplication*, gpointer);
void on_window_destroy(GtkWidget*, gpointer);

}  // namespace tallymere::platform::shell_detail
