#pragma once
// Start-up: the process builds its context on a thread of its own, runs the shell, and sets up
// the shared states before the page is served.
#include <functional>

#include "command/app_handle.hpp"
#include "lib/app_context.hpp"
#include "lib/states.hpp"

namespace tallymere {

// The whole start-up; returns the exit status when the event loop ends.
int run(int argc, char** argv);

// Builds the context on a thread with an 8 MiB stack while the caller waits. A failure of the
// builder prints a line on standard error and exits with status 101.
AppContext build_context_on_startup_thread(const std::function<AppContext()>& builder);

// The setup hook: title, log directory and switch, then every remaining state, then the start
// line of the log.
void setup_app(AppHandle& app, AppStates& states);

}  // namespace tallymere
