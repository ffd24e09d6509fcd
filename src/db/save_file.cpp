/*
 * Takes bytes through the save dialog to disk and turns the outcome into the page's reply: a text
 * is the path written, an empty optional a cancel, an error a failed write.
 */
#include "db/save_file.hpp"

#include "command/app_handle.hpp"
#include "util/replace_file.hpp"
#include "util/text.hpp"

namespace tallymere::db {

StoreResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file_atomically(path, bytes);
}

std::string path_reply_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

StoreResult<std::optional<std::string>> save_bytes_as(AppHandle& app, const platform::SaveDialogRequest& request,
                                                      std::string_view bytes) {
  std::optional<std::filesystem::path> chosen = app.choose_save_path(request);
  // Cancelling counts as success without a value, so nothing is written and no error is raised.
  if (!chosen) return std::optional<std::string>();
  if (auto w = write_whole_file(*chosen, bytes); !w) return std::unexpected(std::move(w.error()));
  return std::optional<std::string>(path_reply_text(*chosen));
}

StoreResult<nlohmann::ordered_json> path_or_null(StoreResult<std::optional<std::string>> saved) {
  if (!saved) return std::unexpected(std::move(saved.error()));
  // `*saved` is the optional inside the result; testing `saved` alone would miss the cancel.
  if (!*saved) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(std::move(**saved));
}

}  // namespace tallymere::db
