// The retrieval members that date folios by their hotel stay, on a seeded
// 100,000-ticket database (15,000 folios, each in a stay), on a connection
// opened as the answer flows open theirs: the folio member and the hotel
// overview, each without and with a date range. The figure is the slowest
// of the four medians (KVR_BENCH_EACH prints each on stderr).
#include "ai/data_retrieval/ticket_queries.h"
#include "db/connection.h"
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
namespace dr = kvr::ai::data_retrieval;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_hotel_folio_retrieval: %s\n", what.c_str());
  std::exit(1);
}

double median_ms(int runs, const std::function<bool()>& body) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!body()) die("a measured call failed or found nothing");
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr-bench-folio-retrieval-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  double slowest = 0;
  {
    auto m = seed::open_seed_database(dir / "kvr.db");
    if (!m) die(m.error());
    {
      auto g = (*m)->connection().lock();
      if (auto mix = seed::generate_ticket_mix(*g, seed::TicketMix{100000, 42}); !mix) die(mix.error());
    }
    auto conn = kvr::db::open_connection(dir / "kvr.db");
    if (!conn) die(conn.error());

    dr::RetrievalSlots all;
    dr::RetrievalSlots spring;
    spring.time = std::make_pair(std::string("2024-03-01"), std::string("2024-05-31"));
    const std::vector<std::pair<const char*, std::function<bool()>>> reads = {
        {"folio", [&] { auto r = dr::query_hotel_folio_tickets(*conn, all); return r && r->count == 100; }},
        {"folio_range", [&] { auto r = dr::query_hotel_folio_tickets(*conn, spring); return r && r->count > 0; }},
        {"overview", [&] { auto r = dr::query_hotel_tickets(*conn, all); return r && r->count == 200; }},
        {"overview_range", [&] { auto r = dr::query_hotel_tickets(*conn, spring); return r && r->count > 0; }},
    };
    for (const auto& [name, read] : reads) {
      const double ms = median_ms(3, read);
      if (std::getenv("KVR_BENCH_EACH")) std::fprintf(stderr, "%s %.1f ms\n", name, ms);
      slowest = std::max(slowest, ms);
    }
  }
  fs::remove_all(dir);
  fmt::print("bench hotel_folio_retrieval: {:.1f} ms\n", slowest);
  return 0;
}
