// The trip list with its tickets (the get_trip_clusters command's answer,
// written as JSON text straight from its rows) on generated databases of
// 5,000 and 20,000 tickets, re-clustered once as kvr_rebuild does. The figure
// is the 20,000-ticket median, then the same on the generator's first
// (scattered) layout; the cost per trip and per member of each goes to
// standard error, with the read into records alone beside it, to show that
// the list grows with those only.
#include "ai/trip_cluster/cluster_queries.h"
#include "ai/trip_cluster/reclustering.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

using kvr::bench::die;
namespace tc = kvr::ai::trip_cluster;

namespace {

double list_ms(std::size_t tickets, bool scattered = false) {
  kvr::bench::TempDir dir(fmt::format("trip-list-{}{}", tickets, scattered ? "-scattered" : ""));
  auto manager = kvr::bench::open_ticket_mix(dir / "kvr.db", tickets, true, scattered);
  auto g = manager->connection().lock();
  auto& conn = *g;
  if (!conn.exec("BEGIN IMMEDIATE")) die("begin failed");
  auto clustered = tc::cluster_all_tickets_from_dwd(conn);
  if (!clustered) die(clustered.error());
  if (!conn.exec("COMMIT")) die("commit failed");
  std::size_t trips = 0, members = 0, bytes = 0;
  auto listed = tc::list_trip_clusters_with_tickets(conn);
  if (!listed) die(listed.error());
  trips = listed->size();
  for (const auto& c : *listed) members += c.tickets.size();
  // The records' read, as the summaries' refresh reads the list.
  const double records_ms = kvr::bench::median_ms(7, [&] { return tc::list_trip_clusters_with_tickets(conn).has_value(); });
  const double ms = kvr::bench::median_ms(7, [&] {
    auto text = tc::trip_clusters_with_tickets_json(conn);
    if (!text) die(text.error());
    bytes = text->size();
    return !text->empty();
  });
  if (trips == 0) die("no trips listed");
  // KVR_BENCH_KEEP_DB=1 keeps the databases for timing single statements.
  if (std::getenv("KVR_BENCH_KEEP_DB")) dir.keep();
  std::fprintf(stderr,
               "trip list, %zu tickets%s: %zu trips, %zu members, %zu bytes, %.2f ms (%.1f us a trip, %.2f us a member; "
               "the records alone %.2f ms)\n",
               tickets, scattered ? " (the first, scattered layout)" : "", trips, members, bytes, ms,
               1000 * ms / static_cast<double>(trips), 1000 * ms / static_cast<double>(members), records_ms);
  return ms;
}

}  // namespace

int main() {
  (void)list_ms(5000);
  kvr::bench::print_figure("trip_list_20k", list_ms(20000), 1, "ms");
  // The generator's first layout, whose 20,000 tickets the figure was first taken on.
  kvr::bench::print_figure("trip_list_20k_scattered", list_ms(20000, true), 1, "ms");
  return 0;
}
