#pragma once
// Where benchmarks keep their database and output files: TALLYMERE_BENCH_DIR, else /dev/shm (a
// disk's fsync would swamp the code's own cost), else the temporary directory.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tallymere::bench {

inline std::filesystem::path bench_root() {
  if (const char* d = std::getenv("TALLYMERE_BENCH_DIR"); d && *d) return d;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The tests' temporary directory, under bench_root().
class ScratchDir : public testing::TempDir {
 public:
  explicit ScratchDir(const std::string& prefix = "tallymere-bench") : TempDir(prefix, bench_root()) {}
};

}  // namespace tallymere::bench
