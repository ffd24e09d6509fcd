#pragma once
// Where benchmarks keep their database and output files: TALLYMERE_BENCH_DIR, else /dev/shm (a
// disk's fsync would swamp the code's own cost), else the temporary directory.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tallymere::bench {

inline std::filesystem::path bench_root() {
  if (const char* d = std::getenv("TALLYMERE_BENCH_DIR"); d && *d) return d;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A fresh directory under bench_root(), removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "tallymere-bench") {
    std::string tmpl = (bench_root() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tallymere::bench
