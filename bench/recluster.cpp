// Re-clusters 100,000 warehouse travel activities (25,000 round trips from
// 上海: outward flight, hotel stay, dining, return flight; one trip a day)
// on a migrated database file inside one transaction, as the console tool
// does, and prints the seconds taken.

#include "ai/trip_cluster/reclustering.h"
#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "db/connection.h"
#include "db/migrations.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <sys/resource.h>

using namespace kvr;

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 25000;
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr_bench_recluster_{}", rd());
  fs::create_directories(dir);
  auto manager = db::testing::open_migrated(dir / "kvr.db");
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().c_str());
    return 1;
  }
  db::testing::replace_database_manager(*manager);
  auto run = archive_record_service::create_archive_record("manual", {}, {}, {}, {}, {});
  auto detail = archive_record_service::create_archive_detail(*run, "imap", "a@example.com");
  auto mail = archive_record_service::upsert_archive_email(*detail, "srv", "u", "s", {}, "a", "t", {}, 1);

  const char* cities[] = {"北京", "广州", "深圳", "成都", "杭州", "武汉", "西安", "南京", "重庆", "天津"};
  {
    auto g = (*manager)->connection().lock();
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
        (void)ticket->bind_all(id, mail->email_record_id);
        (void)ticket->run();
      }
      act->reset();
      (void)act->bind_all("a" + id, type, date, from, to, 123.5, fmt::format("[\"{}\"]", id), "s" + id);
    (void)act->run();
    };
    for (int t = 0; t < trips; ++t) {
      const year_month_day d{first + days{t}};
      const std::string date = fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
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
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  auto g = (*manager)->connection().lock();
  auto& c = *g;
  const double cpu_start = cpu();
  const auto start = std::chrono::steady_clock::now();
  (void)c.exec("BEGIN");
  auto s = ai::trip_cluster::cluster_all_tickets_from_dwd(c);
  const auto mid = std::chrono::steady_clock::now();
  (void)c.exec("COMMIT");
  std::fprintf(stderr, "bench_recluster: clustering %.2f s, commit %.2f s, cpu %.2f s\n",
               std::chrono::duration<double>(mid - start).count(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - mid).count(), cpu() - cpu_start);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s || s->clusters_created != static_cast<std::uint64_t>(trips)) {
    std::fprintf(stderr, "recluster failed: %s\n", s ? fmt::format("{} clusters", s->clusters_created).c_str() : s.error().c_str());
    return 1;
  }
  std::printf("bench recluster_100k: %s s\n", fmt::format("{:.2f}", secs).c_str());
  db::testing::replace_database_manager(nullptr);
  std::error_code ec;
  // KVR_BENCH_KEEP_DB=1 keeps the clustered database for timing single statements.
  if (std::getenv("KVR_BENCH_KEEP_DB"))
    std::fprintf(stderr, "bench_recluster: database kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir, ec);
  return 0;
}
