// The display names that the device link saves, looks up and preloads.
#include <gmock/gmock.h>

#include <map>
#include <thread>

#include "db/device_lists.hpp"
#include "db/profiles.hpp"
#include "db_fixture.hpp"

namespace tallymere::db {
namespace {

using dbtest::RawDb;
using dbtest::Rows;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Stands in for the device registry: an entry's profile name is set only while absent.
struct FakeRegistry {
  std::map<std::string, std::optional<std::string>> entries;
  // The returned function keeps a pointer to this object, so the registry has to outlive it.
  ProfileNameSink sink() {
    return [this](const std::string& id, const std::string& name) {
      // Indexing creates an empty entry for an unknown id, so unknown devices and known ones
      // without a name are both filled.
      auto& slot = entries[id];
      if (!slot) slot = name;
    };
  }
};

class Profiles : public dbtest::StoreTest {
 protected:
  Rows profiles() {
    RawDb raw(live_file());
    return raw.query("SELECT device_id, name, updated_at FROM velmori_device_profiles ORDER BY device_id");
  }
};

TEST_F(Profiles, SaveInsertsThenReplaces) {
  ASSERT_TRUE(persist_device_display_name(*states.db, "dev-1", "Wheel"));
  Rows first = profiles();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][1], "Wheel");
  EXPECT_THAT(first[0][2], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  {
    RawDb raw(live_file());
    // Two saves can fall in the same second, so the old time is replaced by a marker to make the
    // update visible.
    raw.exec("UPDATE velmori_device_profiles SET updated_at = 'old'");
  }
  ASSERT_TRUE(persist_device_display_name(*states.db, "dev-1", "Wheel 2"));
  Rows second = profiles();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0][1], "Wheel 2");
  EXPECT_NE(second[0][2], "old");
  // Id and name are stored as given; checking them is the caller's business.
  ASSERT_TRUE(persist_device_display_name(*states.db, " dev-2 ", "it's \"quoted\"; DROP TABLE x"));
  EXPECT_EQ(load_device_profile_name(states.db.get(), " dev-2 "), "it's \"quoted\"; DROP TABLE x");
}

TEST_F(Profiles, LookupAnswersNoneRatherThanFail) {
  ASSERT_TRUE(persist_device_display_name(*states.db, "a", "Alpha"));
  ASSERT_TRUE(persist_device_display_name(*states.db, "empty", ""));
  EXPECT_EQ(load_device_profile_name(states.db.get(), "a"), "Alpha");
  EXPECT_EQ(load_device_profile_name(states.db.get(), "empty"), "") << "an empty name is a name";
  EXPECT_EQ(load_device_profile_name(states.db.get(), "unknown"), std::nullopt);
  EXPECT_EQ(load_device_profile_name(nullptr, "a"), std::nullopt) << "no database registered";
  {
    // The guard lives in its own block, so the lock is free again before the lookup below needs
    // it.
    auto g = states.db->conn.lock();
    ASSERT_TRUE(g && (*g)->exec("ALTER TABLE velmori_device_profiles RENAME TO gone"));
  }
  EXPECT_EQ(load_device_profile_name(states.db.get(), "a"), std::nullopt) << "a database error";
  auto g = states.db->conn.lock();
  // This function works on a connection that the caller has already locked, and it reports the
  // error that the lookup hides.
  auto all = load_profile_names(**g, kLiveProfilesTable);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "no such table: velmori_device_profiles");
}

TEST_F(Profiles, PoisonedLock) {
  ASSERT_TRUE(persist_device_display_name(*states.db, "a", "Alpha"));
  states.db->conn.mark_poisoned();
  EXPECT_EQ(load_device_profile_name(states.db.get(), "a"), std::nullopt);
  auto saved = persist_device_display_name(*states.db, "a", "Beta");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kPoisoned);
  FakeRegistry reg;
  auto pre = preload_profile_names(*states.db, reg.sink());
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error(), kPoisoned);
  // The lock fails before any name is read, so the sink is not called.
  EXPECT_TRUE(reg.entries.empty());
}

TEST_F(Profiles, PreloadFillsOnlyMissingNames) {
  FakeRegistry reg;
  ASSERT_TRUE(preload_profile_names(*states.db, reg.sink())) << "an empty table";
  EXPECT_TRUE(reg.entries.empty());

  ASSERT_TRUE(persist_device_display_name(*states.db, "A", "Alpha"));
  ASSERT_TRUE(persist_device_display_name(*states.db, "B", "Bravo"));
  ASSERT_TRUE(persist_device_display_name(*states.db, "C", "Charlie"));
  reg.entries["C"] = "";  // an entry that holds a name, even an empty one, keeps it
  reg.entries["D"] = std::nullopt;
  ASSERT_TRUE(preload_profile_names(*states.db, reg.sink()));
  // D keeps its empty slot because the table has no name for it, and the exact comparison also
  // shows that no other entry was added.
  EXPECT_EQ(reg.entries, (std::map<std::string, std::optional<std::string>>{
                             {"A", "Alpha"}, {"B", "Bravo"}, {"C", ""}, {"D", std::nullopt}}));
}

TEST_F(Profiles, WorkerThreadsWaitForTheLock) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // i % 5 gives five ids shared by all threads, so the saves collide on the same rows.
        // Nothing deletes profiles, so the lookup after a save must find a name, though it may be
        // another thread's.
        std::string id = "dev-" + std::to_string(i % 5);
        EXPECT_TRUE(persist_device_display_name(*states.db, id, "n" + std::to_string(t)));
        EXPECT_TRUE(load_device_profile_name(states.db.get(), id).has_value());
      }
    });
  for (int i = 0; i < 50; ++i) append({dbtest::sample("x", 1, "2024-05-01 10:00:00")});
  // The workers must finish before the final counts are taken.
  for (auto& w : workers) w.join();
  EXPECT_EQ(profiles().size(), 5u);
  // The 50 samples all belong to device x, which makes one row; the five profiles have no samples
  // and add none.
  EXPECT_EQ(ok(get_device_table_rows(*states.db)).size(), 1u);
}

}  // namespace
}  // namespace tallymere::db
