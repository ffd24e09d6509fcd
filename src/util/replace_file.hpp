#pragma once
// Writing a whole file so that its old content survives every failure.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tallymere {

// Writes `bytes` to a new hidden file beside `path`, flushes it to the disk and renames it over
// `path`: anyone reading `path` sees the old file or the whole new one. A file that existed keeps
// its permission bits; a new one gets 0666 less the umask. A symbolic link is followed: the file it
// names is replaced. On any failure `path` is untouched, the temporary file is removed and the
// result is the system's text ("No space left on device (os error 28)"). Only a process killed
// mid-way can leave the temporary file (".<name>.<random>.tmp") behind.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tallymere
