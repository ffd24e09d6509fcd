#pragma once
// Sample ingestion from the page, clearing and the factory reset.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/db_state.hpp"
#include "util/json_read.hpp"

namespace tallymere::db {

// One sample as the page sends it (an object with all six keys, or an array in this order).
struct DeviceSampleRow {
  std::string device_id;
  std::int64_t incremental = 0;
  std::int64_t today_count = 0;
  bool synced = false;
  double speed = 0.0;
  std::string recorded_at;
};

// The array under `samples`, strictly typed; the first fault is the reader's text.
json_read::Result<std::vector<DeviceSampleRow>> read_device_sample_rows(const json_read::json& samples);

// Stored values: counts below 0 become 0; a speed that is not finite and above 0 becomes 0.0.
std::int64_t stored_count(std::int64_t v);
double stored_speed(double v);

// All rows in one transaction, in list order; on any error nothing of the batch stays. A row whose
// `recorded_at` is not "yyyy-MM-dd HH:mm:ss" naming a real date and time refuses the batch.
StoreResult<void> append_device_samples(DbState& db, std::span<const DeviceSampleRow> rows);
// Deletes every sample and the hidden list; replies the deleted samples, truncated to 32 bits.
StoreResult<std::uint32_t> clear_all_devices(DbState& db);
// Drops and recreates every table of both databases; never holds both locks.
StoreResult<void> factory_reset_application(DbState& db, DemoDbState& demo);

}  // namespace tallymere::db
