#include "db/db_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/schema.hpp"
#include "lib/app_handle.hpp"
#include "platform/local_time.hpp"

namespace tallymere::db {

std::string sql_error_text(const sqlite::Error& e) { return e.message; }

std::string local_now_string() { return platform::format_local_now("%Y-%m-%d %H:%M:%S"); }

void stop_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::expected<sqlite::Connection, std::string> open_file_db(const std::optional<std::filesystem::path>& data_dir,
                                                            std::string_view file, SchemaInit init) {
  if (!data_dir) return std::unexpected(std::string("the application data directory cannot be resolved"));
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", data_dir->string(), ec.message()));
  auto conn = sqlite::Connection::open((*data_dir / file).string());
  if (!conn) return std::unexpected(sql_error_text(conn.error()));
  // SQLite opens a file it may not write read-only, without an error; every later write would fail.
  if (sqlite3_db_readonly(conn->raw(), "main") == 1) return std::unexpected(std::string("the file is read-only"));
  if (auto r = init(*conn); !r) return std::unexpected(sql_error_text(r.error()));
  return std::move(*conn);
}

MemoryFallback report_memory_fallback(std::string_view which, const std::optional<std::filesystem::path>& data_dir,
                                      std::string_view file, std::string_view reason) {
  std::string where = data_dir ? (*data_dir / file).string() : std::string(file);
  std::fprintf(stderr, "tallymere: the %.*s database %s cannot be used (%.*s); it runs in memory for this run\n",
               static_cast<int>(which.size()), which.data(), where.c_str(), static_cast<int>(reason.size()),
               reason.data());
  std::fflush(stderr);
  return MemoryFallback{std::move(where), std::string(reason)};
}

sqlite::Connection open_live_db_in_memory() {
  auto conn = sqlite::Connection::open_in_memory();
  if (!conn) stop_startup("sqlite open in-memory: " + sql_error_text(conn.error()));
  if (auto r = init_schema(*conn); !r) stop_startup("sqlite schema: " + sql_error_text(r.error()));
  return std::move(*conn);
}

namespace {

sqlite::Result<void> init_live_file(sqlite::Connection& conn) {
  if (auto r = recover_interrupted_rebuild(conn, "velmori_device_samples"); !r) return r;
  return init_schema(conn);
}

}  // namespace

std::shared_ptr<DbState> open_live_db_in(const std::optional<std::filesystem::path>& data_dir) {
  auto conn = open_file_db(data_dir, kLiveDbFile, &init_live_file);
  if (conn) return std::make_shared<DbState>(std::move(*conn));
  auto fallback = report_memory_fallback("live", data_dir, kLiveDbFile, conn.error());
  auto state = std::make_shared<DbState>(open_live_db_in_memory(), true);
  state->fallback = std::move(fallback);
  return state;
}

std::shared_ptr<DbState> open_live_db(const AppHandle& app) { return open_live_db_in(app.app_data_dir()); }

}  // namespace tallymere::db
