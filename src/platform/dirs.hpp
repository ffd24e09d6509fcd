#pragma once
// Per-user directories of an application identifier, by the XDG base directory rules.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tallymere::platform {

// $XDG_DATA_HOME/<id>, else ~/.local/share/<id>; none without either.
std::optional<std::filesystem::path> app_data_dir(std::string_view id);
// $XDG_STATE_HOME/<id>/logs, else ~/.local/state/<id>/logs.
std::optional<std::filesystem::path> app_log_dir(std::string_view id);
// $XDG_CACHE_HOME/<id>, else ~/.cache/<id>.
std::optional<std::filesystem::path> app_cache_dir(std::string_view id);

}  // namespace tallymere::platform
