// Full warehouse refresh of generated databases in a realistic ticket mix
// (10,000 and 100,000 tickets), the growth of its cost, and the slowest
// statistics command on the 100,000-ticket warehouse. Each figure is the
// median of a few runs.
#include "ai/statistics/anomalies.h"
#include "ai/statistics/period_comparison.h"
#include "ai/statistics/statistics_commands.h"
#include "ai/statistics/trip_statistics.h"
#include "db/etl/etl_run.h"
#include "logger/logger.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using kvr::bench::Clock;
using kvr::bench::die;
using kvr::bench::median;

// A generated ticket mix of `tickets` tickets in a directory of its own.
struct Seeded {
  explicit Seeded(std::size_t tickets)
      : dir(fmt::format("etl-{}", tickets)), manager(kvr::bench::open_ticket_mix(dir / "kvr.db", tickets, false)) {}
  kvr::bench::TempDir dir;  // declared first: it outlives the database in it
  std::shared_ptr<kvr::db::DatabaseManager> manager;
};

// Seconds of one full refresh, median of `runs`; `cpu` (when given) gets the
// median processor seconds, which a loaded machine disturbs less.
double refresh_seconds(Seeded& s, int runs, double* cpu = nullptr) {
  std::vector<double> t, c;
  for (int i = 0; i < runs; ++i) {
    auto g = s.manager->connection().lock();
    const auto start = Clock::now();
    const double cpu_start = kvr::bench::cpu_seconds();
    if (auto r = kvr::db::etl::run_full_statistics_etl(*g, nullptr); !r) die(r.error());
    t.push_back(kvr::bench::seconds_since(start));
    c.push_back(kvr::bench::cpu_seconds() - cpu_start);
  }
  if (cpu) *cpu = median(c);
  return median(t);
}

double command_ms(Seeded& s, const std::function<bool(kvr::util::sqlite::Connection&)>& body) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    auto g = s.manager->connection().lock();
    const auto start = Clock::now();
    if (const char* p = std::getenv("KVR_BENCH_PRAGMA")) (void)g->exec(p);
    if (!g->exec("BEGIN DEFERRED") || !body(*g)) die("statistics command failed");
    (void)g->exec("COMMIT");
    t.push_back(kvr::bench::ms_since(start));
  }
  return median(t);
}

}  // namespace

using CommandBody = std::function<bool(kvr::util::sqlite::Connection&)>;

// The statistics commands' work as the page asks for it most.
std::vector<std::pair<const char*, CommandBody>> statistics_commands() {
  using namespace kvr::ai::statistics;
  return {
      {"trip_statistics_all", [](auto& c) { return compute_trip_statistics(c, std::nullopt, std::nullopt).has_value(); }},
      {"trip_statistics_half_year",
       [](auto& c) { return compute_trip_statistics(c, "2024-01-01", "2024-06-30").has_value(); }},
      {"compare_periods",
       [](auto& c) {
         return compare_trip_periods(c, "2023-01-01", "2023-12-31", "2024-01-01", "2024-12-31").has_value();
       }},
      {"anomalies", [](auto& c) { return detect_anomalies(c, std::nullopt, std::nullopt).has_value(); }},
      {"hotel_nights",
       [](auto& c) { return calculate_hotel_nights(c, "2024-01-01", "2024-12-31", std::string("酒店")).has_value(); }},
  };
}

int main(int argc, char** argv) {
  // "bench_etl N [R]": R refreshes (default 1) of N tickets with the
  // refresh's log lines (written under $XDG_DATA_HOME), for looking into a
  // slow stage; several refreshes let a profiler see them past the seeding.
  if (argc > 1) {
    auto logger = std::make_unique<kvr::logger::Logger>();
    if (logger->init()) kvr::logger::install_logger(std::move(logger));
    Seeded one(static_cast<std::size_t>(std::atol(argv[1])));
    // Diagnostics, not figures: on standard error, in a form no figure reader takes.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    double cpu = 0;
    const double wall = refresh_seconds(one, runs, &cpu);
    fmt::print(stderr, "etl diagnostic, {} tickets: refresh {:.3f} s, processor {:.3f} s (median of {})\n", argv[1],
               wall, cpu, runs);
    for (const auto& [name, body] : statistics_commands())
      fmt::print(stderr, "etl diagnostic, {} tickets: {} {:.1f} ms\n", argv[1], name, command_ms(one, body));
    // KVR_BENCH_KEEP leaves the database for timing single statements.
    if (std::getenv("KVR_BENCH_KEEP")) one.dir.keep();
    return 0;
  }
  Seeded small(10000);
  const double t10 = refresh_seconds(small, 3);
  Seeded large(100000);
  const double t100 = refresh_seconds(large, 3);
  kvr::bench::print_figure("etl_10k", t10, 3, "s");
  kvr::bench::print_figure("etl_100k", t100, 3, "s");
  kvr::bench::print_figure("etl_growth", t100 / t10, 2, "x");

  double slowest = 0;
  for (const auto& [name, body] : statistics_commands()) slowest = std::max(slowest, command_ms(large, body));
  kvr::bench::print_figure("statistics_commands", slowest, 1, "ms");
  return 0;
}
