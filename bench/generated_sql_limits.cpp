// Generated SQL that tries to outrun the guarded connection inside single
// function calls and rows: a trim with a 43,001-character set over a
// 524,000-byte text, twenty instr() calls in one row, and a row of the
// widest allowed size (128 columns of one 524,000-byte text), each with a
// 1,000 ms limit. Figures: the longest of these runs (about the limit), the
// peak resident memory while they run and before them, and a LIKE scan over
// the warehouse on the guarded connection (its own LIKE, counting its steps)
// against the same scan on a plain one.
#include "ai/nl2sql/guarded_connection.h"
#include "ai/nl2sql/result_reader.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <vector>

namespace {

// VmHWM of this process in MB, after `reset` clears it to the current size.
double peak_mb(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) {
      const auto digits = line.find_first_of("0123456789");
      long kb = 0;
      if (digits != std::string::npos) std::from_chars(line.data() + digits, line.data() + line.size(), kb);
      return static_cast<double>(kb) / 1024.0;
    }
  return 0;
}

std::string repeated(const std::string& expr, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + expr;
  return out;
}

}  // namespace

int main() {
  const kvr::bench::TempDir dir("generated-sql-limits");
  auto manager = kvr::bench::open_ticket_mix(dir / "kvr.db", 20000, true);
  auto guarded = kvr::ai::nl2sql::GuardedConnection::open(dir / "kvr.db");
  if (!guarded) kvr::bench::die(guarded.error());

  std::string instr_row;
  for (int i = 0; i < 20; ++i)
    instr_row += fmt::format("{}instr(printf('%.*c', 524000, 'a'), printf('%.*c', {}, 'a') || 'b')", i ? ", " : "",
                             262000 + i);
  const std::vector<std::string> hostile = {
      "SELECT length(ltrim(printf('%.*c', 524000, 'a'), printf('%.*c', 43000, 'b') || 'a'))",
      "SELECT " + instr_row,
      "WITH t(x) AS (SELECT printf('%.*c', 524000, 'x')) SELECT " + repeated("x", 128) + " FROM t",
  };
  kvr::ai::nl2sql::GuardLimits limits;
  limits.time_limit = std::chrono::milliseconds(1000);
  double longest = 0;
  const double before = peak_mb(true);
  for (const auto& sql : hostile) {
    const double ms = kvr::bench::ms_of([&] { kvr::ai::nl2sql::execute_generated_sql(*guarded, sql, limits); });
    longest = std::max(longest, ms);
  }
  const double peak = peak_mb(false);

  const std::string scan = "SELECT COUNT(*) AS n FROM dwd_ticket_fact WHERE hotel_name LIKE '%酒店%' OR dest_city LIKE '%上海%'";
  const double guarded_ms = kvr::bench::median_ms(5, [&] {
    auto r = kvr::ai::nl2sql::execute_generated_sql(*guarded, scan);
    return r.success && !r.data->empty();
  });
  double plain_ms = 0;
  {
    auto g = manager->connection().lock();
    plain_ms = kvr::bench::median_ms(5, [&] { return g->query_int64(scan).has_value(); });
  }
  kvr::bench::print_figure("generated_sql_one_call_longest_run", longest, 0, "ms");
  kvr::bench::print_figure("generated_sql_hostile_peak_rss", peak, 1, "MB");
  kvr::bench::print_figure("generated_sql_baseline_rss", before, 1, "MB");
  kvr::bench::print_figure("generated_sql_like_scan_vs_plain", guarded_ms / std::max(plain_ms, 0.001), 2, "x");
  return 0;
}
