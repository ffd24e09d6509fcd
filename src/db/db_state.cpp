#include "db/db_state.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "command/app_handle.hpp"
#include "db/schema.hpp"
#include "util/startup_failure.hpp"

namespace tallymere::db {
namespace {

using SchemaInit = sqlite::Result<void> (*)(sqlite::Connection&);

// Why a file is not used.
struct Refusal {
  std::string reason;
  std::optional<std::int64_t> newer_version;
};

std::unexpected<Refusal> refuse(std::string reason) { return std::unexpected(Refusal{std::move(reason), {}}); }

// `file` in `data_dir` (created with its missing parents), initialised by `init`; the reason on
// any fault, with the connection closed.
std::expected<sqlite::Connection, Refusal> open_file_db(const std::optional<std::filesystem::path>& data_dir,
                                                        std::string_view file, SchemaInit init) {
  if (!data_dir) return refuse("the application data directory cannot be resolved");
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return refuse(fmt::format("cannot create {}: {}", data_dir->string(), ec.message()));
  const std::string path = (*data_dir / file).string();
  const bool had_wal = std::filesystem::exists(path + "-wal", ec);
  auto conn = sqlite::Connection::open(path);
  if (!conn) return refuse(sql_error_text(conn.error()));
  // Before anything could write: a newer version's schema is not ours to create tables in or
  // migrate, and its data would be unreadable to it afterwards.
  auto version = schema_version(*conn);
  if (!version) return refuse(sql_error_text(version.error()));
  if (*version > kNewestSchemaVersion) {
    // Closing would copy into the file what a newer version left in its write-ahead log; a log
    // that this connection made itself is empty and goes at close.
    if (had_wal) sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return std::unexpected(
        Refusal{fmt::format("made by a newer version of the application: user_version {}, this version knows up to {}",
                            *version, kNewestSchemaVersion),
                *version});
  }
  // SQLite opens a file it may not write read-only, without an error; every later write would fail.
  if (sqlite3_db_readonly(conn->raw(), "main") == 1) return refuse("the file is read-only");
  if (auto r = init(*conn); !r) return refuse(sql_error_text(r.error()));
  return std::move(*conn);
}

// The one diagnostic line of a database that falls back to memory; the same for the user.
MemoryFallback report_memory_fallback(std::string_view which, const std::optional<std::filesystem::path>& data_dir,
                                      std::string_view file, Refusal refusal) {
  std::string where = data_dir ? (*data_dir / file).string() : std::string(file);
  std::fprintf(stderr, "tallymere: the %.*s database %s cannot be used (%s); it runs in memory for this run\n",
               static_cast<int>(which.size()), which.data(), where.c_str(), refusal.reason.c_str());
  std::fflush(stderr);
  return MemoryFallback{std::move(where), std::move(refusal.reason), refusal.newer_version};
}

// Start-up cannot go on without a database.
sqlite::Connection open_in_memory(SchemaInit init, std::string_view open_context, std::string_view init_context) {
  auto conn = sqlite::Connection::open_in_memory();
  if (!conn) fail_startup(fmt::format("{}: {}", open_context, sql_error_text(conn.error())));
  if (auto r = init(*conn); !r) fail_startup(fmt::format("{}: {}", init_context, sql_error_text(r.error())));
  return std::move(*conn);
}

template <class State>
std::shared_ptr<State> open_or_fall_back(const std::optional<std::filesystem::path>& data_dir, std::string_view which,
                                         std::string_view file, SchemaInit init, sqlite::Connection (*in_memory)()) {
  auto conn = open_file_db(data_dir, file, init);
  if (conn) return std::make_shared<State>(std::move(*conn));
  auto fallback = report_memory_fallback(which, data_dir, file, std::move(conn.error()));
  auto state = std::make_shared<State>(in_memory(), true);
  state->fallback = std::move(fallback);
  return state;
}

// Opening a file also recovers what an interrupted older rebuild left; the factory reset, which
// runs the schema steps too, drops such a table instead.
sqlite::Result<void> init_live_file(sqlite::Connection& conn) {
  if (auto r = recover_interrupted_rebuild(conn, "velmori_device_samples"); !r) return r;
  return init_schema(conn);
}

sqlite::Result<void> init_demo_file(sqlite::Connection& conn) {
  if (auto r = recover_interrupted_rebuild(conn, "demo_device_samples"); !r) return r;
  return init_demo_schema(conn);
}

}  // namespace

std::string sql_error_text(const sqlite::Error& e) { return e.message; }

sqlite::Connection open_live_db_in_memory() {
  return open_in_memory(&init_schema, "sqlite open in-memory", "sqlite schema");
}

sqlite::Connection open_demo_db_in_memory() {
  return open_in_memory(&init_demo_schema, "demo sqlite in-memory open", "demo sqlite schema init");
}

std::shared_ptr<DbState> open_live_db_in(const std::optional<std::filesystem::path>& data_dir) {
  return open_or_fall_back<DbState>(data_dir, "live", kLiveDbFile, &init_live_file, &open_live_db_in_memory);
}

std::shared_ptr<DemoDbState> open_demo_db_in(const std::optional<std::filesystem::path>& data_dir) {
  return open_or_fall_back<DemoDbState>(data_dir, "demo", kDemoDbFile, &init_demo_file, &open_demo_db_in_memory);
}

std::shared_ptr<DbState> open_live_db(const AppHandle& app) { return open_live_db_in(app.app_data_dir()); }

std::shared_ptr<DemoDbState> open_demo_db(const AppHandle& app) { return open_demo_db_in(app.app_data_dir()); }

}  // namespace tallymere::db
