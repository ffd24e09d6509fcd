/*
 * Assembles the application context from configuration constants, an asset table and an icon drawn
 * in code. The icon is painted pixel by pixel as two interlocking rings, each with a dot in its
 * centre, on a transparent ground.
 */
#include "lib/app_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "app_config.hpp"

namespace tallymere {

std::string PackageInfo::version() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::vector<std::uint8_t> window_icon_rgba(int n) {
  // Drawn on a 32-unit grid scaled to n pixels; the antialiasing stays one pixel wide.
  const double k = n / 32.0;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(n) * n * 4, 0);
  struct Ring {
    double cx, cy;
    std::uint8_t r, g, b;
  };
  const Ring rings[2] = {{11.5 * k, 16.0 * k, 0xFF, 0xC6, 0x2F}, {20.5 * k, 16.0 * k, 0x22, 0xCD, 0xE3}};
  // Coverage of a ring (radius 8, width 2.6) and of its dot (radius 2.4), antialiased by distance.
  auto cover = [](double d, double inner, double outer) {
    // At 32 pixels a distance of 8 is inside the ring and gives 1, the edge at 9.3 gives 0.5, and
    // 9.6 gives 0.2. The dot passes a negative inner radius so that its centre is filled too.
    return std::clamp(std::min(d - inner, outer - d) + 0.5, 0.0, 1.0);
  };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double fx = x + 0.5, fy = y + 0.5;
      for (int j = 0; j < 2; ++j) {
        // Interlock: the cyan ring passes over the yellow one in the upper half, under it below.
        int i = (fy < 16.0 * k) ? j : 1 - j;
        const Ring& ring = rings[i];
        double d = std::hypot(fx - ring.cx, fy - ring.cy);
        double a = std::max(cover(d, 6.7 * k, 9.3 * k), cover(d, -1.0 * k, 2.4 * k));
        // Skipping zero coverage also keeps out above 0 for the division in mix.
        if (a <= 0) continue;
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * n + x) * 4];
        double base = p[3] / 255.0;
        // Source-over blending with colours not premultiplied by alpha. Half-covering yellow on
        // opaque cyan gives red (255 * 0.5 + 34 * 0.5) / 1 = 144.5, rounded to 145.
        double out = a + base * (1 - a);
        auto mix = [&](std::uint8_t src, std::uint8_t dst) {
          return static_cast<std::uint8_t>(std::lround((src * a + dst * base * (1 - a)) / out));
        };
        p[0] = mix(ring.r, p[0]);
        p[1] = mix(ring.g, p[1]);
        p[2] = mix(ring.b, p[2]);
        p[3] = static_cast<std::uint8_t>(std::lround(out * 255));
      }
    }
  }
  return px;
}

std::vector<std::uint8_t> default_window_icon_rgba() { return window_icon_rgba(32); }

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.product_name = config::kProductName;
  ctx.version = config::kVersion;
  ctx.identifier = config::kIdentifier;
  ctx.window = WindowConfig{"main", "index.html", config::kProductName, 1480, 720, 1400, 640, false};
  ctx.package = PackageInfo{config::kProductName, config::kProductName, "you", "app", 0, 0, 0};
  // "1.2" fills two fields and throws. Text after the third number is ignored here, though
  // ctx.version keeps it.
  if (std::sscanf(config::kVersion, "%d.%d.%d", &ctx.package.major, &ctx.package.minor, &ctx.package.patch) != 3)
    throw std::runtime_error(fmt::format("package version {} is not major.minor.patch", config::kVersion));
  // Must match the size used by default_window_icon_rgba: 32 * 32 * 4 = 4096 bytes.
  ctx.icon_width = ctx.icon_height = 32;
  ctx.icon_rgba = default_window_icon_rgba();
  ctx.granted_shell_services = {"app.version", "event.listen", "event.unlisten"};
  // Only the address is kept, so the table must outlive the context.
  ctx.assets = &assets;
  return ctx;
}

}  // namespace tallymere
