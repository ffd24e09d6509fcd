#pragma once
// The live and demo database connections, each behind its own lock, and how they are opened.
#include <atomic>
#include <cstdint>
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
  std::string reason;  // English, as the diagnostic line gives it
  // The file's `user_version` when a newer version of the application made it (then left unchanged).
  std::optional<std::int64_t> newer_version;
};

// One connection for the whole run. A command holds the lock for its whole run and finishes its
// statements before it lets go. `Which` only keeps the live and the demo state apart.
template <class Which>
struct Database {
  explicit Database(sqlite::Connection c, bool memory = false) : conn(std::move(c)), in_memory(memory) {}
  Locked<sqlite::Connection> conn;
  const bool in_memory;                    // the file could not be used: this run's data is lost at exit
  std::optional<MemoryFallback> fallback;  // set by the open operation that fell back
  // Counts the display names saved, so that a reader that remembers which devices have none knows
  // when to look again.
  std::atomic<std::uint64_t> names_saved{0};
};

struct LiveDatabase;
struct DemoDatabase;
using DbState = Database<LiveDatabase>;
using DemoDbState = Database<DemoDatabase>;

// Each database in the application data directory; never fails: when the file cannot be used,
// one line on standard error names it and why, and the run uses an in-memory database. Only a
// failure of that fallback stops start-up. A file whose `user_version` is above
// kNewestSchemaVersion is only read for that number: nothing is created or migrated in it.
std::shared_ptr<DbState> open_live_db(const AppHandle& app);
std::shared_ptr<DbState> open_live_db_in(const std::optional<std::filesystem::path>& data_dir);
sqlite::Connection open_live_db_in_memory();

std::shared_ptr<DemoDbState> open_demo_db(const AppHandle& app);
std::shared_ptr<DemoDbState> open_demo_db_in(const std::optional<std::filesystem::path>& data_dir);
sqlite::Connection open_demo_db_in_memory();

// The failure text of a database error: the database layer's own message, without prefix.
std::string sql_error_text(const sqlite::Error& e);

}  // namespace tallymere::db
