// Generated SQL through the guarded read-only connection and the planner's
// first warehouse reads, on a refreshed 100,000-ticket database. Each figure
// is the median of several runs; warehouse_reads is the slowest read.
#include "ai/nl2sql/guarded_connection.h"
#include "ai/nl2sql/result_reader.h"
#include "ai/plan/dw_query.h"
#include "ai/plan/dw_ticket_details.h"
#include "ai/plan/dw_visit.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using kvr::bench::die;
using kvr::bench::median_ms;
using kvr::util::sqlite::Connection;

int main() {
  kvr::bench::TempDir dir("retrieval");
  auto manager = kvr::bench::open_ticket_mix(dir / "kvr.db", 100000, true);
  double guard_ms = 0, slowest = 0;
  {
    auto g = manager->connection().lock();
    Connection& conn = *g;

    // A typical generated aggregate: the year's spending per line type.
    auto guarded = kvr::ai::nl2sql::GuardedConnection::open(dir / "kvr.db");
    if (!guarded) die(guarded.error());
    const std::string aggregate =
        "SELECT line_type, COUNT(*) AS n, COALESCE(SUM(amount), 0) AS total FROM dwd_ticket_fact "
        "WHERE biz_start_date >= '2024-01-01' AND biz_start_date <= '2024-12-31' GROUP BY line_type "
        "ORDER BY total DESC LIMIT 100";
    guard_ms = median_ms(9, [&] {
      auto r = kvr::ai::nl2sql::execute_generated_sql(*guarded, aggregate);
      return r.success && !r.data->empty();
    });

    namespace plan = kvr::ai::plan;
    const std::string s = "2024-01-01", e = "2024-06-30";
    const std::vector<std::function<bool()>> reads = {
        [&] { return plan::ticket_list_records(conn, s, e, std::string("上海")).has_value(); },
        [&] { return plan::hotel_stay_count(conn, s, e, std::string("上海")).has_value(); },
        [&] { return plan::trip_units_in_period(conn, s, e, std::string("上海")).has_value(); },
        [&] { return plan::count_city_visits(conn, s, e).has_value(); },
        [&] { return plan::ticket_details(conn, s, e, std::nullopt, std::string("上海"), 200).has_value(); },
        [&] { return plan::resolve_last_visit(conn, "上海", false).has_value(); },
    };
    for (const auto& read : reads) {
      const double ms = median_ms(5, read);
      if (std::getenv("KVR_BENCH_EACH")) std::fprintf(stderr, "read %.1f ms\n", ms);
      slowest = std::max(slowest, ms);
    }
  }
  manager.reset();
  kvr::bench::print_figure("generated_sql_guard", guard_ms, 1, "ms");
  kvr::bench::print_figure("warehouse_reads", slowest, 1, "ms");
  // KVR_BENCH_KEEP_DB=1 keeps the database for timing single statements.
  if (std::getenv("KVR_BENCH_KEEP_DB")) dir.keep();
  return 0;
}
