// Replacing a file whole: the new bytes in place with the old permission bits, links followed, and
// on failure the old file as it was with no temporary file beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/replace_file.hpp"

namespace tallymere {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call looks at it. An existing file is truncated first.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission, set-id and sticky bits. If stat fails, the
  // zeroed struct makes this 0.
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted to compare equal. Hidden
  // files are listed too, which lets a leftover temporary file show up whatever its name.
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for the scope.
class Umask {
 public:
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, not just this scope.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceFile, WritesTheBytesAndKeepsAnExistingFilesMode) {
  // Fixes the mask whatever the environment has, so a new file comes out as 0666 & ~022 = 0644.
  Umask umask(022);
  struct Case {
    const char* label;
    std::optional<std::string> old_bytes;
    // Used only when old_bytes is set; without old bytes no file exists beforehand.
    mode_t old_mode;
    std::string bytes;
    mode_t mode;
  } cases[] = {
      {"a new file gets 0666 less the umask", std::nullopt, 0, "new", 0644},
      {"a longer old file is replaced, not overwritten in part", std::string(10000, 'x'), 0640, "short", 0640},
      {"a private file stays private", "old", 0600, std::string(70000, 'y'), 0600},
      {"nothing to write gives an empty file", "old", 0664, "", 0664},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    fs::path file = tmp.path() / "out.csv";
    if (c.old_bytes) {
      write(file, *c.old_bytes);
      // The mode is set apart from the write because creation is subject to the umask: 0664 would
      // come out as 0644. The replacement runs under the same mask, so that case also shows the
      // old mode is not cut down by it.
      ASSERT_EQ(::chmod(file.c_str(), c.old_mode), 0);
    }
    auto r = replace_file_atomically(file, c.bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(file), c.bytes);
    EXPECT_EQ(mode_of(file), c.mode);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out.csv"}) << "no temporary file left";
  }
}

TEST(ReplaceFile, ALinkStaysALinkAndTheFileItNamesIsReplaced) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  write(tmp.path() / "real" / "data.csv", "old");
  // A relative target is resolved from the link's own folder. "chained" leads through this link to
  // real/data.csv, so both links must survive the replacement.
  fs::create_symlink("real/data.csv", tmp.path() / "relative");
  fs::create_symlink(tmp.path() / "relative", tmp.path() / "chained");
  fs::create_symlink("real/not-yet.csv", tmp.path() / "dangling");

  ASSERT_TRUE(replace_file_atomically(tmp.path() / "chained", "new"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "chained"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "relative"));
  EXPECT_EQ(read_file(tmp.path() / "real" / "data.csv"), "new");

  // Writing through a link to a missing file creates that file, as opening it for writing would.
  ASSERT_TRUE(replace_file_atomically(tmp.path() / "dangling", "made"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "dangling"));
  EXPECT_EQ(read_file(tmp.path() / "real" / "not-yet.csv"), "made");
  // Looks in the folder of the real files, where a temporary file made beside the link's target
  // would be left.
  EXPECT_EQ(names_in(tmp.path() / "real"), (std::vector<std::string>{"data.csv", "not-yet.csv"}));
}

TEST(ReplaceFile, FailuresAreTheSystemTextAndChangeNothing) {
  TempDir tmp;
  write(tmp.path() / "keep.csv", "kept");
  fs::create_directories(tmp.path() / "folder");
  write(tmp.path() / "plain", "x");
  // Two links that name each other never reach a file, so resolving either one must end in an
  // error.
  fs::create_symlink("loop-b", tmp.path() / "loop-a");
  fs::create_symlink("loop-a", tmp.path() / "loop-b");
  // Taken once all the fixtures exist, so any name added or lost by the failing calls shows in the
  // comparison after the loop.
  const auto before = names_in(tmp.path());
  struct Case {
    fs::path target;
    const char* error;
  } cases[] = {
      {tmp.path() / "missing" / "out.csv", "No such file or directory (os error 2)"},
      {tmp.path() / "folder", "Is a directory (os error 21)"},
      {tmp.path() / "plain" / "out.csv", "Not a directory (os error 20)"},
      {tmp.path() / "loop-a", "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto r = replace_file_atomically(c.target, "bytes");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(names_in(tmp.path()), before);
  EXPECT_TRUE(names_in(tmp.path() / "folder").empty());
  EXPECT_EQ(read_file(tmp.path() / "keep.csv"), "kept");
}

TEST(ReplaceFile, AVeryLongNameStillGetsATemporaryFileBesideIt) {
  TempDir tmp;
  // 250 + 4 = 254 bytes, one short of the usual 255-byte limit on a file name. A temporary name
  // built by adding a suffix to the whole name would be too long.
  fs::path file = tmp.path() / (std::string(250, 'n') + ".csv");
  write(file, "old");
  ASSERT_TRUE(replace_file_atomically(file, "new"));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(names_in(tmp.path()).size(), 1u);
}

}  // namespace
}  // namespace tallymere
