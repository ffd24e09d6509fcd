#pragma once
// What many test suites share: an application handle that records what commands do with the
// window, events and the save dialog; temporary directories; files read whole; a scoped time zone.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/app_handle.hpp"

namespace tallymere::testing {

class FakeApp : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(m);
    events.emplace_back(std::string(event), payload);
  }
  void post_to_ui(std::function<void()> fn) override { fn(); }
  bool set_main_window_title(const std::string& t) override {
    if (!has_window) return false;
    title = t;
    return true;
  }
  bool destroy_main_window() override { return std::exchange(has_window, false); }
  void exit(int status) override { exit_status = status; }
  std::string package_version() const override { return "0.1.3"; }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
  std::optional<std::filesystem::path> app_log_dir() const override { return log_dir; }
  std::optional<std::filesystem::path> app_cache_dir() const override { return cache_dir; }
  // A scripted save dialog: records the request, runs `during_dialog` (while the dialog would be
  // open), then answers `save_answer` (none: cancelled).
  std::optional<std::filesystem::path> choose_save_path(const platform::SaveDialogRequest& r) override {
    save_requests.push_back(r);
    if (during_dialog) during_dialog();
    return save_answer;
  }

  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  bool has_window = true;
  std::string title;
  int exit_status = -1;
  std::optional<std::filesystem::path> data_dir, log_dir, cache_dir;
  std::vector<platform::SaveDialogRequest> save_requests;
  std::optional<std::filesystem::path> save_answer;
  std::function<void()> during_dialog;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallymere-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a scope with TZ set (and tzset called), restoring it afterwards.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tallymere::testing
