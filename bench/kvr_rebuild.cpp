// kvr_rebuild end to end on a generated 100,000-ticket database (refreshed
// once beforehand, so the warehouse holds the travel activities a real
// database has): start, bring-up, re-clustering, cluster sync and the full
// refresh, as the user runs it. Prints the median of three runs.
#include "db/etl/etl_run.h"
#include "support/etl_seed.h"
#include "util/process.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace seed = kvr::test::etl_seed;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_kvr_rebuild: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t tickets = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr-bench-rebuild-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto m = seed::open_seed_database(dir / "kvr.db");
    if (!m) die(m.error());
    auto g = (*m)->connection().lock();
    if (auto mix = seed::generate_ticket_mix(*g, {tickets, 42}); !mix) die(mix.error());
    if (auto r = kvr::db::etl::run_full_statistics_etl(*g, nullptr); !r) die(r.error());
  }

  kvr::util::ProcessOptions o;
  o.timeout = std::chrono::minutes(5);
  o.working_directory = dir;
  o.environment = {{"KVR_DB_PATH", (dir / "kvr.db").string()}};
  std::vector<double> secs;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = kvr::util::run_process({KVR_REBUILD_BINARY}, o);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) die(r.error());
    if (!r->succeeded()) die("kvr_rebuild failed:\n" + r->standard_error);
    secs.push_back(s);
  }
  std::sort(secs.begin(), secs.end());
  // The figure is the 100,000-ticket run; other sizes are diagnostics on standard error.
  if (tickets == 100000)
    fmt::print("bench kvr_rebuild_100k: {:.2f} s\n", secs[1]);
  else
    fmt::print(stderr, "kvr_rebuild diagnostic, {} tickets: {:.2f} s\n", tickets, secs[1]);
  // KVR_BENCH_KEEP_DB=1 keeps the rebuilt database for timing single statements.
  if (std::getenv("KVR_BENCH_KEEP_DB"))
    fmt::print(stderr, "bench_kvr_rebuild: database kept in {}\n", dir.string());
  else
    fs::remove_all(dir);
  return 0;
}
