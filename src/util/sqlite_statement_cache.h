// Reuse of prepared statements on one connection. With the cache enabled,
// Connection::prepare hands out a statement prepared earlier from exactly the
// same text when no other holder has it, and a Statement going out of scope
// returns it to the cache, reset and with its bindings cleared, instead of
// finalizing it. Only data statements (SELECT, INSERT, UPDATE, DELETE,
// REPLACE, WITH) and transaction control (BEGIN, COMMIT, END, ROLLBACK,
// SAVEPOINT, RELEASE) are kept: SQLite prepares those again by itself after a
// schema change, while some PRAGMAs compute their rows while being prepared.
// Closing the connection finalizes what is kept.
//
// The cache belongs to its connection: no registry, no per-prepare query.
// Schema changes made through this connection drop the idle statements, so a
// statement of a dropped table fails to prepare exactly as a fresh one would;
// changes made by other connections are caught by SQLite itself at the first
// step, as for any prepared statement.
#pragma once

#include "util/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvr::util::sqlite {

// Keeps up to `capacity` idle statements for `conn` (least recently used
// ones go first). A reused statement is not authorized again: enable it only
// where the connection's authorizer, if any, answers the same every time.
void enable_statement_cache(Connection& conn, std::size_t capacity = 128);

// Idle statements kept for `conn` now (0 without the cache); for tests.
std::size_t cached_statement_count(Connection& conn);

namespace detail {

// What a statement text is for the cache.
enum class StatementKind {
  data,         // kept
  transaction,  // kept
  schema,       // not kept; changes what names mean (CREATE, DROP, ALTER, ATTACH, DETACH)
  other,        // not kept (PRAGMA, VACUUM ...): SQLite expires kept statements itself where they matter
};
StatementKind classify_statement(std::string_view sql);

// The idle statements of one connection by text. Shared by the connection
// and every statement lent from it, so that a statement released after its
// connection closed is still finalized. Statements may be released from a
// thread other than the one using the connection, so one mutex of its own
// guards the lists (uncontended in practice).
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { drop_idle(); }

  void set_capacity(std::size_t capacity);
  // An idle statement for exactly `sql`, or null; `epoch` receives the
  // generation the statement (or a fresh one prepared now) belongs to.
  sqlite3_stmt* take(std::string_view sql, std::uint64_t& epoch);
  // Resets a lent statement and keeps it when it is still of the current
  // generation and its text is not kept already; finalizes it otherwise.
  void release(sqlite3_stmt* stmt, std::uint64_t epoch);
  // The schema may have changed: drops the idle statements and starts a new
  // generation, so statements lent before are finalized when they return.
  void schema_may_change();
  // The connection is closing: finalizes the idle statements; later releases finalize.
  void close();
  std::size_t idle_count();

 private:
  // Hashes the length and the two ends of a long text only: keys are still
  // compared whole, and a statement's text (conditions spelt for partial
  // indexes run to a kilobyte) is hashed three times per use of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      constexpr std::size_t kEnd = 64;
      std::hash<std::string_view> whole;
      if (s.size() <= 2 * kEnd) return whole(s);
      const std::size_t front = whole(s.substr(0, kEnd)), back = whole(s.substr(s.size() - kEnd));
      return (front ^ (back + 0x9e3779b97f4a7c15ULL + (front << 6) + (front >> 2))) + s.size();
    }
  };
  struct Slot {
    sqlite3_stmt* stmt;
    std::list<const std::string*>::iterator pos;
  };
  void drop_idle();

  std::mutex mutex_;
  std::size_t capacity_;
  std::uint64_t epoch_ = 0;
  bool closed_ = false;
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> idle_;
  std::list<const std::string*> order_;  // keys of `idle_`, most recently returned first
};

}  // namespace detail

}  // namespace kvr::util::sqlite
