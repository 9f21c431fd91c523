// Fifty re-clusterings of a generated 20,000-ticket database, each as the
// archive job runs one: the re-clustering, the warehouse's cluster copy, and
// a summary with a 1,024-dimension embedding for every new trip. Prints the
// dead trip rows left beyond the live ones and the generator's own dead ones
// (deletions by hand), and how much the file grew from the first round to the
// last; the
// program's readers must answer after the last round as after the first.
#include "ai/statistics/trip_clusters.h"
#include "ai/trip_cluster/cluster_queries.h"
#include "ai/trip_cluster/cluster_sync.h"
#include "ai/trip_cluster/reclustering.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using kvr::bench::die;
using kvr::util::sqlite::Connection;
namespace tc = kvr::ai::trip_cluster;

namespace {

// One round; answers its seconds.
double one_round(Connection& conn) {
  const auto start = kvr::bench::Clock::now();
  auto clustered = tc::cluster_all_tickets_from_dwd(conn);
  if (!clustered) die(clustered.error());
  auto synced = tc::sync_cluster_to_dwd(conn);
  if (!synced) die(synced.error());
  auto listed = tc::list_trip_clusters_with_tickets(conn);
  if (!listed) die(listed.error());
  std::vector<float> vector(1024);
  if (!conn.exec("BEGIN IMMEDIATE")) die("begin failed");
  for (const auto& c : *listed) {
    const std::string text = tc::build_cluster_summary_text(c.tickets, c.cluster.start_date.value_or(""),
                                                            c.cluster.city_name);
    for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = static_cast<float>((text.size() + i) % 97) / 97.0f;
    if (auto r = tc::update_cluster_summary(conn, *c.cluster.cluster_id, text, vector); !r) die(r.error());
  }
  if (!conn.exec("COMMIT")) die("commit failed");
  return kvr::bench::seconds_since(start);
}

// What the readers answer, without what every round gives anew (ids, times).
std::string answers(Connection& conn) {
  auto listed = tc::list_trip_clusters_with_tickets(conn);
  if (!listed) die(listed.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : *listed) {
    auto j = nlohmann::ordered_json::parse(tc::trip_cluster_with_tickets_json(c));
    for (const char* k : {"cluster_id", "created_at", "updated_at"}) j["cluster"].erase(k);
    out.push_back(std::move(j));
  }
  auto spans = kvr::ai::statistics::list_trip_cluster_spans(conn);
  if (!spans) die(spans.error());
  for (const auto& s : *spans)
    out.push_back({s.start_date.value_or("-"), s.end_date.value_or("-"), s.city_name.value_or("-")});
  auto warehouse = conn.query_int64("SELECT COUNT(*) FROM dwd_cluster_ticket");
  if (!warehouse) die(warehouse.error());
  out.push_back(warehouse->value_or(-1));
  return out.dump();
}

std::uintmax_t file_bytes(Connection& conn, const std::filesystem::path& file) {
  if (!conn.exec("PRAGMA wal_checkpoint(TRUNCATE)")) die("checkpoint failed");
  return std::filesystem::file_size(file);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  kvr::bench::TempDir dir("recluster-rounds");
  auto manager = kvr::bench::open_ticket_mix(dir / "kvr.db", 20000, true);
  auto g = manager->connection().lock();
  auto& conn = *g;
  // The generator's own dead trips stand for the user's deletions.
  auto deleted_before = conn.query_int64("SELECT COUNT(*) FROM trip_clusters WHERE deleted_at IS NOT NULL");
  if (!deleted_before) die(deleted_before.error());
  std::vector<double> secs{one_round(conn)};
  const std::string first = answers(conn);
  const auto first_bytes = file_bytes(conn, dir / "kvr.db");
  for (int i = 1; i < rounds; ++i) secs.push_back(one_round(conn));
  if (answers(conn) != first) die("the readers answer otherwise after the last round than after the first");
  const auto last_bytes = file_bytes(conn, dir / "kvr.db");
  auto live = conn.query_int64("SELECT COUNT(*) FROM trip_clusters WHERE deleted_at IS NULL");
  auto dead = conn.query_int64("SELECT COUNT(*) FROM trip_clusters WHERE deleted_at IS NOT NULL");
  if (!live || !dead) die("count failed");
  std::fprintf(stderr,
               "recluster rounds: %d rounds, %lld live trips, %lld dead (%lld before), median round %.2f s, file %.1f -> "
               "%.1f MB\n",
               rounds, static_cast<long long>(live->value_or(0)), static_cast<long long>(dead->value_or(0)),
               static_cast<long long>(deleted_before->value_or(0)),
               kvr::bench::median(secs), static_cast<double>(first_bytes) / 1e6, static_cast<double>(last_bytes) / 1e6);
  kvr::bench::print_figure("recluster_rounds_dead_trips",
                           static_cast<double>(dead->value_or(0) - deleted_before->value_or(0)), 0, "rows");
  kvr::bench::print_figure("recluster_rounds_growth",
                           (static_cast<double>(last_bytes) - static_cast<double>(first_bytes)) / 1024.0, 0, "KiB");
  // KVR_BENCH_KEEP_DB=1 keeps the database for timing single statements.
  if (std::getenv("KVR_BENCH_KEEP_DB")) dir.keep();
  return 0;
}
