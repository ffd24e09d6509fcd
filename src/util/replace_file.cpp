#include "util/replace_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace tallymere {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> failure(int err) { return std::unexpected(os_error_text(err)); }

// The file a chain of symbolic links ends at (which need not exist), as writing through them
// would reach it.
std::expected<fs::path, int> follow_links(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(ec.value());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

std::uint32_t random_word() {
  std::uint32_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  static std::atomic<std::uint32_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(now) ^ (static_cast<std::uint32_t>(::getpid()) << 16) ^ counter++;
}

// A new file in `dir` that nothing else has opened: its path and descriptor, or the errno.
std::expected<std::pair<fs::path, int>, int> create_temporary(const fs::path& dir, const std::string& name) {
  // Room for the dot, the random part and ".tmp" within the 255 bytes a name may have.
  std::string base = name.substr(0, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = dir / fmt::format(".{}.{:08x}.tmp", base, random_word());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{tmp, fd};
    if (errno != EEXIST && errno != EINTR) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

int fsync_retrying(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const fs::path& path, std::string_view bytes) {
  auto target = follow_links(path);
  if (!target) return failure(target.error());
  const fs::path dir = target->has_parent_path() ? target->parent_path() : fs::path(".");

  struct stat old {};
  bool existed = false;
  if (::stat(target->c_str(), &old) == 0) {
    // The rename would refuse a folder too, but only after the whole file was written.
    if (S_ISDIR(old.st_mode)) return failure(EISDIR);
    existed = true;
  } else if (errno != ENOENT) {
    return failure(errno);
  }

  auto tmp = create_temporary(dir, target->filename().string());
  if (!tmp) return failure(tmp.error());
  const fs::path tmp_path = tmp->first;
  const int fd = tmp->second;
  auto abandon = [&](int err, bool still_open) {
    if (still_open) ::close(fd);
    ::unlink(tmp_path.c_str());
    return failure(err);
  };

  // A file system without Unix permissions (a FAT memory stick) refuses this; the new file then
  // has what any new file there gets.
  if (existed) (void)::fchmod(fd, old.st_mode & 07777);
  if (!write_all(fd, bytes)) return abandon(errno, true);
  if (fsync_retrying(fd) != 0) return abandon(errno, true);
  // A full disk on a network file system may only show at close.
  if (::close(fd) != 0 && errno != EINTR) return abandon(errno, false);
  if (::rename(tmp_path.c_str(), target->c_str()) != 0) return abandon(errno, false);

  // The new name is on the disk once the folder is; the file is in place whatever this gives.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync_retrying(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tallymere
