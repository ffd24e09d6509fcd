#pragma once
// The local clock and formatting of local wall-clock times.
#include <chrono>
#include <string>

namespace tallymere::platform {

using SystemTime = std::chrono::system_clock::time_point;

// strftime-style pattern in the local time zone; "%.3f" adds a dot and three digits of
// milliseconds (as in "%Y-%m-%d %H:%M:%S%.3f").
std::string format_local(SystemTime t, const char* pattern);
inline std::string format_local_now(const char* pattern) {
  return format_local(std::chrono::system_clock::now(), pattern);
}

}  // namespace tallymere::platform
