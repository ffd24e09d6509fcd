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

namespace tallymere::app_update {

inline constexpr std::string_view kDownloadProgressEvent = "update-download-progress";
inline constexpr std::string_view kFallbackInstallerName = "VelmoriCounterTallymere-update-macos-dmg.zip";

// {"received", "total", "percent"}: percent is null without a non-zero total, else
// 100 x received / total truncated and capped at 100.
nlohmann::ordered_json download_progress_json(std::uint64_t received, std::optional<std::uint64_t> total);
// Emits the event; a failure to emit never ends the download.
void emit_download_progress(AppHandle& app, std::uint64_t received, std::optional<std::uint64_t> total);

// The last piece of the address's path when it holds a ".", as the parsed address writes it;
// otherwise (and for ".", "..", names over 255 bytes, control characters or backslashes) the
// fall-back name. Never fails.
std::string installer_file_name_from_url(std::string_view url);

// Downloads the installer into the cache directory; replies the file's path. One download at a
// time: a second one while the first runs is refused.
std::expected<std::string, std::string> download_update_installer(AppHandle& app, std::string_view url,
                                                                  const UpdateTimeouts& timeouts = {});

// The checks before launching: the trimmed path must name a regular file inside the cache
// directory. Returns its absolute, resolved path.
std::expected<std::filesystem::path, std::string> installer_to_launch(const AppHandle& app, std::string_view path);
// Starts the system opener with the file, returning its process id.
std::expected<int, std::string> start_installer(const std::filesystem::path& installer);
// Waits for the opener started by start_installer. An opener that still runs after `limit` has
// handed the file to its application, which is taken as launched.
std::expected<void, std::string> finish_installer_launch(int pid,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits 250 ms, then has the UI thread destroy the window `main`, or end the application with
// status 0 when there is none.
void exit_app(AppHandle& app);

}  // namespace tallymere::app_update
