#pragma once
// The local clock and formatting of local wall-clock times.
#include <chrono>
#include <string>
#include <vector>

namespace tallymere::platform {

using SystemTime = std::chrono::system_clock::time_point;

// strftime-style pattern in the local time zone; "%.3f" adds a dot and three digits of
// milliseconds (as in "%Y-%m-%d %H:%M:%S%.3f").
std::string format_local(SystemTime t, const char* pattern);
inline std::string format_local_now(const char* pattern) {
  return format_local(std::chrono::system_clock::now(), pattern);
}

// "%Y-%m-%d %H:%M:%S" in the local time zone: the time stamp of the tables, of the device events
// and of the scan log.
std::string local_time_string(SystemTime t);
inline std::string local_now_string() { return local_time_string(std::chrono::system_clock::now()); }

// A local wall-clock reading without zone.
struct WallTime {
  int year, month, day, hour, minute, second;
};

// Every instant whose local wall-clock reading is `w`, earliest first: none in a forward gap, two
// in a backward clock change, else one.
std::vector<SystemTime> local_instants(const WallTime& w);

// One instant for `w`: the earlier one in a backward change; in a forward gap the reading is
// taken with the offset in force before the gap, which moves it forward by the gap.
SystemTime resolve_local(const WallTime& w);

}  // namespace tallymere::platform
