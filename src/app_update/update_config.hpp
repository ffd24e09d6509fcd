#pragma once
// The update description on the maker's update server: fetched, read by strict rules, the
// installer address of this system chosen, and replied to the page.
#include <cstdint>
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
  // Base64 of the Ed25519 signature over the installer's bytes. Checked by the download when the
  // build has a signing key; never replied to the page.
  std::optional<std::string> installer_signature;

  bool operator==(const RemoteUpdateConfig&) const = default;
};

// "https://<update host>/v1/update/config", the host being a setting of the build.
std::string update_config_url();

// Reads a response body by the description's rules; the failure is the reader's description.
std::expected<RemoteUpdateConfig, std::string> read_update_config(std::string_view body);
// The nine keys of the reply in their fixed order, absent texts as null.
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

// A description larger than this is refused unread.
inline constexpr std::uint64_t kMaxUpdateDescriptionBytes = 1 << 20;

// The command: GET the description with "Cache-Control: no-cache", read it, choose the address,
// check the version. An accepted description's installer signature is remembered for its address.
std::expected<RemoteUpdateConfig, std::string> fetch_remote_update_config(const std::string& url = update_config_url(),
                                                                          const UpdateTimeouts& timeouts = {});

// The installerSignature of the newest description fetched in this run that chose `download_url`;
// none when no such description carried one. The download takes the signature from here, so the
// page cannot leave it out.
std::optional<std::string> remembered_installer_signature(std::string_view download_url);

}  // namespace tallymere::app_update
