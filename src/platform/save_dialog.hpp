#pragma once
// The native save-file dialog.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallymere::platform {

struct SaveDialogRequest {
  std::string title;
  std::string filter_name;              // "CSV"
  std::vector<std::string> extensions;  // {"csv"}; none: no filter, every file shown
  std::string default_name;             // proposed file name, as given
};

// UI thread. Runs the dialog modally (a nested main loop) and returns the chosen path, or none
// when the user cancels.
std::optional<std::filesystem::path> run_save_dialog(const SaveDialogRequest& request);

}  // namespace tallymere::platform
