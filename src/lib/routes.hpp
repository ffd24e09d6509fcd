#pragma once
// The route table: every command of the page with its owner, how it runs and its arguments.
#include <vector>

#include "command/route.hpp"
#include "lib/states.hpp"

namespace tallymere {

// The commands over `states`, which outlive every dispatcher that holds them; in the order of their
// owners.
std::vector<Route> route_table(AppStates& states);

}  // namespace tallymere
