#pragma once
// The generated demo data set: ten devices over the three local days ending today. Apart from the
// dates and local times, every device, count and value is the same on every run.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_state.hpp"
#include "platform/local_time.hpp"

namespace tallymere::demo_db {

inline constexpr std::uint32_t kDemoDevices = 10;

struct DemoDatasetResult {
  bool created = false;
  std::uint64_t rows = 0;  // written, or already present
  std::uint32_t devices = kDemoDevices;
};
void to_json(nlohmann::ordered_json& j, const DemoDatasetResult& r);

// Fills both demo tables when the demo samples table is empty; otherwise only counts.
db::StoreResult<DemoDatasetResult> demo_ensure_dataset(db::DemoDbState& db);
// The same on a connection whose lock the caller holds, with the clock reading given.
db::StoreResult<DemoDatasetResult> generate_demo_dataset(sqlite::Connection& conn, platform::SystemTime now);

// The generator's arithmetic, exposed for its tests.
namespace gen {
std::uint64_t mix(std::uint64_t x);               // H
double unit(std::uint64_t h);                     // U
double normal(std::uint64_t x, std::uint64_t y);  // N
// Distinct offsets in milliseconds from the day start, ascending; `state` ends at the last draw.
std::vector<std::int64_t> demo_early_offsets(std::uint64_t& state, std::size_t count, std::int64_t shift);
std::vector<std::int64_t> demo_late_offsets(std::uint64_t& state, std::size_t count);

// One generated sample, before it is placed in local time.
struct DemoSample {
  int device;  // 1 to 10
  int day;     // 0 to 2, counted from the start day
  bool early;
  std::int64_t offset_ms;  // from the day's start instant
  std::int64_t laps;
  std::int64_t today_count;
};
// Every sample in write order: device 1 day 0 early, day 0 late, day 1 ..., then device 2 ...
std::vector<DemoSample> demo_samples();

std::string demo_device_id(int n);    // "demo-device-01"
std::string demo_device_name(int n);  // "演示设备 #01"
}  // namespace gen

}  // namespace tallymere::demo_db
