#include "platform/shell_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/owned_ref.hpp"
#include "platform/save_dialog.hpp"
#include "util/random_hex.hpp"

namespace tallymere::platform::shell_detail {
namespace {

// ---- Downloads of the page ----------------------------------------------------------------------
// The page saves a file it made itself (the fallback CSV of a failed export) as a download of the
// web view. The user chooses where it goes in the native save dialog, which proposes the page's
// file name; a cancel writes nothing. Only downloads of the page's own objects are taken: a framed
// page of another origin gets no dialog.
// WebKit writes the download to a temporary file beside the chosen one, which replaces the chosen
// file only once it is complete: a download that fails (a full disk, say) leaves an existing file
// as it was, and no temporary file behind.

constexpr std::string_view kDownloadDialogTitle = "保存文件";

bool is_page_download(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string_view u = uri ? uri : "";
  if (u.starts_with("blob:")) u.remove_prefix(5);
  return u.starts_with(kAppOrigin) && u.size() > kAppOrigin.size() && u[kAppOrigin.size()] == '/';
}

// The save dialog for a proposed file name: its extension (when it has a plain one) as the filter.
SaveDialogRequest download_dialog_request(std::string name) {
  SaveDialogRequest request{std::string(kDownloadDialogTitle), {}, {}, std::move(name)};
  const std::string& n = request.default_name;
  const std::size_t dot = n.rfind('.');
  if (dot != std::string::npos && dot > 0 && n.size() - dot - 1 <= 8 && dot + 1 < n.size()) {
    std::string ext = n.substr(dot + 1);
    if (std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); })) {
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.filter_name = ext;
      for (char& c : request.filter_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      request.extensions = {ext};
    }
  }
  return request;
}

// The file name the page proposed, without any folder part.
std::string proposed_file_name(const char* suggested) {
  std::string name = suggested ? std::filesystem::path(suggested).filename().string() : std::string();
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

namespace fs = std::filesystem;

// Where one download goes: the chosen file, and the temporary file WebKit writes meanwhile.
struct DownloadTarget {
  fs::path target, temp;
  bool failed = false;
};

// A new, empty temporary file in the folder of `target`, made by us (so ours to remove), or none
// when the folder takes no new file.
std::optional<fs::path> reserve_temp_beside(const fs::path& target) {
  // A long chosen name would make a temporary name over the file system's limit.
  std::string stem = target.filename().string();
  if (stem.size() > 200) stem = "download";
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = target.parent_path() / fmt::format(".{}.{}.part", stem, random_hex(6));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return temp;
    }
    if (errno != EEXIST) {
      std::fprintf(stderr, "download not saved: cannot create a file in %s: %s\n", target.parent_path().c_str(),
                   std::strerror(errno));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The complete temporary file takes the place of the chosen one: written through to the disk
// first, with the mode of the file it replaces.
// Returns the system's error text when it cannot.
std::optional<std::string> replace_with_temp(const DownloadTarget& t) {
  const int fd = ::open(t.temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat old {};
  if (::stat(t.target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (synced != 0) return std::strerror(synced);
  if (::rename(t.temp.c_str(), t.target.c_str()) != 0) return std::strerror(errno);
  const fs::path folder = t.target.parent_path().empty() ? fs::path(".") : t.target.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* t = static_cast<DownloadTarget*>(data);
  t->failed = true;
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    std::fprintf(stderr, "download to %s failed: %s\n", t->target.c_str(), error ? error->message : "unknown error");
}

// Emitted last, after "failed" when the download failed or was cancelled.
void on_download_finished(WebKitDownload*, gpointer data) {
  auto* t = static_cast<DownloadTarget*>(data);
  if (!t->failed) {
    const std::optional<std::string> error = replace_with_temp(*t);
    if (!error) return;
    std::fprintf(stderr, "download not saved to %s: %s\n", t->target.c_str(), error->c_str());
  }
  std::error_code ec;
  fs::remove(t->temp, ec);
}

void choose_download_destination(WebKitDownload* download, const std::string& name) {
  std::optional<fs::path> path;
  if (g_state && g_state->config.choose_download_path)
    path = g_state->config.choose_download_path(download_dialog_request(name));
  std::optional<fs::path> temp;
  if (path) temp = reserve_temp_beside(*path);
  if (!temp) {
    webkit_download_cancel(download);
    return;
  }
  // The dialog has asked about replacing an existing file already; the temporary file is ours.
  auto* target = new DownloadTarget{*path, *temp};
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), target);
  g_signal_connect_data(
      download, "finished", G_CALLBACK(on_download_finished), target,
      [](gpointer p, GClosure*) { delete static_cast<DownloadTarget*>(p); }, GConnectFlags{});
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, temp->c_str());
}

gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  // Answered from the main loop after this emission: the dialog's nested loop never runs inside
  // WebKit's signal. The download waits until a destination is set or it is cancelled.
  struct Pending {
    OwnedRef<WebKitDownload, g_object_unref> download;
    std::string name;
  };
  auto* pending = new Pending{OwnedRef<WebKitDownload, g_object_unref>(WEBKIT_DOWNLOAD(g_object_ref(download))),
                              proposed_file_name(suggested)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        choose_download_destination(static_cast<Pending*>(p)->download.get(), static_cast<Pending*>(p)->name);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer p) { delete static_cast<Pending*>(p); });
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (!is_page_download(download)) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination), nullptr);
}

}  // namespace

void connect_page_downloads(WebKitWebContext* ctx) {
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace tallymere::platform::shell_detail
