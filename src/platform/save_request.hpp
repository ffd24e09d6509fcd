#pragma once
// What the save-file dialog asks, as plain data: the command layer and the owners that save files
// describe the dialog without linking the window.
#include <string>
#include <vector>

namespace tallymere::platform {

struct SaveDialogRequest {
  std::string title;
  std::string filter_name;              // "CSV"
  std::vector<std::string> extensions;  // {"csv"}; none: no filter, every file shown
  std::string default_name;             // proposed file name, as given
};

}  // namespace tallymere::platform
