#include "db/save_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "command/app_handle.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace tallymere::db {

StoreResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A full disk on a network file system may only show at close.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
  return {};
}

std::string path_reply_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

StoreResult<std::optional<std::string>> save_bytes_as(AppHandle& app, const platform::SaveDialogRequest& request,
                                                      std::string_view bytes) {
  std::optional<std::filesystem::path> chosen = app.choose_save_path(request);
  if (!chosen) return std::optional<std::string>();
  if (auto w = write_whole_file(*chosen, bytes); !w) return std::unexpected(std::move(w.error()));
  return std::optional<std::string>(path_reply_text(*chosen));
}

StoreResult<nlohmann::ordered_json> path_or_null(StoreResult<std::optional<std::string>> saved) {
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(std::move(**saved));
}

}  // namespace tallymere::db
