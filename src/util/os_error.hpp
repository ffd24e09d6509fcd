#pragma once
#include <string>

namespace tallymere {
// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);
}  // namespace tallymere
