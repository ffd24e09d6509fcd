#pragma once
// What commands and tasks may do with the running application: emit events to the page, reach
// the window, leave, and find the per-user directories.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/save_request.hpp"

namespace tallymere {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Any thread; delivered in order with replies.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Runs `fn` on the UI thread, after everything posted before it.
  virtual void post_to_ui(std::function<void()> fn) = 0;
  // UI thread. False when the window `main` does not exist.
  virtual bool set_main_window_title(const std::string& title) = 0;
  virtual bool destroy_main_window() = 0;
  virtual void exit(int status) = 0;
  virtual std::string package_version() const = 0;
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  virtual std::optional<std::filesystem::path> app_log_dir() const = 0;
  virtual std::optional<std::filesystem::path> app_cache_dir() const = 0;
  // UI thread: tells the user in the window, without waiting for the answer. A handle without a
  // window has nobody to tell.
  virtual void show_warning(const std::string& primary, const std::string& secondary) {
    (void)primary;
    (void)secondary;
  }
  // UI thread: the modal save dialog; none when the user cancels. Inline commands that arrive
  // while it is open wait and run after it.
  virtual std::optional<std::filesystem::path> choose_save_path(const platform::SaveDialogRequest& request) {
    (void)request;
    throw std::logic_error("this application handle has no save dialog");
  }
};

}  // namespace tallymere
