// Re-clusters 100,000 warehouse travel activities (25,000 round trips from
// 上海: outward flight, hotel stay, dining, return flight; one trip a day)
// on a migrated database file inside one transaction, as the console tool
// does, and prints the seconds taken.

#include "ai/trip_cluster/reclustering.h"
#include "db/connection.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace kvr;

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 25000;
  bench::TempDir dir("recluster");
  bench::InstalledDatabase database(dir / "kvr.db");
  const std::string mail = bench::record_archive_mail();

  const char* cities[] = {"北京", "广州", "深圳", "成都", "杭州", "武汉", "西安", "南京", "重庆", "天津"};
  {
    auto g = database.manager().connection().lock();
    auto& c = *g;
    (void)c.exec("BEGIN");
    auto ticket = c.prepare(
        "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type) VALUES (?1, ?2, "
        "?1, '机票')");
    auto act = c.prepare(
        "INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, start_city, end_city, amount, "
        "ticket_record_ids, source_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    using namespace std::chrono;
    const sys_days first = sys_days{2001y / January / 1d};
    int n = 0;
    auto add = [&](const char* type, const std::string& date, const char* from, const char* to, bool ticketed) {
      const std::string id = fmt::format("t{:06}", n++);
      if (ticketed) {
        ticket->reset();
        (void)ticket->bind_all(id, mail);
        (void)ticket->run();
      }
      act->reset();
      (void)act->bind_all("a" + id, type, date, from, to, 123.5, fmt::format("[\"{}\"]", id), "s" + id);
    (void)act->run();
    };
    for (int t = 0; t < trips; ++t) {
      const std::string date = bench::day_after(first, t);
      const char* city = cities[t % 10];
      add("flight", date, "上海", city, true);
      add("hotel_stay", date, city, city, false);
      add("dining", date, city, city, true);
      add("flight", date, city, "上海", true);
    }
    (void)c.exec("COMMIT");
  }

  // CPU seconds of this thread: on a shared machine they vary far less than
  // the wall clock, so changes are compared on them.
  auto cpu = [] { return bench::cpu_seconds(bench::CpuOf::thread); };
  auto g = database.manager().connection().lock();
  auto& c = *g;
  const double cpu_start = cpu();
  const auto start = bench::Clock::now();
  (void)c.exec("BEGIN");
  auto s = ai::trip_cluster::cluster_all_tickets_from_dwd(c);
  const auto mid = bench::Clock::now();
  (void)c.exec("COMMIT");
  std::fprintf(stderr, "bench_recluster: clustering %.2f s, commit %.2f s, cpu %.2f s\n",
               std::chrono::duration<double>(mid - start).count(), bench::seconds_since(mid), cpu() - cpu_start);
  const double secs = bench::seconds_since(start);
  if (!s || s->clusters_created != static_cast<std::uint64_t>(trips))
    bench::die("recluster failed: " + (s ? fmt::format("{} clusters", s->clusters_created) : s.error()));
  bench::print_figure("recluster_100k", secs, 2, "s");
  // KVR_BENCH_KEEP_DB=1 keeps the clustered database for timing single statements.
  if (std::getenv("KVR_BENCH_KEEP_DB")) dir.keep();
  return 0;
}
