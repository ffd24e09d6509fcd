#pragma once
// The update description on the maker's update server: fetched, read by strict rules, the
// installer address of this system chosen, and replied to the page.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_update/http_client.hpp"

namespace tallymere::app_update {

struct RemoteUpdateConfig {
  std::string version;
  std::optional<std::string> updated;
  std::optional<std::string> notes;
  std::optional<std::string> notes_zh;
  std::optional<std::string> notes_en;
  std::string download_url;
  std::optional<std::string> download_url_windows;
  std::optional<std::string> download_url_macos;
  bool force_update = false;

  bool operator==(const RemoteUpdateConfig&) const = default;
};

// "https://<update host>/v1/update/config", the host being a setting of the build.
std::string update_config_url();

// Reads a response body by the description's rules; the failure is the reader's description.
std::expected<RemoteUpdateConfig, std::string> read_update_config(std::string_view body);
// All nine keys in their fixed order, absent texts as null.
nlohmann::ordered_json to_json(const RemoteUpdateConfig& config);

enum class InstallerSystem { macos, linux };
enum class AddressKey { download_url_macos, download_url_windows, download_url };
// The addresses tried for a system, first to last. On Linux only the generic address names an
// installer for it; the macOS and Windows keys name installers of other systems.
std::span<const AddressKey> address_order(InstallerSystem system);
inline constexpr InstallerSystem kThisSystem = InstallerSystem::linux;

// Puts the first non-blank address of the system's order, trimmed, into download_url.
std::expected<void, std::string> resolve_platform_download_url(RemoteUpdateConfig& config,
                                                               InstallerSystem system = kThisSystem);
std::expected<void, std::string> validate_update_config(const RemoteUpdateConfig& config);

// The command: GET the description with "Cache-Control: no-cache", read it, choose the address,
// check the version.
std::expected<RemoteUpdateConfig, std::string> fetch_remote_update_config(const std::string& url = update_config_url(),
                                                                          const UpdateTimeouts& timeouts = {});

}  // namespace tallymere::app_update
