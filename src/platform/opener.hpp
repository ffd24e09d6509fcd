#pragma once
// The system opener: hands a folder, file or URL to the desktop's default application.
#include <chrono>
#include <expected>
#include <string>

namespace tallymere::platform {

// Runs the opener (xdg-open) with `target` as its only argument, without a shell, standard
// streams discarded, and waits for it to end. Fails with a text naming the launcher and its exit
// status, or the reason it could not start. An opener that is still running after `limit` is left
// to finish on its own and reported as a failure.
std::expected<void, std::string> open_with_system(const std::string& target,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts the opener with `target` as its only argument, without a shell, sharing the
// application's standard streams, and returns at once with its process id. Fails with the
// system's description when it cannot be started.
std::expected<int, std::string> start_opener(const std::string& target);

enum class OpenerWait { ended, still_running };
// Waits up to `limit` for an opener from start_opener. One still running then is reaped whenever
// it ends. Fails with a text naming its exit status or signal when it ended unsuccessfully.
std::expected<OpenerWait, std::string> wait_for_opener(int pid, std::chrono::milliseconds limit);

// The program used as opener; TALLYMERE_OPENER overrides it (tests use a stand-in).
std::string opener_program();

}  // namespace tallymere::platform
