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

// The program used as opener; TALLYMERE_OPENER overrides it (tests use a stand-in).
std::string opener_program();

}  // namespace tallymere::platform
