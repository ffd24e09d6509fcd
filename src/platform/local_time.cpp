#include "platform/local_time.hpp"

#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace tallymere::platform {

std::string format_local(SystemTime t, const char* pattern) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  int ms = static_cast<int>(duration_cast<milliseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out;
  std::string_view p(pattern);
  // Split on "%.3f", which strftime does not know.
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t pos = p.find("%.3f", start);
    std::string piece(p.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (!piece.empty()) {
      char buf[256];
      std::size_t n = std::strftime(buf, sizeof buf, piece.c_str(), &tm);
      out.append(buf, n);
    }
    if (pos == std::string_view::npos) break;
    out += fmt::format(".{:03d}", ms);
    start = pos + 4;
  }
  return out;
}

}  // namespace tallymere::platform
