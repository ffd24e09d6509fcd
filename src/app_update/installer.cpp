/*
 * Downloads an installer over HTTPS into the cache directory, checks it and hands it to the system
 * opener. Bytes pass from the stream handlers into a partial file, which is checked for length
 * and, when a key is set, for its signature, and then renamed. The resolved path and stat data of
 * the result go into g_saved, and a launch is allowed only for that file. The calls therefore run
 * in order: download, check of the path, start of the opener, wait for it. With a key, the update
 * description must have been fetched earlier in the same run.
 */
#include "app_update/installer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app_config.hpp"
#include "app_log/app_log.hpp"
#include "app_update/update_config.hpp"
#include "command/app_handle.hpp"
#include "platform/opener.hpp"
#include "util/base64.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace tallymere::app_update {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;

constexpr std::string_view kPartSuffix = ".part";

// Two downloads of one installer would write the same file; the second is refused instead.
std::atomic<bool> g_download_running{false};

class DownloadSlot {
 public:
  // The exchange tests and claims in one atomic step: of two threads arriving together, one gets
  // false back and holds the slot, the other gets true and does not.
  DownloadSlot() : held_(!g_download_running.exchange(true)) {}
  ~DownloadSlot() {
    // A refused slot leaves the flag alone; clearing it would let a third download in while the
    // first still writes its file.
    if (held_) g_download_running.store(false);
  }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// The file the last completed download of this run saved, as it was saved: only this one is
// handed to the opener.
struct SavedInstaller {
  fs::path path;  // resolved
  struct stat st;
};
// Guards g_saved, which a finished download replaces and installer_to_launch reads.
std::mutex g_saved_mutex;
std::optional<SavedInstaller> g_saved;

bool same_file(const struct stat& a, const struct stat& b) {
  // Device and inode reveal a replaced file, size and mtime a rewritten one. The ctime is compared
  // too because a program can set mtime back, while doing so moves ctime.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The partial download: "<name>.part", removed when it goes unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    close_fd();
    if (created_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // O_TRUNC discards what an interrupted run left under this name. The created_ flag is set only
  // after open succeeds, so the destructor does not delete a file this object could not open.
  std::expected<void, std::string> create() {
    // Readable too: a signature is checked on the written bytes.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(os_error_text(errno));
    created_ = true;
    return {};
  }
  // The whole piece, or the reason it could not be written.
  std::expected<void, std::string> write_all(std::string_view piece) {
    while (!piece.empty()) {
      // A write may take less than it was given: if 5000 of 8192 bytes are taken, the loop goes on
      // with the remaining 3192. An interrupted call has written nothing and is repeated.
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error_text(errno));
      if (n == 0) return std::unexpected("the file took no bytes");
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // On the disk, so the renamed installer is whole after a crash as well.
  std::expected<void, std::string> flush() {
    if (::fsync(fd_) != 0) return std::unexpected(os_error_text(errno));
    return {};
  }
  std::expected<void, std::string> close() {
    // The descriptor is given up before the call, so the destructor cannot close the same number
    // again when it may already belong to another file. EINTR counts as closed, since Linux
    // releases the descriptor even then.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
  }
  // Renames it to `target`, which it then no longer removes.
  std::expected<void, std::string> commit(const fs::path& target) {
    // Partial file and target lie in the same directory, so the rename swaps the name in one step
    // and replaces an older installer of that name.
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
    created_ = false;
    return {};
  }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  void close_fd() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  fs::path path_;
  int fd_ = -1;
  bool created_ = false;
};

// The publisher's key and the signature the description gave for this installer, both raw.
struct SignatureCheck {
  std::string key;        // 32 bytes
  std::string signature;  // 64 bytes
};

// True when the file's `size` bytes carry the signature. Ed25519 signs the message whole, so the
// file is mapped rather than read into memory.
std::expected<bool, std::string> signature_matches(int fd, std::uint64_t size, const SignatureCheck& check) {
  // The size must not be zero, as mmap rejects an empty mapping; the download turns away an empty
  // file before it comes here.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return std::unexpected(os_error_text(errno));
  const std::unique_ptr<void, std::function<void(void*)>> unmap(map, [size](void* p) { ::munmap(p, size); });
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(check.key.data()),
                                  check.key.size()),
      &EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null. A failed set-up is an error,
  // kept apart from a signature that does not match, which is a plain false.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected("the signature check could not be set up");
  // Only 1 means a match; zero and negative results both become false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(check.signature.data()),
                          check.signature.size(), static_cast<const unsigned char*>(map), size) == 1;
}

// With a key, the signature is required before anything is fetched.
std::expected<std::optional<SignatureCheck>, std::string> signature_check_for(std::string_view url,
                                                                              std::string_view signing_key) {
  // The empty optional tells the caller to skip the check, while an error ends the download.
  if (signing_key.empty()) return std::nullopt;
  auto key = base64::decode_strict(signing_key);
  if (!key || key->size() != 32)
    return std::unexpected("the update signing key of this build is not Base64 of a 32-byte Ed25519 public key");
  // The lookup compares the exact text. It works because both the fetch and the download trim the
  // address first. An address not fetched in this run, or pushed out by newer ones, has no
  // signature here and is refused.
  auto text = remembered_installer_signature(url);
  if (!text) return std::unexpected("installer signature missing: the update description gives no installerSignature");
  auto signature = base64::decode_strict(*text);
  if (!signature || signature->size() != 64)
    return std::unexpected("installer signature invalid: expected Base64 of a 64-byte Ed25519 signature");
  return SignatureCheck{std::move(*key), std::move(*signature)};
}

bool starts_with_https(std::string_view s) { return s.size() >= 8 && s.substr(0, 8) == "https://"; }

// The path as one word of a shell command line: bare when it is plain, else single-quoted.
std::string shell_word(std::string_view s) {
  constexpr std::string_view plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./+:@%,=";
  if (!s.empty() && s.find_first_not_of(plain) == std::string_view::npos) return std::string(s);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Where no application takes the file, the user can still install it by hand.
std::string launch_failure(std::string_view reason, const fs::path& installer, app_log::LogState* log) {
  const std::string path = text::lossy_utf8(installer.native());
  std::string text = fmt::format(
      "launch installer failed: {}. The installer is saved as {}; to install it, run: "
      "sudo apt install {}",
      reason, path, shell_word(path));
  if (log) app_log::write_log(*log, "ERROR", text);
  return text;
}

}  // namespace

nlohmann::ordered_json download_progress_json(std::uint64_t received, std::optional<std::uint64_t> total) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["received"] = received;
  j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  if (total && *total > 0) {
    // For example, 1999 of 2000 bytes give 99.95 and are reported as 99, while 2100 of 2000 give
    // 105 and are capped at 100.
    const double p = std::min(100.0, 100.0 * static_cast<double>(received) / static_cast<double>(*total));
    j["percent"] = static_cast<int>(std::trunc(p));
  } else {
    j["percent"] = nullptr;
  }
  return j;
}

void emit_download_progress(AppHandle& app, std::uint64_t received, std::optional<std::uint64_t> total) {
  // This runs inside the stream handlers, so an exception let through here would unwind through
  // the running request.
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
  // In "/files/v2/app.zip" the last slash is at index 9, so ten characters go and "app.zip" stays.
  // A path that ends in a slash leaves nothing and gets the fall-back name.
  name.remove_prefix(name.rfind('/') + 1);
  if (name.empty() || name.find('.') == std::string_view::npos) return fallback;
  // The name, and the partial file's beside it, must stay single, ordinary entries of the cache
  // directory.
  if (name == "." || name == ".." || name.size() > 255 - kPartSuffix.size()) return fallback;
  // Read as unsigned, bytes from 0x80 up are not taken for negative values below 0x20, so UTF-8
  // names pass.
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7f || ch == '\\') return fallback;
  return std::string(name);
}

std::string_view build_signing_key() { return config::kUpdateSigningKey; }

// The cheap checks come first, so a bad address, a running download or a missing signature is
// refused before the disk or the network is touched. After that, each early return relies on the
// destructors of the partial file and the slot to clean up.
std::expected<std::string, std::string> download_update_installer(AppHandle& app, std::string_view url_arg,
                                                                  const UpdateTimeouts& timeouts,
                                                                  std::string_view signing_key) {
  const std::string url(text::trim(url_arg));
  if (url.empty()) return std::unexpected("download URL is empty");
  if (!starts_with_https(url)) return std::unexpected("download URL must use HTTPS");
  // Declared before the partial file and so destroyed after it: the file is gone before another
  // download can claim the slot and create the same name.
  DownloadSlot slot;
  if (!slot.held()) return std::unexpected("another installer download is already running");
  auto check = signature_check_for(url, signing_key);
  if (!check) return std::unexpected(check.error());

  auto dir = app.app_cache_dir();
  if (!dir) return std::unexpected("cannot name the cache directory: neither XDG_CACHE_HOME nor HOME is set");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create the cache directory {}: {}", dir->string(), ec.message()));
  const std::string name = installer_file_name_from_url(url);
  const fs::path target = *dir / name;

  auto client = installer_http_client(timeouts);
  if (!client) return std::unexpected(client.error());

  // Nothing is created yet; the head handler opens the file once the status is known to be good,
  // so an HTTP error leaves no file behind.
  PartFile part(*dir / (name + std::string(kPartSuffix)));
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::optional<std::string> refusal;  // why one of our handlers stopped the request
  http::StreamHandler handler;
  // Returning false stops the request. The reason is left in `refusal`, because the client itself
  // reports only that it was stopped.
  handler.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refusal = fmt::format("download HTTP {}", http::status_text(head.status));
      return false;
    }
    total = head.content_length;
    emit_download_progress(app, 0, total);
    if (auto r = part.create(); !r) {
      refusal = fmt::format("create file failed: {}", r.error());
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view piece) {
    if (auto r = part.write_all(piece); !r) {
      refusal = fmt::format("write file failed: {}", r.error());
      return false;
    }
    // Counted only after the whole piece is written, so `received` equals the file's length and
    // can serve as the mapped size in the signature check.
    received += piece.size();
    emit_download_progress(app, received, total);
    return true;
  };

  auto result = client->stream(url, {}, handler);
  if (!result) {
    const auto& f = result.error();
    // A stop by our own handler is reported in the handler's words; the other failures are told
    // apart by whether they came before the response or during the body.
    if (f.stage == http::Stage::stopped && refusal) return std::unexpected(*refusal);
    if (f.stage == http::Stage::request)
      return std::unexpected(fmt::format("download request failed: {}", f.description));
    return std::unexpected(fmt::format("download stream failed: {}", f.description));
  }
  // The head handler is the only place that opens the file, so a closed one here means no response
  // head was handled.
  if (!part.open()) return std::unexpected("download request failed: no response body");
  // Without a declared length there is nothing to compare, and the end of the stream is taken as
  // the end of the file.
  if (total && received != *total)
    return std::unexpected(
        fmt::format("download stream failed: the body ended after {} of the {} bytes declared", received, *total));
  if (auto r = part.flush(); !r) return std::unexpected(fmt::format("flush file failed: {}", r.error()));
  if (received == 0) return std::unexpected("downloaded file is empty");
  // The outer expected was checked at the start; this tests the optional inside it, which is empty
  // when no signing key is set.
  if (*check) {
    auto matches = signature_matches(part.fd(), received, **check);
    if (!matches) return std::unexpected(fmt::format("installer signature check failed: {}", matches.error()));
    if (!*matches)
      return std::unexpected("installer signature check failed: the downloaded file does not match its signature");
  }
  // Closed before the rename, because some file systems report a failed write only on close, and
  // such a file must not get its final name.
  if (auto r = part.close(); !r) return std::unexpected(fmt::format("flush file failed: {}", r.error()));
  if (auto r = part.commit(target); !r) return std::unexpected(fmt::format("save installer failed: {}", r.error()));

  SavedInstaller saved;
  // The stat data is taken after the rename, since a rename can change ctime and an earlier record
  // would then not match at launch.
  saved.path = fs::canonical(target, ec);
  if (ec || ::stat(saved.path.c_str(), &saved.st) != 0)
    return std::unexpected(fmt::format("save installer failed: {} cannot be read back", target.string()));
  {
    std::lock_guard lock(g_saved_mutex);
    g_saved = std::move(saved);
  }
  // Passing the received count as the total too ends the progress at 100 percent even when the
  // server declared no length.
  emit_download_progress(app, received, received);
  return text::lossy_utf8(target.native());
}

std::expected<fs::path, std::string> installer_to_launch(std::string_view path_arg) {
  const std::string trimmed(text::trim(path_arg));
  if (trimmed.empty()) return std::unexpected("installer path is empty");
  std::error_code ec;
  // The error code overload returns false for a path that cannot be examined instead of throwing.
  if (!fs::is_regular_file(trimmed, ec)) return std::unexpected(fmt::format("installer not found: {}", trimmed));
  // Only what the last completed download saved may be launched, after every link is resolved,
  // and only while it is the same file, unchanged.
  const fs::path file = fs::canonical(trimmed, ec);
  if (ec) return std::unexpected(fmt::format("installer not found: {}", trimmed));
  struct stat st {};
  // Held through the comparison, so a download that finishes meanwhile cannot replace the record
  // between the path test and the stat test.
  std::lock_guard lock(g_saved_mutex);
  if (!g_saved || file != g_saved->path || ::stat(file.c_str(), &st) != 0 || !same_file(st, g_saved->st))
    return std::unexpected(fmt::format("installer is not the file of the last completed download: {}", trimmed));
  return file;
}

// The returned process id belongs to the running opener and is meant for finish_installer_launch,
// which learns how it ended.
std::expected<int, std::string> start_installer(const fs::path& installer, app_log::LogState* log) {
  auto pid = platform::start_opener(installer.string());
  if (!pid) return std::unexpected(launch_failure(pid.error(), installer, log));
  return *pid;
}

std::expected<void, std::string> finish_installer_launch(int pid, const fs::path& installer, app_log::LogState* log,
                                                         std::chrono::milliseconds limit) {
  auto r = platform::wait_for_opener(pid, limit);
  if (!r) return std::unexpected(launch_failure(r.error(), installer, log));
  return {};
}

// The wait blocks the calling thread. The posted function holds `app` by reference, so the handle
// must still exist when the UI thread runs it.
void exit_app(AppHandle& app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  app.post_to_ui([&app] {
    if (!app.destroy_main_window()) app.exit(0);
  });
}

}  // namespace tallymere::app_update
