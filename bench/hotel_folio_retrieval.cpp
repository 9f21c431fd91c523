// The retrieval members that date folios by their hotel stay, on a seeded
// 100,000-ticket database (15,000 folios, each in a stay), on a connection
// opened as the answer flows open theirs: the folio member and the hotel
// overview, each without and with a date range. The figure is the slowest
// of the four medians (KVR_BENCH_EACH prints each on stderr).
#include "ai/data_retrieval/ticket_queries.h"
#include "db/connection.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace dr = kvr::ai::data_retrieval;
using kvr::bench::die;

int main() {
  const kvr::bench::TempDir dir("folio-retrieval");
  double slowest = 0;
  {
    const auto seeded = kvr::bench::open_ticket_mix(dir / "kvr.db", 100000, false);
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
      const double ms = kvr::bench::median_ms(3, read);
      if (std::getenv("KVR_BENCH_EACH")) std::fprintf(stderr, "%s %.1f ms\n", name, ms);
      slowest = std::max(slowest, ms);
    }
  }
  kvr::bench::print_figure("hotel_folio_retrieval", slowest, 1, "ms");
  return 0;
}
