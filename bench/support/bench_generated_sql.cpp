#include "support/bench_generated_sql.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvr::bench {

namespace {

// `calls` calls of `expr` in columns of length(max(max(expr, ...), ...)):
// SQLite computes every argument of a call before the call, so each column
// holds up to 32 x 32 of the values at once.
std::string nested_calls(const std::string& expr, int calls) {
  std::string columns;
  while (calls > 0) {
    std::string outer;
    int args = 0;
    for (; args < 32 && calls > 0; ++args) {
      const int inner = std::min(32, calls);
      calls -= inner;
      std::string list = expr;
      for (int k = 1; k < inner; ++k) list += "," + expr;  // no blanks: 2,900 calls fit the SQL length limit
      outer += (args ? "," : "") + (inner > 1 ? "max(" + list + ")" : expr);
    }
    // One argument would make max() the aggregate.
    columns += (columns.empty() ? "" : ", ") + std::string("length(max(") + outer + (args > 1 ? "))" : ", ''))");
  }
  return columns;
}

}  // namespace

std::string repeated(const std::string& expr, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + expr;
  return out;
}

std::vector<std::string> memory_heavy_statements() {
  const std::string text = "WITH t(x) AS MATERIALIZED (SELECT printf('%.*c', 500000, 'a')) SELECT ";
  const std::string json = "WITH t(x) AS MATERIALIZED (SELECT '[\"' || printf('%.*c', 499990, 'a') || '\"]') SELECT ";
  std::string constants;
  // In groups of 50, for the expression depth limit.
  for (int i = 0; i < 1500; ++i)
    constants += fmt::format("{}printf('%.*c',{},'a')<>''{}", i % 50 ? " AND " : i ? ") AND (" : "(", 500000 + i,
                             i == 1499 ? ")" : "");
  return {
      text + nested_calls("upper(substr(x,1))", 3000) + " FROM t",
      text + nested_calls("hex(substr(x,1,250000))", 2400) + " FROM t",
      json + nested_calls("json_type(x,'$[#-1]')", 2900) + " FROM t",
      text + repeated("max(" + repeated("upper(substr(x,1))", 20) + ")", 128) + " FROM t",
      "SELECT 1 WHERE " + constants,
  };
}

}  // namespace kvr::bench
