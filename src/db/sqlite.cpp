/*
 * Wraps SQLite handles in move-only owners and turns its result codes into Error values. A
 * Connection prepares a Statement, which is bound, stepped and read column by column; begin()
 * hands out a Transaction that ends in commit or, failing that, in a rollback. Moving an owner
 * leaves null behind, so a handle is released once. An error's text is copied before any clean-up
 * call, since the next call on the handle may replace it.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

namespace tallymere::sqlite {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

// The message belongs to the most recent failing call on the handle.
Error error_of(sqlite3* db, int rc) {
  // Without a handle, as when opening ran out of memory, only the code itself can be described.
  if (!db) return Error{rc, sqlite3_errstr(rc)};
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

Result<void> exec_on(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is SQLite's own allocation: it is copied into the Error first, then freed. Freeing
  // null does nothing.
  Error e{sqlite3_extended_errcode(db), message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

// Autocommit is off exactly while a transaction is open. The null test lets a finished Transaction
// ask too.
bool in_transaction_on(sqlite3* db) { return db && sqlite3_get_autocommit(db) == 0; }

}  // namespace

Result<Connection> Connection::open(const std::string& filename) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, kOpenFlags, nullptr);
  Connection conn(db);  // closes a handle that failed to open, too
  // The error is built before `conn` is destroyed, so the handle is still open while its message
  // is read.
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  sqlite3_extended_result_codes(db, 1);
  if (int b = sqlite3_busy_timeout(db, kBusyTimeoutMs); b != SQLITE_OK) return std::unexpected(error_of(db, b));
  return conn;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // Unlike sqlite3_close, the v2 call does not refuse while statements are unfinalised; it puts
  // off the release until the last one is.
  if (db_) sqlite3_close_v2(db_);
}

// sqlite3_exec needs a terminating zero, which a view need not have, hence the copy.
Result<void> Connection::exec(std::string_view sql) { return exec_on(db_, std::string(sql).c_str()); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminator. Only the first statement is compiled;
  // batches go through exec.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db_, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(e));
  }
  // Text that is empty or only a comment compiles without an error but yields no statement.
  if (!stmt) return std::unexpected(Error{kNotSqlite, "the statement text holds no statement"});
  return Statement(stmt);
}

Result<Transaction> Connection::begin() {
  // DEFERRED takes no lock until the first read or write. SQLite refuses a BEGIN inside an open
  // transaction, so these do not nest.
  if (auto r = exec_on(db_, "BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(db_);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return in_transaction_on(db_); }

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_text_ref(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_i64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_f64(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);  // releases the statement's locks; the error above is kept
  return std::unexpected(std::move(e));
}

// Rows the statement does return are stepped over and dropped.
Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// The code sqlite3_reset returns only repeats the last step's failure, which step() has already
// reported.
void Statement::reset() { sqlite3_reset(stmt_); }

// Gives, for instance, "column 1 (name) holds null, expected text".
Error Statement::wrong_type(int column, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error{kNotSqlite, fmt::format("column {} ({}) holds {}, expected {}", column, name ? name : "?",
                                       storage_class(sqlite3_column_type(stmt_, column)), expected)};
}

Result<std::string> Statement::text(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_))
    return std::unexpected(Error{kNotSqlite, fmt::format("column index {} out of range", column)});
  // The type is tested before the value is fetched, because sqlite3_column_text would convert a
  // number to text instead of refusing it.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(wrong_type(column, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after the text, so the count is that of the UTF-8 form; using it keeps any zero
  // bytes inside the text.
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return std::unexpected(error_of(sqlite3_db_handle(stmt_), SQLITE_NOMEM));
  return std::string(p, static_cast<std::size_t>(n));
}

Result<std::string_view> Statement::text_view(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_))
    return std::unexpected(Error{kNotSqlite, fmt::format("column index {} out of range", column)});
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(wrong_type(column, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return std::unexpected(error_of(sqlite3_db_handle(stmt_), SQLITE_NOMEM));
  return std::string_view(p, static_cast<std::size_t>(n));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::int64_t> Statement::i64(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_))
    return std::unexpected(Error{kNotSqlite, fmt::format("column index {} out of range", column)});
  // A stored real such as 3.0 is refused, not truncated.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(wrong_type(column, "an integer"));
  return sqlite3_column_int64(stmt_, column);
}

Result<double> Statement::f64(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_))
    return std::unexpected(Error{kNotSqlite, fmt::format("column index {} out of range", column)});
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  // Integers beyond 2^53 in size may be rounded here.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  return std::unexpected(wrong_type(column, "a real"));
}

// Holds the raw handle, not the Connection object, so that object may be moved while the
// transaction is open.
Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  // Clearing `db_` first makes the destructor's rollback do nothing, and a second commit() returns
  // success without touching the database.
  sqlite3* db = std::exchange(db_, nullptr);
  if (!db) return {};
  auto r = exec_on(db, "COMMIT");
  // A commit refused because the database is busy leaves the transaction open, which would make
  // the next BEGIN fail. `r` already holds its own copy of the commit's message.
  if (in_transaction_on(db)) (void)exec_on(db, "ROLLBACK");
  return r;
}

void Transaction::rollback() {
  sqlite3* db = std::exchange(db_, nullptr);
  // SQLite ends the transaction by itself on some errors, such as a full disk; a ROLLBACK then
  // would only fail, hence the test.
  if (in_transaction_on(db)) (void)exec_on(db, "ROLLBACK");
}

}  // namespace tallymere::sqlite
