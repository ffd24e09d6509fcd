/*
 * Appends log lines to one file per local day and keeps the on/off switch in memory and in a small
 * flag file. write_log checks the switch, then takes the slot's lock and opens a new file when the
 * date has changed. Clearing the logs goes through the same slot, closing the open file before the
 * names are removed. load_log_enabled and set_log_enabled carry the switch between the flag file
 * and the atomic that write_log reads.
 */
#include "app_log/app_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "command/app_handle.hpp"
#include "platform/opener.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace tallymere::app_log {

// Relaxed loads are enough because the flag stands alone: no other data is published through it.
std::atomic<bool> LOG_ENABLED{true};

namespace {

// create_directories with the error as the system's text.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

// Follows symbolic links, and treats every stat failure as absence, a missing permission on the
// way included.
bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Writes all of `line`; a partial write continues, an interrupted one is repeated, anything else
// ends the attempt silently.
void write_all(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// May be called when nothing is open. Emptying the slot makes the next write_log open its file
// again.
void DayFileSlot::close() {
  if (file_ && file_->fd >= 0) ::close(file_->fd);
  file_.reset();
}

void write_log(LogState& state, std::string_view level, std::string_view message) {
  if (!LOG_ENABLED.load(std::memory_order_relaxed)) return;
  std::string date = platform::format_local(state.clock(), "%Y-%m-%d");
  // The lock is held until the line is written, so threads sharing this state neither mix their
  // lines nor swap the descriptor under each other.
  auto guard = state.current_file.lock();
  if (!guard) return;
  DayFileSlot& slot = **guard;
  // When the date goes from 2024-05-01 to 2024-05-02, the first line of the new day lands here and
  // opens 2024-05-02.log.
  if (!slot.file() || slot.file()->date != date) {
    if (auto made = create_dirs(state.dir); !made) {
      std::fprintf(stderr, "[AppLog] create log dir failed: %s\n", made.error().c_str());
      return;
    }
    std::filesystem::path path = state.dir / (date + ".log");
    // O_APPEND adds to a file left by an earlier run, and O_CLOEXEC keeps the descriptor out of
    // programs this process executes.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::fprintf(stderr, "[AppLog] open log file failed: %s\n", os_error_text(errno).c_str());
      return;
    }
    slot.replace(OpenDayFile{date, fd});
  }
  std::string line = fmt::format("[{}] [{}] {}\n", platform::format_local(state.clock(), "%Y-%m-%d %H:%M:%S%.3f"),
                                 level, message);
  write_all(slot.file()->fd, line);
}

std::optional<std::filesystem::path> log_enabled_flag_path(const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  return *data / "log_enabled";
}

// Logging is on unless the file can be read, is valid UTF-8 and holds just "0" once trimmed. An
// empty file therefore means on, and "0\n" means off.
void load_log_enabled(const AppHandle& app) {
  auto path = log_enabled_flag_path(app);
  if (!path) {
    LOG_ENABLED = true;
    return;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    LOG_ENABLED = true;
    return;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(content)) {
    LOG_ENABLED = true;
    return;
  }
  LOG_ENABLED = text::trim(content) != "0";
}

// A path may hold bytes that are not UTF-8, which a JSON reply could not carry.
std::string get_log_dir(const LogState& state) { return text::lossy_utf8(state.dir.native()); }

std::expected<void, std::string> open_log_dir(const LogState& state) {
  if (!path_exists(state.dir)) {
    if (auto made = create_dirs(state.dir); !made) return made;
  }
  return platform::open_with_system(state.dir.native());
}

std::expected<std::uint32_t, std::string> clear_log_files(LogState& state) {
  if (!path_exists(state.dir)) return 0u;
  {
    // With the descriptor left open, later lines of the same day would go on into a file that no
    // longer has a name.
    auto guard = state.current_file.lock();
    if (!guard) return std::unexpected(guard.error());
    (**guard).close();
  }
  DIR* listing = ::opendir(state.dir.c_str());
  if (!listing) return std::unexpected(os_error_text(errno));
  std::uint32_t count = 0;
  // An entry that cannot be read is skipped; a listing that keeps failing ends.
  constexpr int kMaxFailuresInARow = 16;
  for (int failures = 0; failures < kMaxFailuresInARow;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno == 0) break;
      ++failures;
      continue;
    }
    failures = 0;
    std::string_view name = entry->d_name;
    // Only the last suffix counts: "a.b.log" is deleted, while ".log" and "a.log.1" stay.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
    // unlink refuses directories, so a folder named x.log stays.
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++count;
  }
  ::closedir(listing);
  return count;
}

std::expected<void, std::string> set_log_enabled(const AppHandle& app, LogState& state, bool enabled) {
  LOG_ENABLED = enabled;
  // Without a data directory there is nowhere to keep the choice, so it holds for this process
  // only and the call still succeeds.
  if (auto path = log_enabled_flag_path(app)) {
    if (auto made = create_dirs(path->parent_path()); !made) return made;
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    const char byte = enabled ? '1' : '0';
    ssize_t n;
    do n = ::write(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    // A write that returns 0 sets no errno, so it is reported as EIO.
    if (n != 1) return std::unexpected(os_error_text(n < 0 ? err : EIO));
  }
  // Comes after the switch is on, since write_log drops lines while it is off; turning logging off
  // leaves no line.
  if (enabled) write_log(state, "INFO", "logging enabled");
  return {};
}

bool get_log_enabled() { return LOG_ENABLED.load(std::memory_order_relaxed); }

}  // namespace tallymere::app_log
