// Appends interrupted by SIGKILL: a child process stores batches through the dispatcher into a
// real file and is killed at random moments, 20 times. After each kill every batch that the child
// was told is stored is there whole, no batch is there in part, and the file passes SQLite's
// integrity check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tallymere {
namespace {

using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Every value as text, row by row, on a connection of its own.
Rows query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  Rows out;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

constexpr int kRuns = 20;
constexpr int kRowsPerBatch = 40;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

Child start_child(const std::filesystem::path& data_dir, long first_batch) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string first = std::to_string(first_batch), rows = std::to_string(kRowsPerBatch);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execl(TALLYMERE_CRASH_CHILD, TALLYMERE_CRASH_CHILD, data_dir.c_str(), first.c_str(), rows.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads the child's acknowledgements until `until`, the end of its output, or (with `first_only`)
// the first one; the numbers of the batches it was told are stored.
std::set<long> read_acks(int fd, std::chrono::steady_clock::time_point until, std::string& pending,
                         bool first_only = false) {
  std::set<long> acked;
  while (!(first_only && !acked.empty())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      if (pending.starts_with("ack ")) acked.insert(std::stol(pending.substr(4, nl - 4)));
  }
  return acked;
}

TEST(CrashAppend, EveryAcknowledgedBatchSurvivesWholeAndNoneInPart) {
  TempDir tmp;
  const auto data_dir = tmp.path() / "data";
  const auto file = data_dir / "tallymere.db";
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<int> kill_after_ms(5, 250);

  std::set<long> acked_ever;
  long next_batch = 1;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child child = start_child(data_dir, next_batch);
    ASSERT_GT(child.pid, 0);
    // The kill falls among the appends: after the first acknowledgement, at a random moment.
    std::string pending;
    const auto now = std::chrono::steady_clock::now;
    auto acked = read_acks(child.out, now() + std::chrono::seconds(20), pending, true);
    ASSERT_FALSE(acked.empty()) << "the child stored nothing";
    auto more = read_acks(child.out, now() + std::chrono::milliseconds(kill_after_ms(rng)), pending);
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // Whatever the pipe still holds was acknowledged before the kill.
    auto rest = read_acks(child.out, now() + std::chrono::seconds(5), pending);
    close(child.out);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    acked_ever.insert(acked.begin(), acked.end());
    acked_ever.insert(more.begin(), more.end());
    acked_ever.insert(rest.begin(), rest.end());

    EXPECT_EQ(query(file, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    std::map<long, long> rows_of;
    for (const auto& row : query(file, "SELECT device_id, COUNT(*) FROM velmori_device_samples GROUP BY device_id")) {
      ASSERT_TRUE(row[0].starts_with("batch-")) << row[0];
      rows_of[std::stol(row[0].substr(6))] = std::stol(row[1]);
    }
    for (const auto& [batch, rows] : rows_of)
      EXPECT_EQ(rows, kRowsPerBatch) << "batch " << batch << " is stored in part";
    for (long batch : acked_ever) EXPECT_TRUE(rows_of.contains(batch)) << "acknowledged batch " << batch << " is gone";
    next_batch = rows_of.empty() ? next_batch : rows_of.rbegin()->first + 1;
  }
  EXPECT_GT(acked_ever.size(), static_cast<std::size_t>(kRuns)) << "the children stored batches";
}

}  // namespace
}  // namespace tallymere
