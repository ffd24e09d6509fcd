#pragma once
// The window, the web view that shows the page from the embedded assets, and the bridge between
// the page and the native side.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/save_dialog.hpp"

namespace tallymere::platform {

struct ShellAsset {
  std::string bytes;
  std::string content_type;
};

struct ShellConfig {
  std::string title;
  int width = 800, height = 600, min_width = 0, min_height = 0;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
  std::string start_page;  // path inside the app origin, "index.html"
  std::string version;     // answered to the page's version query
  // Where the web view keeps the page's storage and its cache; empty leaves WebKit's default.
  std::string website_data_dir, website_cache_dir;
  // Answers a request path of the app origin; none is "not found".
  std::function<std::optional<ShellAsset>(std::string_view path)> serve;
  // The application's identifier: one running instance per user session. A later start of the same
  // identifier presents the running window and ends without setting up. Empty runs unregistered.
  std::string application_id;
  // The program's name as started (argv[0]), naming the process to the desktop.
  std::string program;
  // Lets WebKitWebDriver drive the window (off unless asked for on the command line). Such a run
  // never gives way to a running instance: it starts its own, and owns the identifier when it is
  // free.
  bool automation = false;
  // UI thread: where a download of the page goes (the modal save dialog); none cancels it. Without
  // it the page's downloads are refused. The download is written beside it and replaces it only
  // when complete.
  std::function<std::optional<std::filesystem::path>(const SaveDialogRequest&)> choose_download_path;
};

// A reply to one command call: ok with a JSON text, or a failure text.
using ShellReply = std::function<void(bool ok, std::string payload)>;
using ShellCommandHandler = std::function<void(std::string name, std::string args_json, ShellReply reply)>;

// The app origin the page is served from.
inline constexpr std::string_view kAppOrigin = "app://localhost";

class Shell {
 public:
  // Main thread: registers the application; when another instance runs already, has it present its
  // window and returns 0 without creating a window or calling `setup`. Otherwise creates the window,
  // calls `setup` once, loads the start page and runs the event loop until the window is closed or
  // quit() is called. Returns the exit status.
  static int run(ShellConfig config, const std::function<void()>& setup, ShellCommandHandler on_command);

  // Any thread: runs `fn` on the UI thread after everything posted before it.
  static void post(std::function<void()> fn);
  // Any thread: delivers an event with a JSON payload to the page, in order with replies.
  static void emit(std::string event, std::string payload_json);
  // UI thread.
  static bool set_title(const std::string& title);
  static bool destroy_window();
  static void quit(int status);
};

}  // namespace tallymere::platform
