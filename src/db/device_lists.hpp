#pragma once
// The stored view of the devices: the last sample of each device, the hidden list and the
// devices that have samples.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_state.hpp"

namespace tallymere::db {

struct DeviceTableRow {
  std::string id;
  std::string name;  // the stored display name, else the id
  std::int64_t incremental = 0;
  std::int64_t today_count = 0;
  std::string updated_at;  // the sample's recorded_at
  bool synced = false;
  double speed = 0.0;  // written as null when not finite
};

struct DemoDeviceTableRow {
  DeviceTableRow row;
  std::optional<std::int64_t> rssi;
};

struct SampleDevice {
  std::string device_id;
  std::string name;
};

void to_json(nlohmann::ordered_json& j, const DeviceTableRow& r);
void to_json(nlohmann::ordered_json& j, const DemoDeviceTableRow& r);
void to_json(nlohmann::ordered_json& j, const SampleDevice& d);

StoreResult<std::vector<DeviceTableRow>> get_device_table_rows(DbState& db);
StoreResult<std::vector<std::string>> list_hidden_device_ids(DbState& db);
// Both trim the id of Unicode white space and refuse an empty result with "device id is empty".
StoreResult<void> hide_device_from_list(DbState& db, std::string_view device_id);
StoreResult<void> unhide_device_from_list(DbState& db, std::string_view device_id);
StoreResult<std::vector<SampleDevice>> list_sample_devices(DbState& db);

// Shared with the demo twins: run one of the two queries on a connection whose lock is held.
StoreResult<std::vector<DeviceTableRow>> query_device_table_rows(sqlite::Connection& conn, std::string_view sql);
StoreResult<std::vector<SampleDevice>> query_sample_devices(sqlite::Connection& conn, std::string_view sql);

}  // namespace tallymere::db
