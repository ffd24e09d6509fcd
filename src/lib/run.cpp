/*
 * Starts the program: answers the command line, builds the shared states, the context and the
 * dispatcher, then runs the platform shell until it ends. A command from the page comes in as a
 * name and JSON text, goes through the dispatcher and returns as JSON text or an error string,
 * while events go out through the AppHandle. The shell's callbacks capture nothing and reach
 * function-local statics, so these must be constructed, in their order of use, before Shell::run.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app_config.hpp"
#include "command/dispatcher.hpp"
#include "command/modal_scope.hpp"
#include "lib/app.hpp"
#include "lib/routes.hpp"
#include "platform/dirs.hpp"
#include "platform/message_dialog.hpp"
#include "platform/save_dialog.hpp"
#include "platform/shell.hpp"

namespace tallymere {
namespace {

// Indent -1 gives compact JSON on one line. Invalid UTF-8 in a string is replaced by U+FFFD, where
// the library's default handler would throw and lose the whole reply or event.
std::string dump(const OJson& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(const AppContext& ctx) : ctx_(ctx) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    platform::Shell::emit(std::string(event), dump(payload));
  }
  void post_to_ui(std::function<void()> fn) override { platform::Shell::post(std::move(fn)); }
  bool set_main_window_title(const std::string& title) override { return platform::Shell::set_title(title); }
  bool destroy_main_window() override { return platform::Shell::destroy_window(); }
  void exit(int status) override { platform::Shell::quit(status); }
  std::string package_version() const override { return ctx_.package.version(); }
  std::optional<std::filesystem::path> app_data_dir() const override { return platform::app_data_dir(ctx_.identifier); }
  std::optional<std::filesystem::path> app_log_dir() const override { return platform::app_log_dir(ctx_.identifier); }
  std::optional<std::filesystem::path> app_cache_dir() const override {
    return platform::app_cache_dir(ctx_.identifier);
  }
  void show_warning(const std::string& primary, const std::string& secondary) override {
    platform::show_warning_dialog(ctx_.product_name, primary, secondary);
  }
  std::optional<std::filesystem::path> choose_save_path(const platform::SaveDialogRequest& request) override {
    // Lasts until the dialog has returned or thrown, so the whole dialog falls inside the scope.
    ModalScope modal;
    return platform::run_save_dialog(request);
  }

 private:
  // Held by reference, so the context must outlive the handle; run keeps both in statics, the
  // context constructed first and therefore destroyed last.
  const AppContext& ctx_;
};

// The command line, read before anything else: the answers to --help and --version and the
// refusal of anything unknown need no display and touch no file.
struct CommandLine {
  bool automation = false, help = false, version = false;
  std::string error;  // the first argument that is not understood, said as such
};

// Starts at 1 to skip the program name and stops at the first argument it does not know. The flags
// seen so far stay set, and run tests the error first: "--version extra" sets version, then an
// error, and ends with status 2 instead of showing the version.
CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc && line.error.empty(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") line.automation = true;
    else if (arg == "--help" || arg == "-h") line.help = true;
    else if (arg == "--version") line.version = true;
    else if (arg.starts_with('-')) line.error = fmt::format("unknown option '{}'", arg);
    else line.error = fmt::format("unexpected argument '{}'", arg);
  }
  return line;
}

// Falls back to a fixed name, since argc may be 0 and argv[0] null or empty. For "/usr/bin/app"
// the last slash is at 8, so 9 characters go and "app" remains.
std::string program_name(int argc, char** argv) {
  std::string_view p = argc > 0 && argv[0] && *argv[0] ? argv[0] : "velmori-tallymere";
  if (const std::size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

void print_help(const std::string& program) {
  std::fputs(fmt::format("Usage: {} [OPTION]\n"
                         "{} {}: collects lap counts from Bluetooth LE counters.\n"
                         "A second start presents the running window.\n"
                         "\n"
                         "  --help, -h     show this help and exit\n"
                         "  --version      show the version and exit\n"
                         "  --automation   let WebKitWebDriver drive the window (end-to-end tests)\n",
                         program, config::kProductName, config::kVersion)
                 .c_str(),
             stdout);
}

}  // namespace

int run(int argc, char** argv) {
  const CommandLine line = read_command_line(argc, argv);
  if (!line.error.empty()) {
    const std::string program = program_name(argc, argv);
    std::fputs(fmt::format("{}: {}\nTry '{} --help' for the options.\n", program, line.error, program).c_str(), stderr);
    return 2;
  }
  if (line.help) {
    print_help(program_name(argc, argv));
    return 0;
  }
  if (line.version) {
    std::fputs(fmt::format("{} {}\n", config::kProductName, config::kVersion).c_str(), stdout);
    return 0;
  }
  const bool automation = line.automation;

  // Static, so that the lambdas below use it without capturing and it is still there when they run
  // from the event loop.
  static AppStates states;
  states.running = std::make_shared<ScanRunningFlag>(false);
  states.registry = std::make_shared<ble::DeviceRegistry>();
  states.link_setup = default_link_setup();  // BlueZ on the system bus

  static const AppContext ctx = build_context_on_startup_thread(
      [] { return build_app_context(embedded_asset_table()); });
  static ShellAppHandle handle(ctx);
  // Constructed after the handle and the states it works with; statics are destroyed in reverse,
  // so the dispatcher goes before them.
  static Dispatcher dispatcher(handle, route_table(states));

  platform::ShellConfig cfg;
  cfg.title = ctx.window.title;
  cfg.width = ctx.window.width;
  cfg.height = ctx.window.height;
  cfg.min_width = ctx.window.min_width;
  cfg.min_height = ctx.window.min_height;
  cfg.icon_width = ctx.icon_width;
  cfg.icon_height = ctx.icon_height;
  cfg.icon_rgba = ctx.icon_rgba;
  cfg.start_page = ctx.window.url;
  cfg.version = ctx.package.version();
  cfg.automation = automation;
  // One instance per user: a second start presents this window and ends before any setup.
  cfg.application_id = ctx.identifier;
  cfg.program = argc > 0 && argv[0] ? argv[0] : "";
  // When the platform gives no folder, the field keeps the default of ShellConfig.
  if (auto d = handle.app_data_dir()) cfg.website_data_dir = (*d / "webview").string();
  if (auto c = handle.app_cache_dir()) cfg.website_cache_dir = (*c / "webview").string();
  // The page's own downloads go where the user chooses, through the same modal save dialog.
  cfg.choose_download_path = [](const platform::SaveDialogRequest& r) { return handle.choose_save_path(r); };
  // The reply prefix is tested first, so an embedded asset under that prefix is never served. Both
  // branches move the bytes out rather than copy them, and give nullopt when nothing is found for
  // the path.
  cfg.serve = [](std::string_view path) -> std::optional<platform::ShellAsset> {
    if (path.starts_with(ReplyBytes::kPathPrefix)) {
      auto bytes = states.reply_bytes->take(path);
      if (!bytes) return std::nullopt;
      return platform::ShellAsset{std::move(*bytes), "application/octet-stream"};
    }
    auto a = serve_asset(*ctx.assets, path);
    if (!a) return std::nullopt;
    return platform::ShellAsset{std::move(a->bytes), std::move(a->content_type)};
  };

  auto on_command = [](std::string name, std::string args_json, platform::ShellReply reply) {
    // With exceptions off, broken text gives a discarded value instead of a throw: "{" is refused
    // here, while "null" is valid JSON and goes on to the dispatcher.
    Json args = Json::parse(args_json, nullptr, false);
    if (args.is_discarded()) {
      reply(false, fmt::format("invalid arguments for command `{}`: not JSON", name));
      return;
    }
    // The callback holds its own copy of reply, so the original can still answer below when
    // dispatch does not take the name.
    bool handled = dispatcher.dispatch(name, std::move(args), [reply](CommandResult r) {
      if (r) reply(true, dump(*r));
      else reply(false, r.error());
    });
    if (!handled) reply(false, command_not_found_text(name));
  };
  return platform::Shell::run(
      std::move(cfg), [] { setup_app(handle, states); }, on_command);
}

}  // namespace tallymere
