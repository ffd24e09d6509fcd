/*
 * Brings a database file to the present table layout and empties it on reset. Tables are created
 * only where missing, so an old-shaped one stays for the migrations, which look for a legacy
 * column and copy the rows into a fresh table that takes the old name. recover_interrupted_rebuild
 * has to run before the init functions, as they would create an empty table under the name being
 * recovered. The resets drop the tables, then run the same init functions.
 */
#include "db/schema.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace tallymere::db {

using sqlite::Connection;
using sqlite::Result;

// Table names below are the program's own constants, never outside input.
std::string create_samples_table_sql(std::string_view table, bool if_not_exists) {
  // Without IF NOT EXISTS the statement fails on an existing table, so the rebuild drops any
  // leftover first. AUTOINCREMENT keeps the ids of deleted rows from being given out again.
  return fmt::format(
      "CREATE TABLE {}{} ("
      "sample_id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "device_id TEXT NOT NULL, "
      "incremental INTEGER NOT NULL, "
      "today_count INTEGER NOT NULL, "
      "synced INTEGER NOT NULL DEFAULT 0, "
      "speed REAL NOT NULL DEFAULT 0, "
      "recorded_at TEXT NOT NULL)",
      if_not_exists ? "IF NOT EXISTS " : "", table);
}

std::string create_profiles_table_sql(std::string_view table) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ("
      "device_id TEXT PRIMARY KEY, "
      "name TEXT NOT NULL, "
      "updated_at TEXT NOT NULL)",
      table);
}

namespace {

constexpr std::string_view kHiddenSql =
    "CREATE TABLE IF NOT EXISTS velmori_device_list_hidden ("
    "device_id TEXT PRIMARY KEY, "
    "hidden_at TEXT NOT NULL)";

// The WHERE limits the write to rows with a negative value, so a second run changes nothing. MAX
// with two arguments works within one row: incremental -4 becomes 0 while a today_count of 12
// beside it stays 12.
constexpr std::string_view kClampSql =
    "UPDATE velmori_device_samples SET incremental = MAX(incremental, 0), today_count = MAX(today_count, 0), "
    "speed = MAX(speed, 0.0) WHERE incremental < 0 OR today_count < 0 OR speed < 0";

}  // namespace

Result<void> recover_interrupted_rebuild(Connection& conn, std::string_view samples) {
  std::string rebuilt = std::string(samples) + "_new";
  auto has_samples = table_exists(conn, samples);
  if (!has_samples) return std::unexpected(has_samples.error());
  // With `samples` in place nothing is renamed, even if a `_new` table lies beside it; the next
  // rebuild drops that one.
  if (*has_samples) return {};
  auto has_rebuilt = table_exists(conn, rebuilt);
  if (!has_rebuilt) return std::unexpected(has_rebuilt.error());
  if (!*has_rebuilt) return {};
  return conn.exec(fmt::format("ALTER TABLE {} RENAME TO {}", rebuilt, samples));
}

namespace {

// Rebuilds `samples` without `column`, in one transaction; with `profiles`, the legacy names move
// there first.
Result<void> rebuild_without(Connection& conn, std::string_view samples, std::string_view column,
                             std::optional<std::string_view> profiles, std::string_view index_sql) {
  // A missing column means the work is already done: a second run returns here before any write,
  // so init can call this every time.
  auto has = column_exists(conn, samples, column);
  if (!has) return std::unexpected(has.error());
  if (!*has) return {};
  std::string rebuilt = std::string(samples) + "_new";
  // From here each early return destroys `tx`, which rolls back; SQLite undoes table changes as
  // well as row changes, so `samples` stays whole.
  auto tx = conn.begin();
  if (!tx) return std::unexpected(tx.error());
  // A leftover of an interrupted older run is a copy of rows the old table still holds.
  if (auto r = conn.exec(fmt::format("DROP TABLE IF EXISTS {}", rebuilt)); !r) return r;
  if (profiles) {
    // MAX(name) settles on one name per device, the last in text order: of 'Desk' and 'Hall' it
    // takes 'Hall'. OR IGNORE keeps an existing profile and also skips a device whose names are
    // all NULL, which the NOT NULL column refuses.
    auto r = conn.exec(
        fmt::format("INSERT OR IGNORE INTO {} (device_id, name, updated_at) "
                    "SELECT device_id, MAX(name), datetime('now', 'localtime') FROM {} GROUP BY device_id",
                    *profiles, samples));
    if (!r) return r;
  }
  if (auto r = conn.exec(create_samples_table_sql(rebuilt, false)); !r) return r;
  if (auto r = conn.exec(
          fmt::format("INSERT INTO {} (sample_id, device_id, incremental, today_count, synced, speed, recorded_at) "
                      "SELECT sample_id, device_id, incremental, today_count, synced, speed, recorded_at FROM {}",
                      rebuilt, samples));
      !r)
    return r;
  // The old table has to go before the rename can take its name, and its indexes go with it.
  if (auto r = conn.exec(fmt::format("DROP TABLE {}", samples)); !r) return r;
  if (auto r = conn.exec(fmt::format("ALTER TABLE {} RENAME TO {}", rebuilt, samples)); !r) return r;
  // Runs after the drop and rename: its statements name `samples`, and IF NOT EXISTS would skip an
  // index whose name the old table still held.
  if (auto r = conn.exec(index_sql); !r) return r;
  return tx->commit();
}

}  // namespace

namespace {

// One transaction: a crash leaves the file with its older index or with the new one.
Result<void> create_indexes(Connection& conn, std::string_view index_sql) {
  auto tx = conn.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = conn.exec(index_sql); !r) return r;
  return tx->commit();
}

}  // namespace

Result<bool> table_exists(Connection& conn, std::string_view table) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = sqlite::bind_all(*st, table); !b) return std::unexpected(b.error());
  return st->step();
}

Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  auto st = conn.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return std::unexpected(st.error());
  if (auto b = sqlite::bind_all(*st, table); !b) return std::unexpected(b.error());
  bool found = false;
  // `name` views the current row only, so it is compared inside the callback and not kept.
  auto r = sqlite::for_each_row<std::string_view>(*st, [&](std::string_view name) { found = found || name == column; });
  if (!r) return std::unexpected(r.error());
  return found;
}

Result<void> migrate_legacy_name_column(Connection& conn, std::string_view samples, std::string_view profiles,
                                        std::string_view index_sql) {
  return rebuild_without(conn, samples, "name", profiles, index_sql);
}

Result<void> migrate_legacy_rssi_column(Connection& conn, std::string_view samples, std::string_view index_sql) {
  return rebuild_without(conn, samples, "rssi", std::nullopt, index_sql);
}

Result<void> init_schema(Connection& conn) {
  // The profiles table has to exist before the name migration writes into it, and the samples
  // table before the indexes refer to it.
  if (auto r = conn.exec(fmt::format("{};{};{};DROP TABLE IF EXISTS velmori_devices;",
                                     create_profiles_table_sql("velmori_device_profiles"),
                                     create_samples_table_sql("velmori_device_samples", true), kHiddenSql));
      !r)
    return r;
  if (auto r = create_indexes(conn, kLiveIndexes); !r) return r;
  if (auto r = migrate_legacy_name_column(conn, "velmori_device_samples", "velmori_device_profiles", kLiveIndexes); !r)
    return r;
  if (auto r = migrate_legacy_rssi_column(conn, "velmori_device_samples", kLiveIndexes); !r) return r;
  return conn.exec(kClampSql);
}

Result<void> reset_live_tables(Connection& conn) {
  if (auto r = conn.exec("DROP TABLE IF EXISTS velmori_device_samples;"
                         "DROP TABLE IF EXISTS velmori_device_profiles;"
                         "DROP TABLE IF EXISTS velmori_device_list_hidden;"
                         "DROP TABLE IF EXISTS velmori_devices;"
                         // A leftover rebuild table goes too: recovering it here would bring old samples back.
                         "DROP TABLE IF EXISTS velmori_device_samples_new;");
      !r)
    return r;
  // On the fresh tables the migrations find no legacy column and the clamp no row.
  return init_schema(conn);
}

Result<void> init_demo_schema(Connection& conn) {
  if (auto r = conn.exec(fmt::format("{};{};", create_profiles_table_sql("demo_device_profiles"),
                                     create_samples_table_sql("demo_device_samples", true)));
      !r)
    return r;
  if (auto r = create_indexes(conn, kDemoIndexes); !r) return r;
  if (auto r = migrate_legacy_name_column(conn, "demo_device_samples", "demo_device_profiles", kDemoIndexes); !r)
    return r;
  return migrate_legacy_rssi_column(conn, "demo_device_samples", kDemoIndexes);
}

Result<void> reset_demo_tables(Connection& conn) {
  // A leftover rebuild table goes too: recovering it here would bring old samples back.
  if (auto r = conn.exec("DROP TABLE IF EXISTS demo_device_samples;DROP TABLE IF EXISTS demo_device_profiles;"
                         "DROP TABLE IF EXISTS demo_device_samples_new;");
      !r)
    return r;
  return init_demo_schema(conn);
}

Result<std::int64_t> schema_version(Connection& conn) {
  // A file in which this value was never set answers 0.
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return st->i64(0);
}

}  // namespace tallymere::db
