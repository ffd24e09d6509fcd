// Clearing the log files when the listing of the log directory fails for one entry: the entry is
// skipped and the listing goes on. The failure is injected into readdir, which this program
// defines in front of the C library's (the directory and its files are real).
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "app_log/app_log.hpp"
#include "support/temp_dir.hpp"

namespace {
std::atomic<int> g_fail_call{0};  // the call, counted from 1, that fails; 0: none
std::atomic<int> g_calls{0};
}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  using Fn = struct dirent* (*)(DIR*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir"));
  if (g_fail_call != 0 && ++g_calls == g_fail_call) {
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}

namespace tallymere::app_log {
namespace {

TEST(LogListing, AnEntryThatCannotBeReadIsSkipped) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "logs";
  std::filesystem::create_directories(dir);
  for (const char* name : {"2024-05-01.log", "2024-05-02.log", "2024-05-03.log", "2024-05-04.log", "keep.txt"})
    std::ofstream(dir / name) << "x";
  LogState state(dir);
  for (int failing : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(failing);
    for (const char* name : {"2024-05-01.log", "2024-05-02.log", "2024-05-03.log", "2024-05-04.log"})
      std::ofstream(dir / name) << "x";
    g_calls = 0;
    g_fail_call = failing;
    auto cleared = clear_log_files(state);
    g_fail_call = 0;
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(*cleared, 4u);
    std::size_t left = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename(), "keep.txt");
      ++left;
    }
    EXPECT_EQ(left, 1u);
  }
}

}  // namespace
}  // namespace tallymere::app_log
