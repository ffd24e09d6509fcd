#pragma once
// The application-handle double of every suite: it records what commands do with the window,
// the events and the save dialog, and lets a test wait for events.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/eventually.hpp"

#include "command/app_handle.hpp"

namespace tallymere::testing {

class TestApp : public AppHandle {
 public:
  using Events = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard l(m);
      events.emplace_back(std::string(event), payload);
    }
    cv_.notify_all();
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

  // Waits until `pred` holds for the events so far; false after `limit` (scaled, see eventually.hpp).
  bool wait_until(const std::function<bool(const Events&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(m);
    return cv_.wait_for(lk, scaled_wait(limit), [&] { return pred(events); });
  }
  Events snapshot() {
    std::lock_guard lk(m);
    return events;
  }
  // Payloads of one event name, in order.
  std::vector<nlohmann::ordered_json> payloads(std::string_view event) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& [name, p] : snapshot())
      if (name == event) out.push_back(p);
    return out;
  }
  // Scan-log lines, optionally only those of one trace kind.
  std::vector<nlohmann::ordered_json> lines(std::string_view trace = {}) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& p : payloads("ble-debug-log"))
      if (trace.empty() || p["trace"] == trace) out.push_back(p);
    return out;
  }
  std::vector<std::string> traces() {
    std::vector<std::string> out;
    for (auto& p : lines()) out.push_back(p["trace"]);
    return out;
  }
  static std::size_t count_line(const Events& evs, std::string_view trace) {
    std::size_t n = 0;
    for (auto& [name, p] : evs)
      if (name == "ble-debug-log" && p["trace"] == trace) ++n;
    return n;
  }
  bool wait_lines(std::string_view trace, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_until([&](const Events& evs) { return count_line(evs, trace) >= n; }, limit);
  }
  void clear() {
    std::lock_guard lk(m);
    events.clear();
  }

  std::mutex m;
  Events events;  // guarded by m
  bool has_window = true;
  std::string title;
  int exit_status = -1;
  std::optional<std::filesystem::path> data_dir, log_dir, cache_dir;
  std::vector<platform::SaveDialogRequest> save_requests;
  std::optional<std::filesystem::path> save_answer;
  std::function<void()> during_dialog;

 private:
  std::condition_variable cv_;
};

}  // namespace tallymere::testing
