#pragma once
// The native save-file dialog.
#include <filesystem>
#include <optional>

#include "platform/save_request.hpp"

namespace tallymere::platform {

// UI thread. Runs the dialog modally (a nested main loop) and returns the chosen path, or none
// when the user cancels.
std::optional<std::filesystem::path> run_save_dialog(const SaveDialogRequest& request);

}  // namespace tallymere::platform
