/*
 * Builds the repeatable demo data and stores it in the two demo tables. demo_ensure_dataset takes
 * the connection lock and calls generate_demo_dataset, which stops at a count when samples exist
 * and otherwise refills both tables in one transaction. The samples come from gen::demo_samples,
 * where hash chains seeded by device and day numbers give offsets, laps and a running total; the
 * clock and time zone affect only the stored times. Draws feed later draws, so adding, dropping or
 * reordering one changes the values that follow.
 */
#include "demo_db/demo_dataset.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "db/wall_clock.hpp"

namespace tallymere::demo_db {
namespace gen {
namespace {

// The generator's numbers are part of its output: every step below is exactly as designed, with
// unsigned wrap-around, one rounding per double operation and explicit fused multiply-adds.
using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr u64 kM1 = 0xFF51AFD7ED558CCDULL;
constexpr u64 kM2 = 0xC4CEB9FE1A85EC53ULL;
constexpr double kTwoPi = 6.283185307179586;

u64 rotl(u64 x, u64 k) { return std::rotl(x, static_cast<int>(k % 64)); }
i64 clamp_i(i64 x, i64 lo, i64 hi) { return std::min(std::max(x, lo), hi); }
double clamp_d(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

struct Draws {
  u64 h1, h2, h3, h4;
  double u1, u2, u3, u4;
};
// Chains four hashes, each fed with the one before. mix(0) is 0, so the added 1 keeps a zero seed
// from yielding only zeros.
Draws draws_from(u64 r) {
  Draws d;
  d.h1 = mix(r + 1);
  d.h2 = mix(d.h1 + 1);
  d.h3 = mix(d.h2 + 1);
  d.h4 = mix(d.h3 + 1);
  d.u1 = unit(d.h1);
  d.u2 = unit(d.h2);
  d.u3 = unit(d.h3);
  d.u4 = unit(d.h4);
  return d;
}

struct Device {
  u64 v;
  u64 total;  // T, the running today count
  u64 p;
  i64 shift;
  double base;
  double a42, a65;
  u64 k;
};

Device device_values(u64 v) {
  Device dv{};
  dv.v = v;
  const u64 w = mix(v + 11);
  dv.total = 120 + (w % 90) + ((w >> 17) % 640);
  dv.p = mix((v * 0x1BD5B7DDE02020ULL) ^ 0x881);
  const u64 k = mix(dv.p ^ (913 * v)) % 7901;
  u64 s = 420 * k;
  // k goes up to 7900, so 420 * k can reach 3,318,000; the two limits hold shift within
  // ±1,658,000. For example, k = 2 gives 840, which is raised to 1000, and shift becomes
  // -1,658,000.
  if (s < 1001) s = 1000;
  if (s >= 3'317'000) s = 3'317'000;
  dv.shift = static_cast<i64>(s) - 1'659'000;
  const u64 q = mix(dv.p ^ v);
  const u64 b = ((q % 251) + 31 * v - (v >= 7 ? 199 : 0)) % 127 + 22;
  const double b38 = static_cast<double>(b) * 0.38;
  const double p42 = static_cast<double>(dv.p % 241 + 115) * 0.42;
  dv.base = b38 + p42;
  const u64 g = mix(dv.p ^ (997 * v)) % 79;
  // g is 0 to 78 and a is 18 to 88: g = 43 gives 18, g = 42 gives 88.
  const u64 a = g >= 43 ? g - 25 : g + 46;
  dv.a42 = static_cast<double>(a) * 0.42;
  dv.a65 = static_cast<double>(a) * 0.65;
  dv.k = (511 * v) ^ 0xAA993344BBECDEEFULL ^ dv.p;
  return dv;
}

// u1 picks one of four distributions, for 56%, 30%, 10.8% and 3.2% of draws. In each branch the
// uniform and the normal term use different hashes, so they don't move together. The offset is
// part of the seed: a sample that moves in time also gets other laps.
i64 early_laps(const Device& dv, u64 d, u64 i, i64 offset) {
  const u64 r = mix(((d << 7) ^ (dv.v << 20)) ^ (55016 * i) ^ mix(static_cast<u64>(offset)));
  const Draws x = draws_from(r);
  double value;
  if (x.u1 < 0.56) {
    value = std::fma(normal(x.h2, x.h3), 14.2, 52 * x.u4) + dv.base;
  } else if (x.u1 < 0.86) {
    const double n = normal(x.h3, x.h4);
    value = std::fma(dv.base, 1.22, 94 * x.u2) + n * 20.5;
  } else if (x.u1 < 0.968) {
    const double n = normal(x.h3, x.h4);
    value = n * 34 + (x.u2 * 205 + 58);
  } else {
    const double n = clamp_d(normal(x.h3, x.h4), -3.8, 3.8);
    value = n * 6.8 + (x.u2 * 28.5 + 8.5);
  }
  return clamp_i(static_cast<i64>(std::floor(value)), 6, 380);
}

// Here the branch only chooses mean and spread, and one normal draw is applied afterwards. The
// last 7% of draws ignore the device's own values.
i64 late_laps(const Device& dv, u64 d, u64 i, i64 offset) {
  const u64 r = mix(((d << 9) ^ (dv.v << 18)) ^ (61203 * i) ^ mix(static_cast<u64>(offset)));
  const Draws x = draws_from(r);
  double mean, spread;
  if (x.u1 < 0.7) {
    mean = x.u2 * 58 + dv.a42;
    spread = 11;
  } else if (x.u1 < 0.93) {
    mean = x.u2 * 82 + dv.a65;
    spread = 17.5;
  } else {
    mean = x.u2 * 102 + 32;
    spread = 21;
  }
  const double n = normal(x.h3, x.h4);
  return clamp_i(static_cast<i64>(std::floor(mean + spread * n)), 4, 168);
}

}  // namespace

// Wrap-around in both products is part of the result. Zero maps to zero, which is why the chains
// add 1 before each call.
u64 mix(u64 x) {
  u64 z = kM1 * (x ^ (x >> 33));
  z = z ^ (z >> 31) ^ (z >> 33);
  return kM2 * z;
}

// Scales a hash to a fraction strictly between 0 and 1. The largest hashes round up to 2^64 as
// doubles and would give exactly 1; the lower limit keeps normal from taking the logarithm of 0.
double unit(u64 h) {
  double u = static_cast<double>(h) * 0x1p-64;
  u = std::max(u, 1e-12);
  return std::min(u, 0.999999999999);
}

// Box-Muller transform, cosine half only. With unit at 1e-12 or more, the result stays within
// about ±7.43.
double normal(u64 x, u64 y) {
  const double radius = std::sqrt(-2 * std::log(unit(x)));
  const double angle = std::cos(unit(y) * kTwoPi);
  return radius * angle;
}

// Draws until the set holds count different offsets. Clamping can pile draws up on the end values,
// which the set drops as duplicates, so tries stop at 400 per wanted offset and a plain loop fills
// the rest. The set also gives the ascending order in which demo_samples adds up laps.
std::vector<i64> demo_early_offsets(u64& s, std::size_t count, i64 shift) {
  const i64 shifted = clamp_i(shift, -1'650'000, 1'650'000);
  std::set<i64> set;
  for (std::size_t attempts = 0; set.size() < count && attempts < 400 * count; ++attempts) {
    const u64 a = mix(s + 1);
    const u64 b = mix(a + 1);
    s = b;
    const double ua = unit(a), ub = unit(b);
    double x;
    if (ua < 0.28) {
      x = std::fma(std::pow(ub, 1.38), 2.25, 0) + 0.02;
    } else if (ua < 0.88) {
      const u64 y1 = mix(s + 1);
      const u64 y2 = mix(y1 + 1);
      s = y2;
      x = ua < 0.62 ? std::fma(normal(y1, y2), 1.05, -0.12) + 0.72 : std::fma(normal(y1, y2), 0.52, -0.04) + 2.45;
    } else {
      x = std::fma(ub, 3.92, 0.05);
    }
    const u64 e = mix(s + 1);
    s = e;
    const double hours = std::max(x, 0.01);
    // For example, 1.5 hours is 5,400,000 ms; a shift of -1,650,000 makes it 3,750,000, and
    // unit(e) = 0.75 adds 95,000, giving 3,845,000.
    const i64 m = hours > 3.985 ? 14'346'000 : static_cast<i64>(std::round(hours * 3'600'000));
    const i64 t = clamp_i(m + shifted, 520, 14'391'200);
    const i64 jitter = static_cast<i64>(std::trunc((unit(e) - 0.5) * 380'000));
    set.insert(clamp_i(t + jitter, 520, 14'391'200));
  }
  // Even draws from 760 to 14,391,399, still below the 14,401,600 where late offsets begin, so the
  // two lists can't share an offset.
  while (set.size() < count) {
    const u64 e = mix(s + 1);
    s = e;
    set.insert(static_cast<i64>(std::trunc(unit(e) * 14'390'640)) + 760);
  }
  return {set.begin(), set.end()};
}

// Has no limit on tries: demo_samples asks for at most 13 values from a range of about 72 million.
// The upper clamp ends 11.5 seconds short of 24 hours.
std::vector<i64> demo_late_offsets(u64& s, std::size_t count) {
  std::set<i64> set;
  while (set.size() < count) {
    const u64 a = mix(s + 1);
    const u64 b = mix(a + 1);
    s = b;
    const i64 spread = static_cast<i64>(std::floor(unit(a) * 71'986'900));
    const i64 jitter = static_cast<i64>(std::trunc((unit(b) - 0.5) * 145'000));
    set.insert(clamp_i(spread + 14'401'600 + jitter, 14'401'600, 86'388'500));
  }
  return {set.begin(), set.end()};
}

std::vector<DemoSample> demo_samples() {
  std::vector<DemoSample> out;
  for (u64 v = 0; v < kDemoDevices; ++v) {
    Device dv = device_values(v);
    const int n = static_cast<int>(v) + 1;
    for (u64 d = 0; d < 3; ++d) {
      const u64 hd = mix((997 * d + (v << 41)) ^ rotl(dv.p, 3));

      // demo_early_offsets advances seed, and its end state goes into late_seed below, so the
      // early list must be drawn first.
      u64 seed = mix(rotl(dv.p, d) ^ 0x9E3779B97F4A7C15ULL ^ hd);
      // The sum runs from 48 to 132 and is cut to 96. With 4 to 13 late samples a day, the whole
      // set has 1,560 to 3,270 rows.
      const u64 ne = std::min<u64>(96, ((((dv.p + 913 * d) >> 9) & 0xFFF) % 39) + (hd % 47) + 48);
      const auto early = demo_early_offsets(seed, ne, dv.shift);
      for (std::size_t i = 0; i < early.size(); ++i) {
        const i64 laps = early_laps(dv, d, i, early[i]);
        dv.total += static_cast<u64>(laps);
        out.push_back({n, static_cast<int>(d), true, early[i], laps, static_cast<i64>(dv.total)});
      }

      const u64 hl = mix(rotl(hd, 9) ^ (733 * v)) ^ (v << 5);
      const u64 nl = (hl % 10) + 4;
      u64 late_seed = mix(rotl(seed, 3) ^ dv.k);
      const auto late = demo_late_offsets(late_seed, nl);
      for (std::size_t i = 0; i < late.size(); ++i) {
        const i64 laps = late_laps(dv, d, i, late[i]);
        dv.total += static_cast<u64>(laps);
        out.push_back({n, static_cast<int>(d), false, late[i], laps, static_cast<i64>(dv.total)});
      }

      // Adds 41 to 350 between days with no sample to show for it; total is not reset within a
      // device.
      dv.total += (rotl(mix((d << 20) + v), 47) % 310) + 41;
    }
  }
  return out;
}

std::string demo_device_id(int n) { return fmt::format("demo-device-{:02d}", n); }
std::string demo_device_name(int n) { return fmt::format("演示设备 #{:02d}", n); }

}  // namespace gen

namespace {

constexpr const char* kNoMidnightText = "无法解析本地子时（夏令时/边界）；请稍后重试。";

// Local midnight two calendar days before the local date of `now`, if it has exactly one instant.
std::optional<std::int64_t> start_instant(platform::SystemTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  // Going back two days makes day 2 of the samples today. On 1 March of a leap year this gives 28
  // February.
  std::int64_t day = db::days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) - 2;
  // civil_from_days, Howard Hinnant's.
  std::int64_t z = day + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // The shifted year starts in March, so mp 10 and 11 are January and February of the next
  // calendar year.
  int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  auto all = platform::local_instants({y, m, d, 0, 0, 0});
  // A clock change can skip midnight or repeat it; the caller then reports kNoMidnightText.
  if (all.size() != 1) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(all.front().time_since_epoch()).count();
}

// Milliseconds are dropped, not rounded.
std::string local_text(std::int64_t epoch_ms) {
  return platform::local_time_string(platform::SystemTime(std::chrono::milliseconds(epoch_ms)));
}

db::StoreResult<DemoDatasetResult> fail(const sqlite::Error& e) { return std::unexpected(db::sql_error_text(e)); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const DemoDatasetResult& r) {
  j = nlohmann::ordered_json::object();
  j["created"] = r.created;
  j["rows"] = r.rows;
  j["devices"] = r.devices;
}

db::StoreResult<DemoDatasetResult> generate_demo_dataset(sqlite::Connection& conn, platform::SystemTime now) {
  {
    auto st = conn.prepare("SELECT COUNT(*) FROM demo_device_samples");
    if (!st) return fail(st.error());
    std::int64_t n = 0;
    auto r = sqlite::for_each_row<std::int64_t>(*st, [&](std::int64_t count) { n = count; });
    if (!r) return fail(r.error());
    if (n > 0) return DemoDatasetResult{false, static_cast<std::uint64_t>(n), kDemoDevices};
  }

  auto tx = conn.begin();  // rolls back unless committed
  if (!tx) return fail(tx.error());
  // Profiles may be left over, since demo_clear_all_devices removes only samples. A return before
  // the commit undoes both deletes.
  if (auto r = conn.exec("DELETE FROM demo_device_samples"); !r) return fail(r.error());
  if (auto r = conn.exec("DELETE FROM demo_device_profiles"); !r) return fail(r.error());

  auto start = start_instant(now);
  if (!start) return std::unexpected(std::string(kNoMidnightText));

  std::uint64_t rows = 0;
  {
    auto insert = conn.prepare(
        "INSERT INTO demo_device_samples (device_id, incremental, today_count, synced, speed, recorded_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return fail(insert.error());
    auto upsert = conn.prepare(
        "INSERT INTO demo_device_profiles (device_id, name, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at");
    if (!upsert) return fail(upsert.error());
    const std::string updated_at = platform::local_time_string(now);

    int profile_written = 0;
    std::string id;
    for (const gen::DemoSample& s : gen::demo_samples()) {
      // Samples arrive grouped by device, numbered from 1, so this writes each profile once, just
      // before the device's first sample.
      if (s.device != profile_written) {
        id = gen::demo_device_id(s.device);
        auto r = sqlite::bind_all(*upsert, id, gen::demo_device_name(s.device), updated_at);
        if (r) r = upsert->run();
        if (!r) return fail(r.error());
        upsert->reset();
        profile_written = s.device;
      }
      // Days are fixed 24-hour steps from the start instant. Day 1 with offset 3,845,000 is
      // 90,245,000 ms after it: 01:04:05 on the second day if the clocks don't change.
      const std::int64_t at_ms = *start + std::int64_t{s.day} * 86'400'000 + s.offset_ms;
      auto r = sqlite::bind_all(*insert, id, s.laps, s.today_count, true, static_cast<double>(s.laps),
                                local_text(at_ms));
      if (r) r = insert->run();
      if (!r) return fail(r.error());
      insert->reset();
      ++rows;
    }
  }  // both statements are finalised before the commit
  if (auto r = tx->commit(); !r) return fail(r.error());
  return DemoDatasetResult{true, rows, kDemoDevices};
}

db::StoreResult<DemoDatasetResult> demo_ensure_dataset(db::DemoDbState& db) {
  // The guard lives until the return, so the count and the writes run under one lock.
  auto guard = db.conn.lock();
  if (!guard) return std::unexpected(guard.error());
  return generate_demo_dataset(**guard, std::chrono::system_clock::now());
}

}  // namespace tallymere::demo_db
