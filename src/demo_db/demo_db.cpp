/*
 * Clears the demo samples and answers the two device listings from the demo tables. Each database
 * function takes the connection lock first and holds it until it returns; the listings pass their
 * own SQL to the shared query helpers, and the table rows then get a signal strength computed from
 * the device id.
 */
#include "demo_db/demo_db.hpp"

namespace tallymere::demo_db {
namespace {

// The latest sample is the one with the highest sample_id, not the latest recorded_at. A device
// without a profile shows its id as its name.
constexpr std::string_view kTableRowsSql =
    "SELECT s.device_id, COALESCE(p.name, s.device_id), s.incremental, s.today_count, s.recorded_at, s.synced, "
    "s.speed FROM demo_device_samples s LEFT JOIN demo_device_profiles p ON p.device_id = s.device_id "
    "WHERE s.sample_id IN (SELECT MAX(sample_id) FROM demo_device_samples GROUP BY device_id) "
    "ORDER BY s.device_id ASC";

constexpr std::string_view kSampleDevicesSql =
    "SELECT DISTINCT s.device_id, COALESCE(p.name, s.device_id) FROM demo_device_samples s "
    "LEFT JOIN demo_device_profiles p ON p.device_id = s.device_id ORDER BY 2 ASC, s.device_id ASC";

}  // namespace

db::StoreResult<std::uint32_t> demo_clear_all_devices(db::DemoDbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  if (auto r = (*guard)->exec("DELETE FROM demo_device_samples"); !r)
    return std::unexpected(db::sql_error_text(r.error()));
  // Read under the same lock as the delete, before another statement on this connection can
  // replace the count.
  return static_cast<std::uint32_t>((*guard)->changes());
}

db::StoreResult<std::vector<db::DemoDeviceTableRow>> demo_get_device_table_rows(db::DemoDbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  auto rows = db::query_device_table_rows(**guard, kTableRowsSql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<db::DemoDeviceTableRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // Computed before the row is moved from, as the move may empty r.id.
    std::int64_t rssi = demo_rssi(r.id);
    out.push_back({std::move(r), rssi});
  }
  return out;
}

db::StoreResult<std::vector<db::SampleDevice>> demo_list_sample_devices(db::DemoDbState& db) {
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return db::query_sample_devices(**guard, kSampleDevicesSql);
}

std::int64_t demo_rssi(std::string_view device_id) {
  std::uint64_t h = 0;
  for (unsigned char c : device_id) h = h * 31 + c;
  std::uint64_t a = h ^ (h >> 33);
  std::uint64_t b = a * 0xff51afd7ed558ccdULL;
  std::uint64_t d = b ^ (b >> 31) ^ (b >> 33);
  std::uint64_t e = d * 0xc4ceb9fe1a85ec53ULL;
  // The remainder is taken unsigned, so it is 0 to 40: 12 gives -57. An empty id hashes to 0 and
  // gives -45.
  return -45 - static_cast<std::int64_t>(e % 41);
}

}  // namespace tallymere::demo_db
