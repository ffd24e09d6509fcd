#include "util/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tallymere {
std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", s, err);
}
}  // namespace tallymere
