// The RAII layer over SQLite: connection settings, errors, strict readers, transactions.
#include <sqlite3.h>

#include "db/sqlite.hpp"
#include "db_fixture.hpp"

namespace tallymere::sqlite {
namespace {

using dbtest::TempDir;

// Opens a private in-memory database, so each test that calls this starts with an empty `t` and
// leaves nothing to the next. As an INTEGER PRIMARY KEY, `id` gets a value from SQLite when an
// INSERT leaves it out.
Connection fresh() {
  auto c = Connection::open_in_memory();
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  return std::move(*c);
}

// Gives -1 when the column cannot be read: no row count has that value, so the caller's comparison
// fails.
std::int64_t count(Connection& c) {
  auto st = c.prepare("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->i64(0).value_or(-1);
}

TEST(Sqlite, ConnectionSettings) {
  TempDir tmp;
  auto c = Connection::open((tmp.path() / "x.db").string());
  ASSERT_TRUE(c);
  auto st = c->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(st && st->step().value_or(false));
  // Milliseconds: a statement that meets another connection's lock waits up to 5 s before it
  // reports busy.
  EXPECT_EQ(st->i64(0).value_or(0), 5000);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "x.db")) << "created when missing";
  // Extended codes: a NOT NULL violation is told apart from other constraint failures.
  ASSERT_TRUE(c->exec("CREATE TABLE t (v TEXT NOT NULL)"));
  auto e = c->exec("INSERT INTO t VALUES (NULL)");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(e.error().message, "NOT NULL constraint failed: t.v");
}

TEST(Sqlite, ErrorsKeepSqlitesOwnMessage) {
  auto c = fresh();
  auto bad = c.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: nowhere");

  auto st = c.prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_i64(1, 1) && st->bind_text(2, "a") && st->run());
  // Reset keeps the bindings, so the second run inserts id 1 again. Had they been cleared, the NOT
  // NULL rule on `v` would fail instead of the key.
  st->reset();
  auto dup = st->run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  // A bind index past the statement's parameters.
  auto range = st->bind_i64(3, 0);
  // SQLite counts parameters from 1 and the statement has two, so 3 is the first index out of
  // range.
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message, "column index out of range");
}

TEST(Sqlite, ReadersAreStrictAboutStorageClasses) {
  auto c = fresh();
  auto st = c.prepare("SELECT 'text', 7, 2.5, NULL");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->text(0).value_or("?"), "text");
  EXPECT_EQ(st->i64(1).value_or(0), 7);
  EXPECT_EQ(st->f64(1).value_or(0), 7.0) << "an integer reads as a real";
  EXPECT_EQ(st->f64(2).value_or(0), 2.5);
  EXPECT_FALSE(st->i64(0)) << "text is not an integer";
  EXPECT_FALSE(st->text(1)) << "an integer is not text";
  EXPECT_FALSE(st->i64(2)) << "a real is not an integer";
  EXPECT_FALSE(st->text(3));
  EXPECT_FALSE(st->f64(3));
  // A column without an alias is named by its SQL text, which is where the quotes in the message
  // come from.
  EXPECT_EQ(st->i64(0).error().message, "column 0 ('text') holds text, expected an integer");
  EXPECT_FALSE(st->text(9)) << "past the last column";
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto c = fresh();
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t (v) VALUES ('dropped')"));
    EXPECT_TRUE(c.in_transaction());
  }
  // The inner scope has to end first: the destructor of `tx` is what rolls back.
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c), 0);
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t (v) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(c), 1);
  // A transaction that SQLite already ended (the statement ran ROLLBACK itself) is left alone.
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("ROLLBACK"));
    ASSERT_TRUE(c.exec("INSERT INTO t (v) VALUES ('autocommitted')"));
  }
  // The ROLLBACK put the connection back into autocommit, so the later INSERT was stored at once:
  // 'kept' and 'autocommitted' make 2.
  EXPECT_EQ(count(c), 2);
}

TEST(Sqlite, FailedCommitRollsBack) {
  auto c = fresh();
  ASSERT_TRUE(
      c.exec("CREATE TABLE p (id INTEGER PRIMARY KEY);"
             "CREATE TABLE ch (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
             "PRAGMA foreign_keys = ON"));
  auto tx = c.begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(c.exec("INSERT INTO t (v) VALUES ('x'); INSERT INTO ch VALUES (42)"));
  auto r = tx->commit();
  ASSERT_FALSE(r) << "the deferred foreign key fails at COMMIT";
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");
  // SQLite keeps the transaction open when a deferred key fails at COMMIT. `tx` is still alive
  // here, so the rollback was done by `commit` and not by the destructor.
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c), 0);
}

}  // namespace
}  // namespace tallymere::sqlite
