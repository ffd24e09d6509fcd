#include "util/startup_failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace tallymere {

void fail_startup(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // No destructors or exit handlers: other threads may be running, and nothing is left to flush.
  std::_Exit(101);
}

}  // namespace tallymere
