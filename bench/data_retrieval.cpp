// Generated SQL through the guarded read-only connection and the planner's
// first warehouse reads, on a refreshed 100,000-ticket database. Each figure
// is the median of several runs; warehouse_reads is the slowest read.
#include "ai/nl2sql/guarded_connection.h"
#include "ai/nl2sql/result_reader.h"
#include "ai/plan/dw_query.h"
#include "ai/plan/dw_ticket_details.h"
#include "ai/plan/dw_visit.h"
#include "db/etl/etl_run.h"
#include "support/etl_seed.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace seed = kvr::test::etl_seed;
using kvr::util::sqlite::Connection;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_data_retrieval: %s\n", what.c_str());
  std::exit(1);
}

double median_ms(int runs, const std::function<bool()>& body) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!body()) die("a measured call failed");
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr-bench-retrieval-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto m = seed::open_seed_database(dir / "kvr.db");
  if (!m) die(m.error());
  auto manager = *m;
  double guard_ms = 0, slowest = 0;
  {
    auto g = manager->connection().lock();
    if (auto mix = seed::generate_ticket_mix(*g, seed::TicketMix{100000, 42}); !mix) die(mix.error());
    if (auto r = kvr::db::etl::run_full_statistics_etl(*g, nullptr); !r) die(r.error());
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
  fs::remove_all(dir);
  fmt::print("bench generated_sql_guard: {:.1f} ms\n", guard_ms);
  fmt::print("bench warehouse_reads: {:.1f} ms\n", slowest);
  return 0;
}
