// printf() and format() for the guarded connection. SQLite's own printf
// repeats a `%c` once per unit of precision inside one function call, and the
// progress handler never runs inside a call: `printf('%.*c', 2000000000, 'x')`
// spins for many seconds after the value has outgrown the length limit, and
// then answers NULL as if nothing were wrong. The replacement works out, from
// the format and the arguments, how long the text could become; past the
// connection's SQLITE_LIMIT_LENGTH, or at it (SQLite's printf needs one byte
// more for its terminating zero and would answer NULL), the call fails with
// SQLITE_TOOBIG at once. Every other call is answered by SQLite's own printf
// (guard_functions.h), so the text is exactly the built-in one.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace kvr::ai::nl2sql {

class GuardFunctions;

// Installs printf and format on `db` in place of the built-in ones; `fns` is
// their shared state.
bool install_bounded_printf(sqlite3* db, GuardFunctions* fns);

// The most bytes printf(argv[0], argv[1], ...) can write (a safe over-estimate,
// saturating at INT64_MAX); 0 when the format is NULL.
std::int64_t printf_output_bound(int argc, sqlite3_value** argv);

}  // namespace kvr::ai::nl2sql
