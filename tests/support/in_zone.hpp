#pragma once
// Runs a scope in another local time zone.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tallymere::testing {

// Sets TZ (and calls tzset) for the scope, restoring it afterwards.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tallymere::testing
