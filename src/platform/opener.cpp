#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "util/os_error.hpp"

extern char** environ;

namespace tallymere::platform {

std::string opener_program() {
  if (const char* o = std::getenv("TALLYMERE_OPENER"); o && *o) return o;
  return "xdg-open";
}

std::expected<void, std::string> open_with_system(const std::string& target, std::chrono::milliseconds limit) {
  std::string program = opener_program();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(fmt::format("failed to run {}: {}", program, os_error_text(rc)));

  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::unexpected(fmt::format("waiting for {} failed: {}", program, os_error_text(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Reap it whenever it ends so no zombie stays behind.
      std::thread([pid] { int s; while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {} }).detach();
      return std::unexpected(fmt::format("{} did not finish within {} s", program,
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::unexpected(fmt::format("{} exited with status {}", program, WEXITSTATUS(status)));
  return std::unexpected(fmt::format("{} was ended by signal {}", program, WTERMSIG(status)));
}

}  // namespace tallymere::platform
