// The warning of a database that runs in memory: its title, and for each file which one and why,
// in Chinese and then English.
#include <gtest/gtest.h>

#include "lib/fallback_notice.hpp"

namespace tallymere {
namespace {

// Builds fallback records by hand, hands their addresses to memory_fallback_notice in the order
// live, demo, and compares the title and the whole detail text exactly. The expected detail is put
// together as Chinese file parts, Chinese loss sentence, English file parts, English loss
// sentence, so a swapped block fails as surely as a changed word. An empty optional stands for a
// file in use, and two of them must give no notice at all.
constexpr const char* kTitle = "数据库文件无法使用，本次运行的数据只保存在内存中";
constexpr const char* kLostZh = "本次运行的样本将在应用退出时丢失。\n\n";
constexpr const char* kLostEn =
    "This run keeps its data in memory: this run's samples are lost when the application ends.";

TEST(FallbackNotice, NamesEachFileAndWhy) {
  const std::optional<db::MemoryFallback> none;
  const std::optional<db::MemoryFallback> junk = db::MemoryFallback{"/d/tallymere.db", "file is not a database", {}};
  // The third field decides the wording: junk leaves it empty and has its reason text printed as
  // it is, while newer carries 999 and gets a sentence built around that number, without its
  // reason text.
  const std::optional<db::MemoryFallback> newer = db::MemoryFallback{
      "/d/demo-tallymere.db", "made by a newer version of the application: user_version 999", 999};
  const std::string junk_zh = "文件：/d/tallymere.db\n原因：file is not a database\n";
  const std::string junk_en = "The database file /d/tallymere.db cannot be used (file is not a database).\n";
  const std::string newer_zh =
      "文件：/d/demo-tallymere.db\n原因：该文件由更新版本的应用创建（数据库版本 999），本版本不会修改它；请使用最新版本打开。\n";
  const std::string newer_en =
      "The database file /d/demo-tallymere.db was made by a newer version of the application (database version "
      "999): this version leaves it unchanged. Use the newest version to open it.\n";
  struct Case {
    const char* label;
    const std::optional<db::MemoryFallback>* live;
    const std::optional<db::MemoryFallback>* demo;
    std::string detail;
  } cases[] = {
      {"an unusable file", &junk, &none, junk_zh + kLostZh + junk_en + kLostEn},
      {"a file of a newer version", &none, &newer, newer_zh + kLostZh + newer_en + kLostEn},
      {"both, live first", &junk, &newer, junk_zh + newer_zh + kLostZh + junk_en + newer_en + kLostEn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto notice = memory_fallback_notice({c.live, c.demo});
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, kTitle);
    EXPECT_EQ(notice->detail, c.detail);
  }
  EXPECT_FALSE(memory_fallback_notice({&none, &none})) << "both files in use: no warning";
}

}  // namespace
}  // namespace tallymere
