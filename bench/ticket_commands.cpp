// Ticket command figures over the loopback bridge, on a generated database of
// 100,000 tickets: the newest 1000 of the ticket list, one ticket's detail,
// one content edit and the slowest of the three counts (medians).
#include "db/connection.h"
#include "lib/dispatch.h"
#include "shell/desktop_app.h"
#include "shell/shell.h"
#include "support/etl_seed.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace seed = kvr::test::etl_seed;
constexpr const char* kKey = "bench-key-ticket-commands";

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "ticket_commands: {}\n", why);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  if (out.empty()) die(std::string("no rows for ") + sql);
  return out;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kvr-bench-tickets-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::filesystem::path dir(tmpl);

  auto manager = seed::open_seed_database(dir / "kvr.db");
  if (!manager) die(manager.error());
  {
    auto g = (*manager)->connection().lock();
    auto mix = seed::generate_ticket_mix(*g, seed::TicketMix{100000, 42});
    if (!mix) die(mix.error());
    (void)g->exec("ANALYZE");
    if (auto st = g->prepare("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL"))
      while (true) {
        auto has = st->step();
        if (!has || !*has) break;
        fmt::print(stderr, "ticket_commands: count plan {}\n", st->column_text_or_empty(3));
      }
  }
  kvr::db::testing::replace_database_manager(*manager);
  const auto flights = ids_of(**manager,
                              "SELECT ticket_record_id FROM archive_tickets WHERE ticket_type IN ('机票', '飞机行程单') "
                              "AND deleted_at IS NULL LIMIT 64");
  const auto folios = ids_of(**manager,
                             "SELECT t.ticket_record_id FROM archive_tickets t JOIN hotel_folios f ON "
                             "f.ticket_record_id = t.ticket_record_id WHERE t.ticket_type = '酒店水单' AND "
                             "t.deleted_at IS NULL AND f.deleted_at IS NULL LIMIT 64");

  kvr::shell::ShellBuilder b(kKey);
  kvr::shell::register_default_plugins(b);
  b.invoke_handler([](kvr::lib::Invoke call) { return kvr::lib::dispatch_command(std::move(call)); });
  kvr::shell::RunOptions opt;
  opt.data_dir = dir / "data";
  opt.local_data_dir = dir / "local";
  auto context = kvr::shell::build_app_context(&kvr::shell::EMBEDDED_ASSETS);
  if (!context) die(context.error());
  auto shell = b.build(std::move(*context), opt);
  if (!shell) die(shell.error());
  httplib::Client cli("127.0.0.1", (*shell)->bridge().port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(60, 0);
  const httplib::Headers h{{"X-Invoke-Key", kKey}, {"Origin", (*shell)->bridge().origin()}};

  auto timed = [&](const std::string& name, const std::string& body) {
    const auto t0 = Clock::now();
    auto r = cli.Post("/invoke/" + name, h, body, "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || r->status != 200) die(name + " failed: " + (r ? r->body : std::string("no answer")));
    return ms;
  };

  std::vector<double> list, detail, update;
  for (int i = 0; i < 3; ++i) timed("db_list_tickets", R"({"limit":1000})");
  for (int i = 0; i < 15; ++i) list.push_back(timed("db_list_tickets", R"({"limit":1000})"));
  for (std::size_t i = 0; i < 200; ++i)
    detail.push_back(timed("get_ticket_detail", fmt::format(R"({{"ticketRecordId":"{}"}})", flights[i % flights.size()])));
  for (std::size_t i = 0; i < 200; ++i)
    update.push_back(timed("update_ticket_content",
                           fmt::format(R"({{"ticketRecordId":"{}","fieldUpdates":{{"total_amount":"{}.50"}}}})",
                                       folios[i % folios.size()], 100 + i)));
  double slowest_count = 0;
  for (const char* name : {"db_get_ticket_count", "db_get_hotel_stay_count", "db_get_other_ticket_count"}) {
    std::vector<double> runs;
    for (int i = 0; i < 30; ++i) runs.push_back(timed(name, "{}"));
    fmt::print(stderr, "ticket_commands: {} median {:.3f} ms\n", name, median(runs));
    slowest_count = std::max(slowest_count, median(runs));
  }

  fmt::print("bench list_tickets_1000: {:.2f} ms\n", median(list));
  fmt::print("bench ticket_detail: {:.3f} ms\n", median(detail));
  fmt::print("bench update_ticket_content: {:.3f} ms\n", median(update));
  fmt::print("bench ticket_counts: {:.3f} ms\n", slowest_count);

  shell->reset();
  kvr::db::testing::replace_database_manager(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
