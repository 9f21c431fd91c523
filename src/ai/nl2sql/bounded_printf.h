// printf() and format() for the guarded connection. SQLite's own printf
// repeats a `%c` once per unit of precision inside one function call, and the
// progress handler never runs inside a call: `printf('%.*c', 2000000000, 'x')`
// spins for many seconds after the value has outgrown the length limit, and
// then answers NULL as if nothing were wrong. The replacement works out, from
// the format and the arguments, how long the text and SQLite's temporary
// buffers become; where SQLite's printf would fail (the text at or past the
// connection's SQLITE_LIMIT_LENGTH, with no room for its terminating zero,
// or a buffer past it) and answer NULL, the call fails with SQLITE_TOOBIG at
// once. Every other call is answered by SQLite's own printf
// (guard_functions.h), so the text is exactly the built-in one.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace kvr::ai::nl2sql {

class GuardFunctions;

// Installs printf and format on `db` in place of the built-in ones; `fns` is
// their shared state.
bool install_bounded_printf(sqlite3* db, GuardFunctions* fns);

// What printf(argv[0], argv[1], ...) needs, worked out as SQLite's printf
// works: `output` the most bytes it writes (a few over at most), `buffer` the
// largest temporary buffer one conversion takes (%q, a float, a long
// integer). SQLite's printf answers NULL once either passes the value limit:
// the text with its terminating zero, or a buffer on its own. Both saturate
// at INT64_MAX; 0 when the format is NULL.
struct PrintfNeeds {
  std::int64_t output = 0;
  std::int64_t buffer = 0;
};
PrintfNeeds printf_needs(int argc, sqlite3_value** argv);

}  // namespace kvr::ai::nl2sql
