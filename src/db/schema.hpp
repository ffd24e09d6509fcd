#pragma once
// Creation, migration and reset of the live and demo schemas.
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace tallymere::db {

// The index pair of one database, as one batch of CREATE INDEX IF NOT EXISTS statements. The
// index on device and time also holds `incremental`, so the chart series reads it alone, never the
// table; it replaces the older index on device and time only, which the batch drops (an older
// version that opens the file creates that one again beside it, and ignores the new one).
inline constexpr std::string_view kLiveIndexes =
    "CREATE INDEX IF NOT EXISTS idx_velmori_samples_recorded ON velmori_device_samples(recorded_at);"
    "CREATE INDEX IF NOT EXISTS idx_velmori_samples_dev_time_inc "
    "ON velmori_device_samples(device_id, recorded_at, incremental);"
    "DROP INDEX IF EXISTS idx_velmori_samples_dev_time;";
inline constexpr std::string_view kDemoIndexes =
    "CREATE INDEX IF NOT EXISTS idx_demo_samples_recorded ON demo_device_samples(recorded_at);"
    "CREATE INDEX IF NOT EXISTS idx_demo_samples_dev_time_inc "
    "ON demo_device_samples(device_id, recorded_at, incremental);"
    "DROP INDEX IF EXISTS idx_demo_samples_dev_time;";

// The live schema: tables, indexes, the two legacy migrations and the clamp of negative values;
// the first error ends it. Each migration is one transaction, so a failure leaves the file as it
// was before it.
sqlite::Result<void> init_schema(sqlite::Connection& conn);
// Drops every live table (the legacy one too) and creates the schema again, empty.
sqlite::Result<void> reset_live_tables(sqlite::Connection& conn);

// The demo schema: its two tables and indexes and the same legacy migrations, without a hidden
// list, a legacy drop or a clamp.
sqlite::Result<void> init_demo_schema(sqlite::Connection& conn);
// Drops both demo tables and creates them again, empty.
sqlite::Result<void> reset_demo_tables(sqlite::Connection& conn);

// CREATE TABLE [IF NOT EXISTS] statements of a samples table and of a profiles table (the latter
// always IF NOT EXISTS); the live and demo tables share their columns.
std::string create_samples_table_sql(std::string_view table, bool if_not_exists);
std::string create_profiles_table_sql(std::string_view table);

// An older run that rebuilt `samples` without a transaction could stop after dropping the old
// table and before renaming the rebuilt one, which then holds every sample: rename it back before
// an empty table would be created beside it. Only opening a file does this: the factory reset
// drops such a table instead.
sqlite::Result<void> recover_interrupted_rebuild(sqlite::Connection& conn, std::string_view samples);

// True when `table` (one of the program's own names) has a column spelled exactly `column`.
sqlite::Result<bool> column_exists(sqlite::Connection& conn, std::string_view table, std::string_view column);
sqlite::Result<bool> table_exists(sqlite::Connection& conn, std::string_view table);

// Moves a legacy `name` column of `samples` into `profiles` (one name per device, existing
// profiles kept) and rebuilds `samples` without it; ids are kept and `index_sql` runs again.
sqlite::Result<void> migrate_legacy_name_column(sqlite::Connection& conn, std::string_view samples,
                                                std::string_view profiles, std::string_view index_sql);
// Rebuilds `samples` without a legacy `rssi` column.
sqlite::Result<void> migrate_legacy_rssi_column(sqlite::Connection& conn, std::string_view samples,
                                                std::string_view index_sql);

}  // namespace tallymere::db
