// Saving the chart image: the Base64 rules, the dialog and the file.
#include <gtest/gtest.h>

#include <fstream>

#include "db/chart_image.hpp"
#include "db/export_args.hpp"
#include "db_fixture.hpp"
#include "support/small_tmpfs.hpp"

namespace tallymere::db {
namespace {

// Binary mode keeps line ends such as those in the PNG signature unchanged. A file that cannot be
// opened reads as an empty string.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChartImage : public dbtest::StoreTest {
 protected:
  // The save dialog is faked: save_answer is the path the user picks, and an empty optional means
  // the dialog was cancelled.
  void SetUp() override {
    StoreTest::SetUp();
    app.save_answer = tmp.path() / "chart.png";
  }
  StoreResult<OJson> save(const std::string& base64, const std::string& name = "hourly-laps-scatter_x.png") {
    return path_or_null(save_chart_png_save_as(app, SaveChartPngArgs{base64, name}));
  }
};

// White space is trimmed at the ends but refused inside. In "AB==" the B is 000001, and its low
// four bits belong to no byte, so they must be zero. In "AAAAA" one character is left after a
// group of four, and its six bits cannot make a byte.
TEST_F(ChartImage, RefusedBase64NeverOpensTheDialog) {
  struct Case {
    std::string base64;
    std::string error;
  } cases[] = {
      {"iVBO\nRw0K", "Invalid symbol 10, offset 4."},
      {"iVBO Rw0K", "Invalid symbol 32, offset 4."},
      {"  iVBO\tRw0K", "Invalid symbol 9, offset 4."},  // counted in the trimmed text
      {"iV-ORw0K", "Invalid symbol 45, offset 2."},     // URL-safe alphabet
      {"iVBORw0_", "Invalid symbol 95, offset 7."},
      {"AB=A", "Invalid symbol 61, offset 2."},  // "=" before the end
      {"AAE", "Invalid padding"},                // two bytes without their "="
      {"AA=", "Invalid padding"},
      {"AB==", "Invalid last symbol 66, offset 1."},  // unused bits set
      {"AAAAA", "Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    auto r = save(c.base64);
    ASSERT_FALSE(r) << c.base64;
    EXPECT_EQ(r.error(), "无效的 PNG Base64：" + c.error) << c.base64;
  }
  // Requests add up over the whole loop, so an empty list shows that decoding came before the
  // dialog in every case.
  EXPECT_TRUE(app.save_requests.empty());
  EXPECT_FALSE(std::filesystem::exists(*app.save_answer));
}

// Empty input, or white space alone, is valid and gives a file of zero bytes.
TEST_F(ChartImage, DecodedBytesAreWrittenAsTheyAre) {
  struct Case {
    std::string base64;
    std::string bytes;
  } cases[] = {
      {"iVBORw0KGgo=", "\x89PNG\r\n\x1A\n"},
      {"\r\n aGVsbG8= \xE3\x80\x80", "hello"},  // white space at both ends, the ideographic space too
      {"", ""},
      {" \n\t", ""},
      {"AAE=", std::string("\0\1", 2)},
  };
  for (const auto& c : cases) {
    // Removed so that the bytes of the case before cannot be taken for this one's.
    std::filesystem::remove(*app.save_answer);
    auto r = save(c.base64);
    ASSERT_TRUE(r) << c.base64 << ": " << r.error();
    EXPECT_EQ(*r, OJson(app.save_answer->string()));
    EXPECT_EQ(file_bytes(*app.save_answer), c.bytes) << c.base64;
  }
}

// A cancel is a success with null in place of the path, not an error. The suggested name reaches
// the dialog with its leading space and slash.
TEST_F(ChartImage, DialogGetsTheNameAsSentAndCancelWritesNothing) {
  app.save_answer.reset();
  EXPECT_EQ(save("aGVsbG8=", " a/b.png"), StoreResult<OJson>(OJson(nullptr)));
  ASSERT_EQ(app.save_requests.size(), 1u);
  const auto& req = app.save_requests[0];
  EXPECT_EQ(req.title, "保存图表图片");
  EXPECT_EQ(req.filter_name, "PNG");
  EXPECT_EQ(req.extensions, std::vector<std::string>{"png"});
  EXPECT_EQ(req.default_name, " a/b.png");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "chart.png"));
}

TEST_F(ChartImage, WriteFailuresAndNoLock) {
  // The directory "no" does not exist and saving does not create it; the system's error text comes
  // back without a prefix.
  app.save_answer = tmp.path() / "no" / "chart.png";
  EXPECT_EQ(save("aGVsbG8=").error(), "No such file or directory (os error 2)");
  // It takes no database lock.
  states.db->conn.mark_poisoned();
  states.demo_db->conn.mark_poisoned();
  app.save_answer = tmp.path() / "chart.png";
  EXPECT_TRUE(save("aGVsbG8="));
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// The new image has 33333 * 3 = 99999 bytes and the disk 65536, so it could not fit even without
// the old file's 20000 bytes.
TEST_F(ChartImage, AFullDiskLeavesTheOldImageWhole) {
  testing::SmallTmpfs disk(64 * 1024);
  // Where the small file system cannot be set up, the test is skipped rather than failed.
  if (disk.reason_unavailable()) GTEST_SKIP() << *disk.reason_unavailable();
  const std::string old(20000, 'o');
  app.save_answer = disk.path() / "chart.png";
  { std::ofstream(*app.save_answer, std::ios::binary) << old; }
  // 100 KB of image ("ppp" is "cHBw").
  EXPECT_EQ(save(repeat("cHBw", 33333)).error(), "No space left on device (os error 28)");
  EXPECT_TRUE(file_bytes(*app.save_answer) == old) << "the old file is whole";
  // The one entry left is chart.png itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()), {}), 1) << "no temporary file";
}

}  // namespace
}  // namespace tallymere::db
