// Generated SQL that only the guarded connection's memory budget stops in
// time, shared by the benchmarks of the guard: built-in calls whose
// arguments SQLite holds all at once, a row of 128 such columns and 1,500
// distinct constants, each over values of about 500,000 bytes.
#pragma once

#include <string>
#include <vector>

namespace kvr::bench {

// `n` copies of `expr` separated by ", ".
std::string repeated(const std::string& expr, int n);

// The five statements, in a fixed order; each needs far more than the
// guard's 96 MiB to finish.
std::vector<std::string> memory_heavy_statements();

}  // namespace kvr::bench
