#pragma once
// The daily application log: one file per local day, the on/off switch and its flag file.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.hpp"
#include "util/locked.hpp"

namespace tallymere {
class AppHandle;
}

namespace tallymere::app_log {

// Process-wide switch; true until start-up reads the flag file.
extern std::atomic<bool> LOG_ENABLED;

struct OpenDayFile {
  std::string date;  // "%Y-%m-%d"
  int fd = -1;
};

class DayFileSlot {
 public:
  DayFileSlot() = default;
  DayFileSlot(const DayFileSlot&) = delete;
  DayFileSlot& operator=(const DayFileSlot&) = delete;
  ~DayFileSlot() { close(); }
  void close();
  void replace(OpenDayFile f) {
    close();
    file_ = std::move(f);
  }
  const std::optional<OpenDayFile>& file() const { return file_; }

 private:
  std::optional<OpenDayFile> file_;
};

struct LogState {
  explicit LogState(std::filesystem::path d) : dir(std::move(d)) {}
  std::filesystem::path dir;
  Locked<DayFileSlot> current_file;
  // The local clock; tests replace it to cross midnight.
  std::function<platform::SystemTime()> clock = [] { return std::chrono::system_clock::now(); };
};

// Appends "[time] [level] message\n" to the current day file when logging is on. Never fails.
void write_log(LogState& state, std::string_view level, std::string_view message);

// The data directory joined with "log_enabled"; none when the data directory is unknown.
std::optional<std::filesystem::path> log_enabled_flag_path(const AppHandle& app);
void load_log_enabled(const AppHandle& app);

// The commands.
std::string get_log_dir(const LogState& state);
std::expected<void, std::string> open_log_dir(const LogState& state);
std::expected<std::uint32_t, std::string> clear_log_files(LogState& state);
std::expected<void, std::string> set_log_enabled(const AppHandle& app, LogState& state, bool enabled);
bool get_log_enabled();

}  // namespace tallymere::app_log
