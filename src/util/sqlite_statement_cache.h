// Reuse of prepared statements on one connection. With the cache enabled,
// Connection::prepare hands out a statement prepared earlier from exactly the
// same text when no other holder has it, and a Statement going out of scope
// returns it to the cache, reset and with its bindings cleared, instead of
// finalizing it. Only data statements are kept (SELECT, INSERT, UPDATE,
// DELETE, REPLACE, WITH): SQLite prepares those again by itself after a
// schema change or a new authorizer, while some PRAGMAs compute their rows
// while being prepared. Closing the connection finalizes what is kept.
#pragma once

#include "util/sqlite.h"

#include <cstddef>
#include <string_view>

namespace kvr::util::sqlite {

// Keeps up to `capacity` idle statements for `conn` (least recently used
// ones go first). A reused statement is not authorized again: enable it only
// where the connection's authorizer, if any, answers the same every time.
void enable_statement_cache(Connection& conn, std::size_t capacity = 128);

// Idle statements kept for `conn` now (0 without the cache); for tests.
std::size_t cached_statement_count(Connection& conn);

namespace detail {
// The wrapper's side of the cache. take_cached answers an idle statement of
// `db` for `sql` (null when the cache is off, holds none, or `sql` is not a
// data statement); lend records a fresh one so that it comes back; release
// resets and keeps or finalizes; forget finalizes the idle statements of a
// closing connection (statements still held are finalized when released).
sqlite3_stmt* take_cached(sqlite3* db, std::string_view sql, bool& cacheable);
void lend(sqlite3* db, std::string_view sql, sqlite3_stmt* stmt);
void release(sqlite3_stmt* stmt);
void forget(sqlite3* db);
}  // namespace detail

}  // namespace kvr::util::sqlite
