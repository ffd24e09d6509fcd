#pragma once
// The live and demo database connections, each behind its own lock, and how they are opened.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/locked.hpp"

namespace tallymere {
class AppHandle;
}

namespace tallymere::db {

// Every store operation fails with one text.
template <class T>
using StoreResult = std::expected<T, std::string>;

inline constexpr std::string_view kLiveDbFile = "tallymere.db";
inline constexpr std::string_view kDemoDbFile = "demo-tallymere.db";

// Why a database runs in memory: the file it could not use, and the reason.
struct MemoryFallback {
  std::string file;
  std::string reason;
};

// One connection for the whole run. A command holds the lock for its whole run and finishes its
// statements before it lets go.
struct DbState {
  explicit DbState(sqlite::Connection c, bool memory = false) : conn(std::move(c)), in_memory(memory) {}
  Locked<sqlite::Connection> conn;
  const bool in_memory;  // the file could not be used: this run's data is lost at exit
  std::optional<MemoryFallback> fallback;  // set by the open operation that fell back
};

struct DemoDbState {
  explicit DemoDbState(sqlite::Connection c, bool memory = false) : conn(std::move(c)), in_memory(memory) {}
  Locked<sqlite::Connection> conn;
  const bool in_memory;
  std::optional<MemoryFallback> fallback;
};

// The live database in the application data directory; never fails: when the file cannot be
// used, one line on standard error names it and why, and the run uses an in-memory database.
// Only a failure of that fallback stops start-up.
std::shared_ptr<DbState> open_live_db(const AppHandle& app);
std::shared_ptr<DbState> open_live_db_in(const std::optional<std::filesystem::path>& data_dir);
sqlite::Connection open_live_db_in_memory();

std::shared_ptr<DemoDbState> open_demo_db(const AppHandle& app);
std::shared_ptr<DemoDbState> open_demo_db_in(const std::optional<std::filesystem::path>& data_dir);
sqlite::Connection open_demo_db_in_memory();

// The failure text of a database error: the database layer's own message, without prefix.
std::string sql_error_text(const sqlite::Error& e);
// The current local time, "%Y-%m-%d %H:%M:%S".
std::string local_now_string();

// Shared by both open operations: `file` in `data_dir` (created with its missing parents),
// initialised by `init`; the reason on any fault, with the connection closed.
using SchemaInit = sqlite::Result<void> (*)(sqlite::Connection&);
std::expected<sqlite::Connection, std::string> open_file_db(const std::optional<std::filesystem::path>& data_dir,
                                                            std::string_view file, SchemaInit init);
// The one diagnostic line of a database that falls back to memory; the same for the user.
MemoryFallback report_memory_fallback(std::string_view which, const std::optional<std::filesystem::path>& data_dir,
                                      std::string_view file, std::string_view reason);
// Start-up cannot go on without a database: the message on standard error, then exit status 101.
[[noreturn]] void stop_startup(const std::string& message);

}  // namespace tallymere::db
