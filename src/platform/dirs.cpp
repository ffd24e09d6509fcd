#include "platform/dirs.hpp"

#include <cstdlib>

namespace tallymere::platform {
namespace {

// A base directory from its variable when that holds an absolute path (relative values are
// invalid by the XDG rules and ignored), else from $HOME and the default suffix.
std::optional<std::filesystem::path> base(const char* var, const char* home_suffix) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::filesystem::path(h) / home_suffix;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::string_view id) {
  auto b = base("XDG_DATA_HOME", ".local/share");
  if (!b) return std::nullopt;
  return *b / id;
}

std::optional<std::filesystem::path> app_log_dir(std::string_view id) {
  auto b = base("XDG_STATE_HOME", ".local/state");
  if (!b) return std::nullopt;
  return *b / id / "logs";
}

std::optional<std::filesystem::path> app_cache_dir(std::string_view id) {
  auto b = base("XDG_CACHE_HOME", ".cache");
  if (!b) return std::nullopt;
  return *b / id;
}

}  // namespace tallymere::platform
