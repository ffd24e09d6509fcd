#pragma once
// A native message dialog over the application's window.
#include <string>

namespace tallymere::platform {

// UI thread. Shows a warning with one OK button, modal to the application's window, and returns
// at once; the dialog goes when the user answers it.
void show_warning_dialog(const std::string& title, const std::string& primary, const std::string& secondary);

}  // namespace tallymere::platform
