#include "app_update/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "command/app_handle.hpp"
#include "platform/opener.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace tallymere::app_update {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;

// Two downloads of one installer would write the same file; the second is refused instead.
std::atomic<bool> g_download_running{false};

class DownloadSlot {
 public:
  DownloadSlot() : held_(!g_download_running.exchange(true)) {}
  ~DownloadSlot() {
    if (held_) g_download_running.store(false);
  }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

class File {
 public:
  File() = default;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::expected<void, std::string> create(const fs::path& p) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(os_error_text(errno));
    return {};
  }
  // The whole piece, or the reason it could not be written.
  std::expected<void, std::string> write_all(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error_text(errno));
      if (n == 0) return std::unexpected("the file took no bytes");
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, std::string> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
  }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool starts_with_https(std::string_view s) { return s.size() >= 8 && s.substr(0, 8) == "https://"; }

bool is_inside(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

nlohmann::ordered_json download_progress_json(std::uint64_t received, std::optional<std::uint64_t> total) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["received"] = received;
  j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  if (total && *total > 0) {
    const double p = std::min(100.0, 100.0 * static_cast<double>(received) / static_cast<double>(*total));
    j["percent"] = static_cast<int>(std::trunc(p));
  } else {
    j["percent"] = nullptr;
  }
  return j;
}

void emit_download_progress(AppHandle& app, std::uint64_t received, std::optional<std::uint64_t> total) {
  try {
    app.emit(kDownloadProgressEvent, download_progress_json(received, total));
  } catch (...) {
    // The page only shows progress; the download goes on without it.
  }
}

std::string installer_file_name_from_url(std::string_view url) {
  const std::string fallback(kFallbackInstallerName);
  auto path = http::url_path(text::trim(url));
  if (!path || !path->starts_with('/')) return fallback;
  std::string_view name(*path);
  name.remove_prefix(name.rfind('/') + 1);
  if (name.empty() || name.find('.') == std::string_view::npos) return fallback;
  // The name must stay a single, ordinary entry of the cache directory.
  if (name == "." || name == ".." || name.size() > 255) return fallback;
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7f || ch == '\\') return fallback;
  return std::string(name);
}

std::expected<std::string, std::string> download_update_installer(AppHandle& app, std::string_view url_arg,
                                                                  const UpdateTimeouts& timeouts) {
  const std::string url(text::trim(url_arg));
  if (url.empty()) return std::unexpected("download URL is empty");
  if (!starts_with_https(url)) return std::unexpected("download URL must use HTTPS");
  DownloadSlot slot;
  if (!slot.held()) return std::unexpected("another installer download is already running");

  auto dir = app.app_cache_dir();
  if (!dir) return std::unexpected("cannot name the cache directory: neither XDG_CACHE_HOME nor HOME is set");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create the cache directory {}: {}", dir->string(), ec.message()));
  const fs::path target = *dir / installer_file_name_from_url(url);

  auto client = installer_http_client(timeouts);
  if (!client) return std::unexpected(client.error());

  File file;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::optional<std::string> refusal;  // why one of our handlers stopped the request
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refusal = fmt::format("download HTTP {}", http::status_text(head.status));
      return false;
    }
    total = head.content_length;
    emit_download_progress(app, 0, total);
    if (auto r = file.create(target); !r) {
      refusal = fmt::format("create file failed: {}", r.error());
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view piece) {
    if (auto r = file.write_all(piece); !r) {
      refusal = fmt::format("write file failed: {}", r.error());
      return false;
    }
    received += piece.size();
    emit_download_progress(app, received, total);
    return true;
  };

  auto result = client->stream(url, {}, handler);
  if (!result) {
    const auto& f = result.error();
    if (f.stage == http::Stage::stopped && refusal) return std::unexpected(*refusal);
    if (f.stage == http::Stage::request) return std::unexpected(fmt::format("download request failed: {}", f.description));
    return std::unexpected(fmt::format("download stream failed: {}", f.description));
  }
  if (!file.open()) return std::unexpected("download request failed: no response body");
  if (auto r = file.close(); !r) return std::unexpected(fmt::format("flush file failed: {}", r.error()));
  if (received == 0) {
    fs::remove(target, ec);
    return std::unexpected("downloaded file is empty");
  }
  emit_download_progress(app, received, received);
  return text::lossy_utf8(target.native());
}

std::expected<fs::path, std::string> installer_to_launch(const AppHandle& app, std::string_view path_arg) {
  const std::string trimmed(text::trim(path_arg));
  if (trimmed.empty()) return std::unexpected("installer path is empty");
  std::error_code ec;
  if (!fs::is_regular_file(trimmed, ec)) return std::unexpected(fmt::format("installer not found: {}", trimmed));
  // Only what the download wrote may be launched: a file inside the cache directory, after
  // every link is resolved.
  const fs::path file = fs::canonical(trimmed, ec);
  if (ec) return std::unexpected(fmt::format("installer not found: {}", trimmed));
  auto dir = app.app_cache_dir();
  fs::path cache = dir ? fs::weakly_canonical(*dir, ec) : fs::path();
  if (!dir || ec || !is_inside(file, cache))
    return std::unexpected(fmt::format("installer is not in the cache directory: {}", trimmed));
  return file;
}

std::expected<int, std::string> start_installer(const fs::path& installer) {
  auto pid = platform::start_opener(installer.string());
  if (!pid) return std::unexpected(fmt::format("launch installer failed: {}", pid.error()));
  return *pid;
}

std::expected<void, std::string> finish_installer_launch(int pid, std::chrono::milliseconds limit) {
  auto r = platform::wait_for_opener(pid, limit);
  if (!r) return std::unexpected(fmt::format("launch installer failed: {}", r.error()));
  return {};
}

void exit_app(AppHandle& app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  app.post_to_ui([&app] {
    if (!app.destroy_main_window()) app.exit(0);
  });
}

}  // namespace tallymere::app_update
