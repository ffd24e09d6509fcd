#pragma once
// The one way start-up gives up: the message on standard error, then exit status 101.
#include <string_view>

namespace tallymere {

[[noreturn]] void fail_startup(std::string_view message);

}  // namespace tallymere
