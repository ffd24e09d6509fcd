#pragma once
// The application context: identity, the window `main`, package information, the default window
// icon, the page's grant of shell services, and the embedded assets.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/asset_table.hpp"

namespace tallymere {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width, height, min_width, min_height;
  bool devtools;
};

struct PackageInfo {
  std::string name, description, authors, package_name;
  int major, minor, patch;
  std::string version() const;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  PackageInfo package;
  int icon_width, icon_height;
  std::vector<std::uint8_t> icon_rgba;  // rows top to bottom, 8-bit RGBA
  // Shell services the page of the window `main` may use besides the program's own commands.
  std::vector<std::string> granted_shell_services;
  const AssetTable* assets;
};

AppContext build_app_context(const AssetTable& assets);

// The 32 x 32 window icon: two interlocking rings, yellow and cyan, each around a dot.
std::vector<std::uint8_t> default_window_icon_rgba();
// The same drawing at n x n pixels, for the package's icons.
std::vector<std::uint8_t> window_icon_rgba(int n);

}  // namespace tallymere
