/*
 * Puts a shell script named xdg-open into a temporary directory and that directory at the head of
 * PATH. SetUp saves PATH and TALLYMERE_OPENER and unsets the latter, and TearDown restores them.
 * In between, test and script communicate through files beside the script: it appends to `calls`
 * and takes its exit status from `status`.
 */
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tallymere::testing {

// A stand-in xdg-open first on PATH that records its arguments, one per line, and exits with the
// status in the file `status` beside it (0 when absent).
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    if (const char* o = std::getenv("TALLYMERE_OPENER")) old_opener_ = o;
    unsetenv("TALLYMERE_OPENER");
    std::filesystem::path script = dir.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "dir=$(dirname \"$0\")\n"
                             "echo \"$#\" >> \"$dir/calls\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$dir/calls\"; done\n"
                             "[ -f \"$dir/status\" ] && exit $(cat \"$dir/status\")\n"
                             "exit 0\n";
    // A file made by ofstream has no execute permission, and without it the PATH search would not
    // run the script.
    chmod(script.c_str(), 0755);
    setenv("PATH", (dir.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    if (old_opener_) setenv("TALLYMERE_OPENER", old_opener_->c_str(), 1);
  }
  // An empty string means the script has not run, as it creates the file on its first call.
  std::string calls() const {
    return std::filesystem::exists(dir.path() / "calls") ? read_file(dir.path() / "calls") : "";
  }
  void exit_with(int status) { std::ofstream(dir.path() / "status") << status; }

  TempDir dir;
  std::string old_path_;
  std::optional<std::string> old_opener_;
};

}  // namespace tallymere::testing
