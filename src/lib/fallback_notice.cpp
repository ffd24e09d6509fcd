/*
 * Builds one bilingual warning from the databases that fell back to memory, with a Chinese and an
 * English text grown side by side in the order given.
 */
#include "lib/fallback_notice.hpp"

#include <fmt/format.h>

namespace tallymere {

std::optional<FallbackNotice> memory_fallback_notice(
    std::initializer_list<const std::optional<db::MemoryFallback>*> fallbacks) {
  std::string zh, en;
  for (const auto* f : fallbacks) {
    // This tests the optional, not the pointer, so each pointer passed must be non-null.
    if (!*f) continue;
    const db::MemoryFallback& m = **f;
    if (m.newer_version) {
      // The user can do something about this one: the newer version reads the file.
      zh += fmt::format(
          "文件：{}\n原因：该文件由更新版本的应用创建（数据库版本 {}），本版本不会修改它；请使用最新版本打开。\n",
          m.file, *m.newer_version);
      en += fmt::format(
          "The database file {} was made by a newer version of the application (database version {}): this "
          "version leaves it unchanged. Use the newest version to open it.\n",
          m.file, *m.newer_version);
    } else {
      zh += fmt::format("文件：{}\n原因：{}\n", m.file, m.reason);
      en += fmt::format("The database file {} cannot be used ({}).\n", m.file, m.reason);
    }
  }
  // Each fallback adds to both texts, so an empty `zh` means there was none.
  if (zh.empty()) return std::nullopt;
  return FallbackNotice{
      "数据库文件无法使用，本次运行的数据只保存在内存中",
      zh + "本次运行的样本将在应用退出时丢失。\n\n" + en +
          "This run keeps its data in memory: this run's samples are lost when the application ends."};
}

}  // namespace tallymere
