#pragma once
// Saving the chart image that the page drew: Base64 in, the decoded bytes written where the user
// chooses.
#include <optional>
#include <string>

#include "db/db_state.hpp"
#include "db/export_args.hpp"
#include "db/save_file.hpp"

namespace tallymere {
class AppHandle;
}

namespace tallymere::db {

// Trims the Base64 text of Unicode white space and decodes it strictly before any dialog: a fault
// is "无效的 PNG Base64：" and the decoder's description. The path, or none when cancelled.
StoreResult<std::optional<std::string>> save_chart_png_save_as(AppHandle& app, const SaveChartPngArgs& args);

}  // namespace tallymere::db
