/*
 * Formats instants in the local time zone and finds the instants that a local wall-clock reading
 * stands for. The reverse search treats the reading as UTC, subtracts the UTC offsets in force
 * nearby and keeps the candidates that convert back to the same reading. The time zone database
 * decides every case through localtime_r.
 */
#include "platform/local_time.hpp"

#include <algorithm>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace tallymere::platform {

std::string format_local(SystemTime t, const char* pattern) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Floor, not truncation, keeps ms within 0 to 999 before 1970 too: -0.25 s gives second -1 and
  // 750 ms.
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

std::string local_time_string(SystemTime t) { return format_local(t, "%Y-%m-%d %H:%M:%S"); }

namespace {

std::time_t as_if_utc(const WallTime& w) {
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  return timegm(&tm);
}

long offset_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// Compares the raw fields, so a reading that timegm had to normalise, such as 31 April, matches no
// instant.
bool reads_as(std::time_t t, const WallTime& w) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return false;
  return tm.tm_year == w.year - 1900 && tm.tm_mon == w.month - 1 && tm.tm_mday == w.day && tm.tm_hour == w.hour &&
         tm.tm_min == w.minute && tm.tm_sec == w.second;
}

}  // namespace

std::vector<SystemTime> local_instants(const WallTime& w) {
  std::time_t base = as_if_utc(w);
  // The offsets in force a day either side cover any single clock change around the reading.
  long offsets[3] = {offset_at(base - 86400), offset_at(base), offset_at(base + 86400)};
  std::vector<std::time_t> found;
  // With offsets +1 h and then +2 h, a skipped 02:30 gives 01:30 and 00:30 UTC, which read 03:30
  // and 01:30, so neither is kept. Equal offsets give the same instant, hence the duplicate check.
  for (long o : offsets) {
    std::time_t t = base - o;
    if (reads_as(t, w) && std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
  }
  std::sort(found.begin(), found.end());
  std::vector<SystemTime> out;
  for (std::time_t t : found) out.push_back(std::chrono::system_clock::from_time_t(t));
  return out;
}

SystemTime resolve_local(const WallTime& w) {
  auto all = local_instants(w);
  if (!all.empty()) return all.front();
  std::time_t base = as_if_utc(w);
  // For that skipped 02:30, the previous day's +1 h gives 01:30 UTC, which reads 03:30.
  return std::chrono::system_clock::from_time_t(base - offset_at(base - 86400));
}

}  // namespace tallymere::platform
