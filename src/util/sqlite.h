// Thin RAII wrapper over the SQLite C API: connections, prepared statements,
// binding, column reads and transactions. Errors are SQLite's own message text.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvr::util::sqlite {

using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;

class Connection;
namespace detail {
class StatementCache;
}

// A prepared statement. Parameters are 1-based, columns 0-based (as in SQLite).
// Not thread-safe; owned by the thread that holds its connection.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), cache_(std::move(o.cache_)), epoch_(o.epoch_) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind_null(int index);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, std::nullopt_t) { return bind_null(index); }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }
  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int i = 0;
    Result<void> r;
    ((r = r ? bind(++i, args) : r), ...);
    return r;
  }

  // Advances: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows of interest; errors on failure.
  Result<void> run();
  void reset();

  int column_count() const;
  std::string column_name(int col) const;
  // Index of the result column with exactly this name, or an error naming it.
  Result<int> column_index(std::string_view name) const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  // Text of a column; a value stored as a number is read back as its text
  // (DATE columns turn digit-only dates such as "20240305" into integers).
  std::optional<std::string> column_text(int col) const;
  std::string column_text_or_empty(int col) const { return column_text(col).value_or(std::string()); }
  std::optional<std::int64_t> column_int64(int col) const;
  std::optional<double> column_double(int col) const;

  // The same reads by column name; a missing column is an error.
  Result<std::optional<std::string>> text(std::string_view name) const;
  Result<std::optional<std::int64_t>> int64(std::string_view name) const;
  Result<std::optional<double>> real(std::string_view name) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error() const;
  // Hands the statement back to its connection's cache, or finalizes it.
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;  // set while lent from the cache
  std::uint64_t epoch_ = 0;                        // the cache's generation when lent
};

// An open database connection. Movable, not copyable; closed on destruction.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (and by default creates) the database file; flags are SQLITE_OPEN_*;
  // `vfs` names a registered VFS, nullptr the default one.
  static Result<Connection> open(const std::filesystem::path& path,
                                 int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                             SQLITE_OPEN_FULLMUTEX,
                                 const char* vfs = nullptr);
  static Result<Connection> open_memory();

  // Runs one or more statements without parameters.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds the arguments and runs a statement that returns no rows.
  template <class... Args>
  Result<void> execute(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return b;
    return st->run();
  }
  // First column of the first row as int64 (absent when no row or NULL).
  template <class... Args>
  Result<std::optional<std::int64_t>> query_int64(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<std::int64_t>{};
    return st->column_int64(0);
  }
  template <class... Args>
  Result<std::optional<std::string>> query_text(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<std::string>{};
    return st->column_text(0);
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  Result<void> set_busy_timeout(int milliseconds);
  Error last_error() const;
  sqlite3* raw() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

 private:
  friend void enable_statement_cache(Connection& conn, std::size_t capacity);
  friend std::size_t cached_statement_count(Connection& conn);
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;  // null unless enabled
};

// BEGIN on construction via begin(); ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, std::string_view mode = "BEGIN");
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_ = nullptr;
};

// Whether an error text holds one of the database's own failures to store
// (a full database or disk, an I/O error, a file it cannot open, a lock not
// given up in time, no memory): a write that may pass once the machine
// recovers, unlike a value a statement refuses.
bool names_storage_failure(std::string_view error);

}  // namespace kvr::util::sqlite
