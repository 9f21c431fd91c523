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
#include "support/etl_seed.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace seed = kvr::test::etl_seed;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_etl: %s\n", what.c_str());
  std::exit(1);
}

struct Seeded {
  fs::path dir;
  std::shared_ptr<kvr::db::DatabaseManager> manager;
};

Seeded make_database(std::size_t tickets) {
  Seeded s;
  s.dir = fs::temp_directory_path() / fmt::format("kvr-bench-etl-{}-{}", tickets, ::getpid());
  fs::remove_all(s.dir);
  fs::create_directories(s.dir);
  auto m = seed::open_seed_database(s.dir / "kvr.db");
  if (!m) die(m.error());
  s.manager = *m;
  auto g = s.manager->connection().lock();
  auto mix = seed::generate_ticket_mix(*g, seed::TicketMix{tickets, 42});
  if (!mix) die(mix.error());
  return s;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Seconds of one full refresh, median of `runs`; `cpu` (when given) gets the
// median processor seconds, which a loaded machine disturbs less.
double refresh_seconds(Seeded& s, int runs, double* cpu = nullptr) {
  std::vector<double> t, c;
  for (int i = 0; i < runs; ++i) {
    auto g = s.manager->connection().lock();
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    if (auto r = kvr::db::etl::run_full_statistics_etl(*g, nullptr); !r) die(r.error());
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    c.push_back(cpu_seconds() - cpu_start);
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
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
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
    Seeded one = make_database(static_cast<std::size_t>(std::atol(argv[1])));
    // Diagnostics, not figures: on standard error, in a form no figure reader takes.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    double cpu = 0;
    const double wall = refresh_seconds(one, runs, &cpu);
    fmt::print(stderr, "etl diagnostic, {} tickets: refresh {:.3f} s, processor {:.3f} s (median of {})\n", argv[1],
               wall, cpu, runs);
    for (const auto& [name, body] : statistics_commands())
      fmt::print(stderr, "etl diagnostic, {} tickets: {} {:.1f} ms\n", argv[1], name, command_ms(one, body));
    one.manager.reset();
    // KVR_BENCH_KEEP leaves the database for timing single statements.
    if (std::getenv("KVR_BENCH_KEEP"))
      fmt::print(stderr, "etl diagnostic: database kept in {}\n", one.dir.string());
    else
      fs::remove_all(one.dir);
    return 0;
  }
  Seeded small = make_database(10000);
  const double t10 = refresh_seconds(small, 3);
  Seeded large = make_database(100000);
  const double t100 = refresh_seconds(large, 3);
  fmt::print("bench etl_10k: {:.3f} s\n", t10);
  fmt::print("bench etl_100k: {:.3f} s\n", t100);
  fmt::print("bench etl_growth: {:.2f} x\n", t100 / t10);

  double slowest = 0;
  for (const auto& [name, body] : statistics_commands()) slowest = std::max(slowest, command_ms(large, body));
  fmt::print("bench statistics_commands: {:.1f} ms\n", slowest);
  small.manager.reset();
  large.manager.reset();
  fs::remove_all(small.dir);
  fs::remove_all(large.dir);
  return 0;
}
