// trim(x, set), ltrim(x, set), rtrim(x, set), instr(x, y), replace(x, y, z),
// like and glob for the guarded connection. SQLite's own compare every position of the
// text with every character of the set or with the whole pattern, inside
// one call: `ltrim(x, y)` with a 43,001-character set over a 524,000-byte
// text runs 78 s, past the time limit and the cancel. These do the same
// work with the same results, in bounded steps that ask the run's watch and
// stop the statement when it must end (like and glob are bounded per call by
// the pattern limit, but a row may hold many calls). The one-argument trims
// are linear and stay SQLite's own.
#pragma once

#include <sqlite3.h>

namespace kvr::ai::nl2sql {

class GuardFunctions;

// Installs the functions on `db`; `fns` is their shared state, and SQLite
// calls `destroy` on it when `db` closes (or at once if the first
// registration fails).
bool install_bounded_text(sqlite3* db, GuardFunctions* fns, void (*destroy)(void*));

}  // namespace kvr::ai::nl2sql
