#pragma once
// A small RAII layer over the SQLite C API: a connection, its prepared statements and a
// transaction that rolls back unless committed. Errors carry SQLite's own message, taken at the
// moment of the failure (a later call on the connection would overwrite it). Statements and
// transactions must not outlive their connection.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

// A text bound without a copy (see Statement::bind_text_ref).
struct TextRef {
  std::string_view text;
};

// Binds `values` to the parameters 1, 2, ... in order: texts (copied), TextRef, integers, bool
// (as 0 or 1) and doubles. The first refusal ends it.
template <class... V>
Result<void> bind_all(Statement& st, const V&... values) {
  Result<void> r;
  int index = 0;
  auto one = [&](const auto& v) -> bool {
    using T = std::decay_t<decltype(v)>;
    ++index;
    if constexpr (std::is_same_v<T, TextRef>) r = st.bind_text_ref(index, v.text);
    else if constexpr (std::is_same_v<T, bool>) r = st.bind_i64(index, v ? 1 : 0);
    else if constexpr (std::is_integral_v<T>) r = st.bind_i64(index, static_cast<std::int64_t>(v));
    else if constexpr (std::is_floating_point_v<T>) r = st.bind_f64(index, static_cast<double>(v));
    else r = st.bind_text(index, std::string_view(v));
    return r.has_value();
  };
  (void)(one(values) && ...);
  return r;
}

// Binds `texts`, without copies, to the parameters 1, 2, ... in order (a list of ids, say).
inline Result<void> bind_text_list(Statement& st, std::span<const std::string> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (auto r = st.bind_text_ref(static_cast<int>(i + 1), texts[i]); !r) return r;
  return {};
}

// The current row's columns 0, 1, ... read as T...: std::string and std::string_view (text, the
// view valid until the next step), std::int64_t, double (integers accepted) and bool (an integer,
// not 0 is true). The first value of another storage class is the error.
template <class... T>
Result<std::tuple<T...>> read_row(const Statement& st) {
  std::tuple<T...> row;
  std::optional<Error> fault;
  int column = 0;
  auto one = [&](auto& out) -> bool {
    using U = std::decay_t<decltype(out)>;
    auto take = [&](auto r) {
      if (!r) fault = std::move(r.error());
      else out = static_cast<U>(std::move(*r));
      return !fault;
    };
    const int c = column++;
    if constexpr (std::is_same_v<U, std::string>) return take(st.text(c));
    else if constexpr (std::is_same_v<U, std::string_view>) return take(st.text_view(c));
    else if constexpr (std::is_same_v<U, bool>) {
      auto v = st.i64(c);
      if (!v) fault = std::move(v.error());
      else out = *v != 0;
      return !fault;
    } else if constexpr (std::is_same_v<U, double>) return take(st.f64(c));
    else {
      static_assert(std::is_same_v<U, std::int64_t>, "read_row reads texts, std::int64_t, double and bool");
      return take(st.i64(c));
    }
  };
  std::apply([&](auto&... out) { (void)(one(out) && ...); }, row);
  if (fault) return std::unexpected(std::move(*fault));
  return row;
}

// Steps through every row of `st`, reading each with read_row<T...> and handing its values to
// `f`; the first fault ends it.
template <class... T, class F>
Result<void> for_each_row(Statement& st, F&& f) {
  for (;;) {
    auto has_row = st.step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return {};
    auto row = read_row<T...>(st);
    if (!row) return std::unexpected(std::move(row.error()));
    std::apply(f, std::move(*row));
  }
}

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
