/*
 * Parses wall-clock texts and turns local times into UTC seconds with their local date. LocalClock
 * measures the zone's offset once per calendar day: on days without an offset change nearby,
 * conversion is plain arithmetic, and the others go to the platform's resolver. Its cache is
 * filled without a lock, so threads sharing a clock must take turns.
 */
#include "db/wall_clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tallymere::db {
namespace {

// These view string literals, so Reader can return them without a copy.
constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse_wall_time tests the month before calling.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  std::expected<int, std::string_view> number(int max_digits) {
    if (i_ >= s_.size()) return std::unexpected(kPrematureEnd);
    if (!is_digit(s_[i_])) return std::unexpected(kInvalidCharacters);
    int v = 0;
    // Takes one digit up to the maximum, so a month may be "7" or "07". Of "12345-" a year takes
    // 1234, and the following literal('-') then refuses the 5.
    for (int n = 0; n < max_digits && i_ < s_.size() && is_digit(s_[i_]); ++n) v = v * 10 + (s_[i_++] - '0');
    return v;
  }
  std::expected<void, std::string_view> literal(char c) {
    if (i_ >= s_.size()) return std::unexpected(kPrematureEnd);
    if (s_[i_] != c) return std::unexpected(kInvalidCharacters);
    ++i_;
    return {};
  }
  bool at_end() const { return i_ == s_.size(); }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
  std::size_t i_ = 0;
};

long offset_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

std::int64_t as_if_utc(const platform::WallTime& w) {
  return days_from_civil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 + w.second;
}

LocalInstant from_platform(platform::SystemTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return {static_cast<std::int64_t>(s), {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}};
}

}  // namespace

std::expected<platform::WallTime, std::string> parse_wall_time(std::string_view text) {
  Reader r(text);
  platform::WallTime w{};
  int* fields[] = {&w.year, &w.month, &w.day, &w.hour, &w.minute, &w.second};
  constexpr char kAfter[] = {'-', '-', ' ', ':', ':'};
  for (int i = 0; i < 6; ++i) {
    auto v = r.number(i == 0 ? 4 : 2);
    if (!v) return std::unexpected(std::string(v.error()));
    *fields[i] = *v;
    if (i < 5)
      if (auto l = r.literal(kAfter[i]); !l) return std::unexpected(std::string(l.error()));
  }
  if (!r.at_end()) return std::unexpected(std::string(kTrailing));
  // The order matters: days_in_month may only see a valid month. 2023-02-29, hour 24 and second 60
  // are all refused.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > days_in_month(w.year, w.month) || w.hour > 23 ||
      w.minute > 59 || w.second > 59)
    return std::unexpected(std::string(kOutOfRange));
  return w;
}

std::int64_t days_from_civil(int year, int month, int day) {
  // Howard Hinnant's days_from_civil.
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too: -1 gives era -1 and yoe 399, where plain division would
  // give era 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Years start in March, so a leap day comes last. For 1970-01-01, y is 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string date_key(const LocalDate& d) { return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day); }

std::optional<long> LocalClock::steady_offset(std::int64_t day) {
  if (day == last_day_) return last_offset_;  // rows come sorted by time within a device
  auto [it, fresh] = days_.try_emplace(day);
  if (fresh) {
    // The candidate instants of any reading of the day lie within a day either side of it.
    const std::time_t start = static_cast<std::time_t>(day * 86400);
    long o = offset_at(start - 86400);
    // A differing offset among the four probes leaves the day's default entry in place, so the day
    // is not probed again and callers take the slow path.
    bool steady = offset_at(start) == o && offset_at(start + 86400) == o && offset_at(start + 2 * 86400) == o;
    if (steady) it->second = o;
  }
  last_day_ = day;
  last_offset_ = it->second;
  return it->second;
}

std::optional<LocalInstant> LocalClock::unique(const platform::WallTime& w) {
  // With an offset of 3600, 1970-01-02 00:00:00 becomes 86400 - 3600 = 82800.
  if (auto o = steady_offset(days_from_civil(w.year, w.month, w.day)))
    return LocalInstant{as_if_utc(w) - *o, {w.year, w.month, w.day}};
  auto all = platform::local_instants(w);
  // A reading skipped by a clock change has no instant and a repeated one has two; both give no
  // answer.
  if (all.size() != 1) return std::nullopt;
  return from_platform(all.front());
}

LocalInstant LocalClock::resolved(const platform::WallTime& w) {
  if (auto o = steady_offset(days_from_civil(w.year, w.month, w.day)))
    return LocalInstant{as_if_utc(w) - *o, {w.year, w.month, w.day}};
  // Unlike unique(), this leaves the choice for such readings to resolve_local; the date is then
  // read back from the instant chosen.
  return from_platform(platform::resolve_local(w));
}

}  // namespace tallymere::db
