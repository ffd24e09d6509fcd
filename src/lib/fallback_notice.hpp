#pragma once
// The warning shown when a database runs in memory for the run.
#include <initializer_list>
#include <optional>
#include <string>

#include "db/db_state.hpp"

namespace tallymere {

struct FallbackNotice {
  std::string title;
  std::string detail;  // Chinese, then English: which file, why, and what that costs
};

// None when every database uses its file.
std::optional<FallbackNotice> memory_fallback_notice(
    std::initializer_list<const std::optional<db::MemoryFallback>*> fallbacks);

}  // namespace tallymere
