// Ticket command figures over the loopback bridge, on a generated database of
// 100,000 tickets: the newest 1000 of the ticket list, one ticket's detail,
// one content edit and the slowest of the three counts (medians).
#include "db/connection.h"
#include "lib/dispatch.h"
#include "support/bench_bridge.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kvr::bench::die;
using kvr::bench::median;

std::vector<std::string> ids_of(kvr::db::DatabaseManager& m, const char* sql) {
  auto g = m.connection().lock();
  auto st = g->prepare(sql);
  if (!st) die(st.error());
  std::vector<std::string> out;
  while (true) {
    auto has = st->step();
    if (!has || !*has) break;
    out.push_back(st->column_text_or_empty(0));
  }
  // main() takes indexes modulo the size of this list, so an empty one would divide by zero.
  if (out.empty()) die(std::string("no rows for ") + sql);
  return out;
}

}  // namespace

int main() {
  // Without this, writing to a socket the other end has closed would kill the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);
  const kvr::bench::TempDir dir("tickets");
  const auto manager = kvr::bench::open_ticket_mix(dir / "kvr.db", 100000, false);
  {
    // The inner block releases this lock before ids_of() takes the same connection's lock below.
    // ANALYZE gives SQLite's planner its table statistics before anything is timed.
    auto g = manager->connection().lock();
    (void)g->exec("ANALYZE");
    if (auto st = g->prepare("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL"))
      while (true) {
        auto has = st->step();
        if (!has || !*has) break;
        // Column 3 of EXPLAIN QUERY PLAN is the readable step. It goes to standard error, leaving
        // standard output to the figure lines.
        fmt::print(stderr, "ticket_commands: count plan {}\n", st->column_text_or_empty(3));
      }
  }
  // The handler below captures no manager, so the database has to be in the process's slot before
  // the first call.
  kvr::db::testing::replace_database_manager(manager);
  const auto flights = ids_of(*manager,
                              "SELECT ticket_record_id FROM archive_tickets WHERE ticket_type IN ('机票', '飞机行程单') "
                              "AND deleted_at IS NULL LIMIT 64");
  // The join keeps only tickets that have a folio row not marked deleted, for the edits below.
  const auto folios = ids_of(*manager,
                             "SELECT t.ticket_record_id FROM archive_tickets t JOIN hotel_folios f ON "
                             "f.ticket_record_id = t.ticket_record_id WHERE t.ticket_type = '酒店水单' AND "
                             "t.deleted_at IS NULL AND f.deleted_at IS NULL LIMIT 64");

  auto bridge = std::make_unique<kvr::bench::BenchBridge>(
      dir.path(), [](kvr::lib::Invoke call) { return kvr::lib::dispatch_command(std::move(call)); });
  // Times the whole round trip, from sending the request to having the reply's body. The clock
  // stops before the status check, and any status but 200 ends the program, so a failed call never
  // enters a median.
  auto timed = [&](const std::string& name, const std::string& body) {
    const auto t0 = kvr::bench::Clock::now();
    auto r = bridge->post(name, body);
    const double ms = kvr::bench::ms_since(t0);
    if (r.status != 200) die(name + " failed: " + (r.status ? r.body : std::string("no answer")));
    return ms;
  };

  std::vector<double> list, detail, update;
  // Three calls whose times are dropped, so that first-call costs stay out of the 15 measured
  // ones.
  for (int i = 0; i < 3; ++i) timed("db_list_tickets", R"({"limit":1000})");
  for (int i = 0; i < 15; ++i) list.push_back(timed("db_list_tickets", R"({"limit":1000})"));
  for (std::size_t i = 0; i < 200; ++i)
    detail.push_back(timed("get_ticket_detail", fmt::format(R"({{"ticketRecordId":"{}"}})", flights[i % flights.size()])));
  // The amount differs on each pass, so no edit repeats a value this loop has written: with 64
  // folios, the first gets 100.50, 164.50, 228.50 and 292.50.
  for (std::size_t i = 0; i < 200; ++i)
    update.push_back(timed("update_ticket_content",
                           fmt::format(R"({{"ticketRecordId":"{}","fieldUpdates":{{"total_amount":"{}.50"}}}})",
                                       folios[i % folios.size()], 100 + i)));
  // Only the largest of the three medians becomes a figure; standard error shows each one, to tell
  // which count it was.
  double slowest_count = 0;
  for (const char* name : {"db_get_ticket_count", "db_get_hotel_stay_count", "db_get_other_ticket_count"}) {
    std::vector<double> runs;
    for (int i = 0; i < 30; ++i) runs.push_back(timed(name, "{}"));
    fmt::print(stderr, "ticket_commands: {} median {:.3f} ms\n", name, median(runs));
    slowest_count = std::max(slowest_count, median(runs));
  }

  kvr::bench::print_figure("list_tickets_1000", median(list), 2, "ms");
  kvr::bench::print_figure("ticket_detail", median(detail), 3, "ms");
  kvr::bench::print_figure("update_ticket_content", median(update), 3, "ms");
  kvr::bench::print_figure("ticket_counts", slowest_count, 3, "ms");

  // The bridge stops before the slot is emptied, so no call can find it empty. `manager` is then
  // destroyed before `dir`, which was declared first, so the database is released before its
  // directory is removed.
  bridge.reset();
  kvr::db::testing::replace_database_manager(nullptr);
  return 0;
}
