// A database file the process cannot write: SQLite opens it read-only without an error, and the
// schema steps of the demo database need no write. Such a file counts as unusable: the store runs
// in memory and says so, and the file stays as it was.
#include <gmock/gmock.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "db_fixture.hpp"
#include "demo_db/demo_dataset.hpp"

namespace tallymere::dbtest {
namespace {

using ::testing::HasSubstr;

// Root writes any file: the calling thread gives up the capabilities that let it, for the scope.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    if (geteuid() != 0) return;
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    EXPECT_EQ(syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, lowered) == 0;
    EXPECT_TRUE(active_);
  }
  ~WithoutFileOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

class ReadOnlyFile : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp.path() / "data"; }
  TempDir tmp;
};

TEST_F(ReadOnlyFile, RunsInMemoryAndLeavesTheFileAlone) {
  struct Case {
    const char* which;
    std::string_view file;
  } cases[] = {{"demo", db::kDemoDbFile}, {"live", db::kLiveDbFile}};
  // Both files made by a first start, then made read-only.
  ASSERT_FALSE(db::open_live_db_in(dir())->in_memory);
  ASSERT_FALSE(db::open_demo_db_in(dir())->in_memory);
  for (const auto& c : cases) std::filesystem::permissions(dir() / c.file, std::filesystem::perms::owner_read);

  std::shared_ptr<db::DbState> live;
  std::shared_ptr<db::DemoDbState> demo;
  std::string diagnostic;
  {
    WithoutFileOverride lowered;
    ::testing::internal::CaptureStderr();
    live = db::open_live_db_in(dir());
    demo = db::open_demo_db_in(dir());
    diagnostic = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(live->in_memory);
  EXPECT_TRUE(demo->in_memory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    EXPECT_THAT(diagnostic, HasSubstr((dir() / c.file).string() + " cannot be used (the file is read-only)"));
  }

  // The demo data set is generated in memory: its writes work.
  {
    auto guard = demo->conn.lock();
    ASSERT_TRUE(guard);
    auto made = demo_db::generate_demo_dataset(**guard, std::chrono::system_clock::now());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->rows, 2770u);
  }
  RawDb raw(dir() / db::kDemoDbFile);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM demo_device_samples"), "0") << "nothing reached the file";
}

}  // namespace
}  // namespace tallymere::dbtest
