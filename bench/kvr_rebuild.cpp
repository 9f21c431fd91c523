// kvr_rebuild end to end on a generated 100,000-ticket database (refreshed
// once beforehand, so the warehouse holds the travel activities a real
// database has): start, bring-up, re-clustering, cluster sync and the full
// refresh, as the user runs it. Prints the median of three runs.
#include "support/bench_database.h"
#include "support/bench_support.h"
#include "util/process.h"

#include <fmt/core.h>

#include <cstdlib>
#include <vector>

using kvr::bench::die;

int main(int argc, char** argv) {
  const std::size_t tickets = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
  kvr::bench::TempDir dir("rebuild");
  (void)kvr::bench::open_ticket_mix(dir / "kvr.db", tickets, true);

  kvr::util::ProcessOptions o;
  o.timeout = std::chrono::minutes(5);
  o.working_directory = dir.path();
  o.environment = {{"KVR_DB_PATH", (dir / "kvr.db").string()}};
  std::vector<double> secs;
  for (int i = 0; i < 3; ++i) {
    const auto start = kvr::bench::Clock::now();
    auto r = kvr::util::run_process({KVR_REBUILD_BINARY}, o);
    const double s = kvr::bench::seconds_since(start);
    if (!r) die(r.error());
    if (!r->succeeded()) die("kvr_rebuild failed:\n" + r->standard_error);
    secs.push_back(s);
  }
  // The figure is the 100,000-ticket run; other sizes are diagnostics on standard error.
  if (tickets == 100000)
    kvr::bench::print_figure("kvr_rebuild_100k", kvr::bench::median(secs), 2, "s");
  else
    fmt::print(stderr, "kvr_rebuild diagnostic, {} tickets: {:.2f} s\n", tickets, kvr::bench::median(secs));
  // KVR_BENCH_KEEP_DB=1 keeps the rebuilt database for timing single statements.
  if (std::getenv("KVR_BENCH_KEEP_DB")) dir.keep();
  return 0;
}
