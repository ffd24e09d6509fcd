#pragma once
// Stored wall-clock texts ("%Y-%m-%d %H:%M:%S", no zone) read and mapped through the local time
// zone.
#include <climits>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/local_time.hpp"

namespace tallymere::db {

// Reads "yyyy-MM-dd HH:mm:ss" (fields may also be written with fewer digits: up to 4 for the
// year, 2 for the others). A fault is one of "premature end of input", "input contains invalid
// characters", "trailing input", "input is out of range" (a field or the whole date).
std::expected<platform::WallTime, std::string> parse_wall_time(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day);

struct LocalDate {
  int year, month, day;
};

// An instant (whole seconds since the epoch) with its local calendar date.
struct LocalInstant {
  std::int64_t epoch_s;
  LocalDate date;
};

// Maps wall-clock readings of the local zone to instants. Days with no clock change anywhere
// near are answered from a per-day cache (one offset for the whole day), others by the platform.
// Like the platform, it assumes at most one clock change within a day either side of a reading.
// For one command's run: a later change of TZ is not seen.
class LocalClock {
 public:
  // The only instant of `w`, or none in a forward gap or a backward overlap.
  std::optional<LocalInstant> unique(const platform::WallTime& w);
  // One instant always: the earlier one in an overlap; in a gap `w` is moved forward by the gap.
  LocalInstant resolved(const platform::WallTime& w);

 private:
  // The offset (seconds east of UTC) in force all around the local day, or none.
  std::optional<long> steady_offset(std::int64_t day);
  std::unordered_map<std::int64_t, std::optional<long>> days_;
  std::int64_t last_day_ = INT64_MIN;
  std::optional<long> last_offset_;
};

// "%Y-%m-%d" of a date.
std::string date_key(const LocalDate& d);

}  // namespace tallymere::db
