#pragma once
// The bridge's user script (web/src/native/shell-bridge.js), compiled into the executable; every
// "@TOKEN@" in it stands for the run's token.
#include <string_view>

namespace tallymere::platform {

std::string_view bridge_script();

}  // namespace tallymere::platform
