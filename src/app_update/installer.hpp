#pragma once
// Finishing an update: the installer downloaded into the cache directory with progress events,
// handed to the system opener, and the application ended.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_update/http_client.hpp"

namespace tallymere {
class AppHandle;
}
namespace tallymere::app_log {
struct LogState;
}

namespace tallymere::app_update {

inline constexpr std::string_view kDownloadProgressEvent = "update-download-progress";
inline constexpr std::string_view kFallbackInstallerName = "VelmoriCounterTallymere-update-macos-dmg.zip";

// {"received", "total", "percent"}: percent is null without a non-zero total, else
// 100 x received / total truncated and capped at 100.
nlohmann::ordered_json download_progress_json(std::uint64_t received, std::optional<std::uint64_t> total);
// Emits the event; a failure to emit never ends the download.
void emit_download_progress(AppHandle& app, std::uint64_t received, std::optional<std::uint64_t> total);

// The last piece of the address's path when it holds a ".", as the parsed address writes it;
// otherwise (and for ".", "..", names over 250 bytes, so that "<name>.part" stays a valid name,
// control characters or backslashes) the fall-back name. Never fails.
std::string installer_file_name_from_url(std::string_view url);

// The build's TALLYMERE_UPDATE_SIGNING_KEY: Base64 of the publisher's raw 32-byte Ed25519 public
// key. Empty: installers are taken as TLS delivered them.
std::string_view build_signing_key();

// Downloads the installer into the cache directory as "<name>.part", renamed to its name only
// when the body is whole (as long as declared) and, with a signing key, matches the
// installerSignature of the update description fetched for this address. Every failure removes
// the partial file. Replies the file's path. One download at a time: a second one while the
// first runs is refused. Release builds always take the build's key.
std::expected<std::string, std::string> download_update_installer(AppHandle& app, std::string_view url,
                                                                  const UpdateTimeouts& timeouts = {},
                                                                  std::string_view signing_key = build_signing_key());

// The checks before launching: the trimmed path must name the file that the last completed
// download of this run saved, unchanged since. Returns its absolute, resolved path.
std::expected<std::filesystem::path, std::string> installer_to_launch(std::string_view path);
// Starts the system opener with the file, returning its process id. A failure names the file and
// the command that installs it by hand, and goes to the application log when `log` is given.
std::expected<int, std::string> start_installer(const std::filesystem::path& installer,
                                                app_log::LogState* log = nullptr);
// Waits for the opener started by start_installer. An opener that still runs after `limit` has
// handed the file to its application, which is taken as launched. A failure is told as by
// start_installer.
std::expected<void, std::string> finish_installer_launch(int pid, const std::filesystem::path& installer,
                                                         app_log::LogState* log = nullptr,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits 250 ms, then has the UI thread destroy the window `main`, or end the application with
// status 0 when there is none.
void exit_app(AppHandle& app);

}  // namespace tallymere::app_update
