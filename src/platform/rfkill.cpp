/*
 * Walks the switch folders and folds their states into one result, keeping a soft block as
 * provisional while a hard one ends the search.
 */
#include "platform/rfkill.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace tallymere::platform {
namespace {

// The first line of a sysfs attribute, without its line break.
std::optional<std::string> attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // An unreadable or empty file gives no value, which compares unequal to every text below.
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

RadioBlock bluetooth_block(const std::filesystem::path& dir, std::string_view adapter) {
  RadioBlock block = RadioBlock::none;
  std::error_code ec;
  // A failed open or step sets `ec` and ends the walk without throwing; a soft block already found
  // is still returned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = it->path();
    if (attribute(entry / "type") != "bluetooth") continue;
    const std::string name = attribute(entry / "name").value_or("");
    // For "hci0", a switch "hci1" is skipped; a missing name becomes "" and counts.
    if (name.starts_with("hci") && name != adapter) continue;
    if (attribute(entry / "hard") == "1") return RadioBlock::hard;
    if (attribute(entry / "soft") == "1") block = RadioBlock::soft;
  }
  return block;
}

}  // namespace tallymere::platform
