#pragma once
// A small RAII layer over the SQLite C API: a connection, its prepared statements and a
// transaction that rolls back unless committed. Errors carry SQLite's own message, taken at the
// moment of the failure (a later call on the connection would overwrite it). Statements and
// transactions must not outlive their connection.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tallymere::sqlite {

struct Error {
  int code = 0;         // SQLite's extended result code; kNotSqlite for faults found by this layer
  std::string message;  // SQLite's English message for it, unchanged
};
inline constexpr int kNotSqlite = -1;

template <class T>
using Result = std::expected<T, Error>;

class Statement;
class Transaction;

class Connection {
 public:
  // Read and write, create if missing, URI names allowed, no SQLite connection mutex (the
  // caller's lock serialises use); busy time-out 5000 ms; extended result codes on.
  static Result<Connection> open(const std::string& filename);
  static Result<Connection> open_in_memory() { return open(":memory:"); }

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  // Runs one or more statements separated by semicolons; the first error ends the batch.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // "BEGIN DEFERRED"; the transaction rolls back when dropped uncommitted.
  Result<Transaction> begin();
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement, finalised when dropped. Binding indexes start at 1, columns at 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Copies the text.
  Result<void> bind_text(int index, std::string_view value);
  // Does not copy: the text must stay alive until the statement is stepped to its end, reset or
  // bound again.
  Result<void> bind_text_ref(int index, std::string_view value);
  Result<void> bind_i64(int index, std::int64_t value);
  Result<void> bind_f64(int index, double value);

  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Steps a statement that returns no rows to its end.
  Result<void> run();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  // Strict readers: a value of another storage class (NULL included) is an error.
  Result<std::string> text(int column) const;
  Result<std::int64_t> i64(int column) const;
  // Accepts integers as well, converted.
  Result<double> f64(int column) const;
  // As text(), without a copy: valid until the next step, reset or column read of this statement.
  Result<std::string_view> text_view(int column) const;
  bool is_null(int column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Result<void> check_bind(int rc) const;
  Error wrong_type(int column, std::string_view expected) const;
  sqlite3_stmt* stmt_;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT; when the connection is still inside the transaction afterwards (the commit failed), it
  // is rolled back and the commit's error returned.
  Result<void> commit();
  // ROLLBACK when a transaction is still open; its own failure is ignored.
  void rollback();

 private:
  friend class Connection;
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace tallymere::sqlite
