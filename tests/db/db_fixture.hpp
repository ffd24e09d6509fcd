#pragma once
// What the store tests share: a temporary data directory, an application handle that resolves it,
// both databases opened there, the store's results as the page would get them, and raw SQL to
// look at the files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "db/db_state.hpp"
#include "db/samples.hpp"
#include "support/in_zone.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace tallymere {
using Json = nlohmann::json;           // as the page sends arguments
using OJson = nlohmann::ordered_json;  // as the page gets replies
}  // namespace tallymere

namespace tallymere::dbtest {

using testing::InZone;
using testing::TempDir;
using testing::TestApp;  // only its directories and its save dialog matter to the store

// Every value as text ("NULL" for null), row by row.
using Rows = std::vector<std::vector<std::string>>;
inline Rows query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  Rows out;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}
inline void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

// A second connection to a file, for building legacy files and looking at results.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  Rows query(const std::string& sql) { return dbtest::query(db_, sql); }
  void exec(const std::string& sql) { dbtest::exec(db_, sql); }
  std::string one(const std::string& sql) {
    auto r = query(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// The names of a database's tables and indexes, sorted, without SQLite's own.
inline Rows schema_objects(RawDb& db) {
  return db.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

// Both databases opened in a fresh directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.data_dir = tmp.path() / "data";
    states.db = db::open_live_db(app);
    states.demo_db = db::open_demo_db(app);
    ASSERT_FALSE(states.db->in_memory);
    ASSERT_FALSE(states.demo_db->in_memory);
  }
  std::filesystem::path live_file() const { return tmp.path() / "data" / "tallymere.db"; }
  std::filesystem::path demo_file() const { return tmp.path() / "data" / "demo-tallymere.db"; }
  // Raw SQL on a second connection to either file.
  void live_exec(const std::string& sql) { RawDb(live_file()).exec(sql); }
  void demo_exec(const std::string& sql) { RawDb(demo_file()).exec(sql); }
  Rows live_rows(const std::string& sql) { return RawDb(live_file()).query(sql); }
  Rows demo_rows(const std::string& sql) { return RawDb(demo_file()).query(sql); }

  // A successful result as the page gets it: the value as JSON, null for none or a cancelled save.
  template <class T>
  OJson ok(db::StoreResult<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return OJson();
    if constexpr (std::is_void_v<T>) return OJson(nullptr);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return *r ? OJson(**r) : OJson(nullptr);
    else return OJson(std::move(*r));
  }
  // The failure text of a result that must fail.
  template <class T>
  std::string err(const db::StoreResult<T>& r) {
    EXPECT_FALSE(r.has_value()) << "it succeeded";
    return r ? std::string() : r.error();
  }
  // Samples as the page sends them, read by the store's reader and stored; the reader's fault
  // as it is.
  db::StoreResult<void> append_samples(const Json& samples) {
    auto rows = db::read_device_sample_rows(samples);
    if (!rows) return std::unexpected(rows.error());
    return db::append_device_samples(*states.db, *rows);
  }
  void append(std::initializer_list<Json> rows) {
    Json a = Json::array();
    for (const Json& r : rows) a.push_back(r);
    ASSERT_EQ(ok(append_samples(a)), OJson(nullptr));
  }

  TempDir tmp;
  TestApp app;
  struct {
    std::shared_ptr<db::DbState> db;
    std::shared_ptr<db::DemoDbState> demo_db;
  } states;
};

// A sample row as the page sends it.
inline Json sample(const std::string& id, std::int64_t inc, const std::string& at, std::int64_t today = 0,
                   double speed = 0.0, bool synced = true) {
  return Json{{"deviceId", id},   {"incremental", inc}, {"todayCount", today},
              {"synced", synced}, {"speed", speed},     {"recordedAt", at}};
}

}  // namespace tallymere::dbtest
