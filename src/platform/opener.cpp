/*
 * Hands a target to an external opener program and reports how that program ended. One route
 * starts it and waits within a single call; the other returns the child's id first and leaves the
 * wait to a later call. Both share the spawn, a polling wait with a deadline and the reading of
 * the exit status.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/os_error.hpp"

extern char** environ;

namespace tallymere::platform {
namespace {

// The child's id, or the errno of the failed start.
std::expected<int, int> spawn_opener(const std::string& program, const std::string& target, bool discard_streams) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 0 to 2 are replaced in the child only; without this it inherits the caller's
  // streams.
  if (discard_streams)
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string arg0 = program;
  std::string arg1 = target;
  // The target is one argv entry and no shell parses it, so spaces in it need no quoting.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // The spawn call returns the error number itself, which is why errno isn't read here.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Some exit status, or none when `limit` passed first (the child is then reaped in the background).
std::expected<std::optional<int>, std::string> wait_status(pid_t pid, const std::string& program,
                                                           std::chrono::milliseconds limit) {
  // The steady clock keeps the limit independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs. Polling comes before the deadline check, so even a
    // zero limit notices a child that has already ended.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR)
      return std::unexpected(fmt::format("waiting for {} failed: {}", program, os_error_text(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Reap it whenever it ends so no zombie stays behind.
      std::thread([pid] {
        int s;
        while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<void, std::string> check_status(int status, const std::string& program) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::unexpected(fmt::format("{} exited with status {}", program, WEXITSTATUS(status)));
  return std::unexpected(fmt::format("{} was ended by signal {}", program, WTERMSIG(status)));
}

}  // namespace

// An empty variable counts as unset.
std::string opener_program() {
  if (const char* o = std::getenv("TALLYMERE_OPENER"); o && *o) return o;
  return "xdg-open";
}

std::expected<void, std::string> open_with_system(const std::string& target, std::chrono::milliseconds limit) {
  std::string program = opener_program();
  auto pid = spawn_opener(program, target, true);
  if (!pid) return std::unexpected(fmt::format("failed to run {}: {}", program, os_error_text(pid.error())));
  auto status = wait_status(*pid, program, limit);
  if (!status) return std::unexpected(status.error());
  if (!*status)
    return std::unexpected(fmt::format("{} did not finish within {} s", program,
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  return check_status(**status, program);
}

// The child stays unreaped until its id is passed to wait_for_opener.
std::expected<int, std::string> start_opener(const std::string& target) {
  std::string program = opener_program();
  auto pid = spawn_opener(program, target, false);
  if (!pid) return std::unexpected(fmt::format("{}: {}", program, os_error_text(pid.error())));
  return *pid;
}

// Call it once per id: after still_running a background thread reaps the child, and a second wait
// would compete with it. The program name is looked up again only for the error texts.
std::expected<OpenerWait, std::string> wait_for_opener(int pid, std::chrono::milliseconds limit) {
  std::string program = opener_program();
  auto status = wait_status(pid, program, limit);
  if (!status) return std::unexpected(status.error());
  if (!*status) return OpenerWait::still_running;
  if (auto ok = check_status(**status, program); !ok) return std::unexpected(ok.error());
  return OpenerWait::ended;
}

}  // namespace tallymere::platform
