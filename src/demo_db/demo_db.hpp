#pragma once
// The demo twins of the store's clear, devices table and device list. The demo database has no
// hidden list; its schema and reset sit beside the live ones (db/schema.hpp).
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/db_state.hpp"
#include "db/device_lists.hpp"

namespace tallymere::demo_db {

// Deletes the demo samples (profiles stay); replies their number, truncated to 32 bits.
db::StoreResult<std::uint32_t> demo_clear_all_devices(db::DemoDbState& db);
// The last sample of every demo device (no hidden list), each with its invented signal strength.
db::StoreResult<std::vector<db::DemoDeviceTableRow>> demo_get_device_table_rows(db::DemoDbState& db);
db::StoreResult<std::vector<db::SampleDevice>> demo_list_sample_devices(db::DemoDbState& db);

// A signal strength from −85 to −45 that depends only on the id.
std::int64_t demo_rssi(std::string_view device_id);

}  // namespace tallymere::demo_db
