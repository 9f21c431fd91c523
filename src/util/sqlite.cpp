/*
 * Runs SQL through SQLite and turns its return codes into results that carry a message text.
 * Connection::open yields the handle, prepare compiles a text or borrows an idle statement from
 * the connection's cache, and the caller then binds, steps and reads columns. A Statement that
 * goes away passes through release, which returns it to the cache or finalizes it. Connection and
 * its lent statements share the cache, so either side may go first. Transaction sends its BEGIN,
 * COMMIT and ROLLBACK through the connection's exec.
 */
#include "util/sqlite.h"

#include "util/sqlite_memory.h"
#include "util/sqlite_statement_cache.h"

namespace kvr::util::sqlite {

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
    epoch_ = o.epoch_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cache_)
    cache_->release(stmt_, epoch_);
  else
    sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_.reset();
}

Error Statement::last_error() const { return db_ ? sqlite3_errmsg(db_) : "statement is not prepared"; }

static Result<void> check(int rc, const Statement& st, sqlite3* db) {
  if (rc == SQLITE_OK) return {};
  (void)st;
  // The connection's message describes its latest call, so it is copied here before another call
  // can replace it.
  return std::unexpected(Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index), *this, db_); }
Result<void> Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value), *this, db_);
}
Result<void> Statement::bind(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value), *this, db_);
}
Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
               *this, db_);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// sqlite3_reset repeats the error of a failed step, which step has already reported, so its code
// is dropped. Reset alone would keep the bound values.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
// Scans from the left on every call: the first of two equal names wins, and case matters.
Result<int> Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return std::unexpected("Invalid column name: " + std::string(name));
}
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::optional<std::string> Statement::column_text(int col) const {
  // The type is asked before the read, because sqlite3_column_text may convert the value and the
  // type is undefined after that.
  if (column_type(col) == SQLITE_NULL) return std::nullopt;
  const unsigned char* t = sqlite3_column_text(stmt_, col);
  // Asked after the text call, since the conversion sets the length: the integer 20240305 gives 8
  // bytes. Using it keeps zero bytes inside the text.
  int len = sqlite3_column_bytes(stmt_, col);
  if (!t) return std::string();
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(len));
}
std::optional<std::int64_t> Statement::column_int64(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}
std::optional<double> Statement::column_double(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(stmt_, col);
}

Result<std::optional<std::string>> Statement::text(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  return column_text(*i);
}
Result<std::optional<std::int64_t>> Statement::int64(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  return column_int64(*i);
}
Result<std::optional<double>> Statement::real(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  return column_double(*i);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) {
    // Lent statements keep the cache object alive, so it is told to finalize them on return
    // instead of keeping them.
    cache_->close();
    cache_.reset();
  }
  // Statements still held keep the handle open until they are released.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags, const char* vfs) {
  // Links SQLite's allocator (util/sqlite_memory.h) into every program that
  // opens a database; it installs itself before main, before SQLite can start.
  (void)allocation_budgets_work();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.string().c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails. Its message lives in that handle, so
    // it is copied before the close.
    Error e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Result<Connection> Connection::open_memory() { return open(":memory:"); }

Result<void> Connection::exec(std::string_view sql) {
  if (cache_) {
    // The frames' BEGIN and COMMIT are kept prepared like data statements;
    // a single data statement cannot change the schema; any other text is
    // taken as one that may.
    const detail::StatementKind kind = detail::classify_statement(sql);
    // Any semicolon counts, even a trailing one: "COMMIT" is prepared and kept, while "COMMIT;"
    // goes to sqlite3_exec and drops the idle statements first.
    const bool single = sql.find(';') == std::string_view::npos;
    if (kind == detail::StatementKind::transaction && single) {
      auto st = prepare(sql);
      if (!st) return std::unexpected(st.error());
      return st->run();
    }
    if (kind != detail::StatementKind::data || !single) cache_->schema_may_change();
  }
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return std::unexpected(e);
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // Without a cache the kind is other, so neither branch below touches the null cache_.
  const detail::StatementKind kind = cache_ ? detail::classify_statement(sql) : detail::StatementKind::other;
  std::uint64_t epoch = 0;
  const bool keep = kind == detail::StatementKind::data || kind == detail::StatementKind::transaction;
  if (keep) {
    // take fills epoch even when it finds nothing, so a statement prepared below carries the
    // generation read before its preparation and is not kept if that generation ends meanwhile.
    if (sqlite3_stmt* kept = cache_->take(sql, epoch)) {
      Statement s(db_, kept);
      s.cache_ = cache_;
      s.epoch_ = epoch;
      return s;
    }
  } else if (kind == detail::StatementKind::schema) {
    cache_->schema_may_change();
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const unsigned flags = keep ? static_cast<unsigned>(SQLITE_PREPARE_PERSISTENT) : 0u;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &st, &tail);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return std::unexpected(Error(sqlite3_errmsg(db_)));
  }
  // Only the first statement is compiled: for "SELECT 1; SELECT 2" tail stops at offset 9 of 18,
  // so the result is not kept. Blank text succeeds with a null st.
  Statement s(db_, st);
  // Kept only when the statement is the whole text, so that its own text is the key.
  if (st && keep && tail == sql.data() + sql.size()) {
    s.cache_ = cache_;
    s.epoch_ = epoch;
  }
  return s;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
Result<void> Connection::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}
Error Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }

Result<Transaction> Transaction::begin(Connection& conn, std::string_view mode) {
  if (auto r = conn.exec(mode); !r) return std::unexpected(r.error());
  // Holds the address of conn, which must be neither moved nor destroyed until the transaction
  // ends.
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!conn_) return std::unexpected(Error("transaction is already finished"));
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT can leave the transaction open, as on SQLITE_BUSY, so conn_ stays set: the
  // caller may try again, and otherwise the destructor rolls back.
  if (r) conn_ = nullptr;
  return r;
}

void Transaction::rollback() {
  if (conn_) {
    // SQLite ends the transaction itself after some errors, such as a full disk; a ROLLBACK would
    // then only fail.
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    conn_ = nullptr;
  }
}

// An Error holds only text, so the codes' standard messages are searched for at any position:
// "save: database or disk is full" matches SQLITE_FULL.
bool names_storage_failure(std::string_view error) {
  for (int rc : {SQLITE_FULL, SQLITE_IOERR, SQLITE_CANTOPEN, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_NOMEM})
    if (error.find(sqlite3_errstr(rc)) != std::string_view::npos) return true;
  return false;
}

}  // namespace kvr::util::sqlite
