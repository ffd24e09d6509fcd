#pragma once
// Files the user places with the save dialog: the dialog, then the file replaced whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db_state.hpp"
#include "platform/save_request.hpp"

namespace tallymere {
class AppHandle;
}

namespace tallymere::db {

// Creates `path` or replaces it with `bytes` (see replace_file_atomically): a failure leaves an
// existing file as it was and is the system's text ("No such file or directory (os error 2)").
StoreResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The path as the page gets it: bytes that are not valid UTF-8 become U+FFFD.
std::string path_reply_text(const std::filesystem::path& path);

// Asks for a location (none when the user cancels) and writes `bytes` there; the reply is the
// chosen path. The caller holds no database lock: the dialog runs a nested main loop.
StoreResult<std::optional<std::string>> save_bytes_as(AppHandle& app, const platform::SaveDialogRequest& request,
                                                      std::string_view bytes);

// The reply of a save command: the path as a JSON text, or null when the user cancelled.
StoreResult<nlohmann::ordered_json> path_or_null(StoreResult<std::optional<std::string>> saved);

}  // namespace tallymere::db
