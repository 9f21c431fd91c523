// The archive store on a real database file: saving archived tickets with
// their runs, server details and mails through the store operations, beside
// SQLite's own insert loop of the same rows into the same schema (the floor:
// what the store costs above SQLite itself), and the soft delete of one run
// of 1,000 tickets with its typed rows, stays and trips.
#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "archive_record_service/archive_soft_delete.h"
#include "archive_record_service/archive_tickets.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "support/bench_database.h"
#include "support/bench_support.h"
#include "util/crypto.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ars = kvr::archive_record_service;
using SteadyClock = kvr::bench::Clock;
using kvr::bench::seconds_since;

[[noreturn]] void fail(const std::string& what) { kvr::bench::die(what); }

// Saves `tickets` tickets, one per mail, spread over `runs` runs of two server
// details each; answers the ticket record ids.
std::vector<std::string> save_tickets(int runs, int tickets, const std::string& tag) {
  std::vector<std::string> ids;
  ids.reserve(tickets);
  const int per_detail = tickets / (runs * 2);
  for (int r = 0; r < runs; ++r) {
    auto run = ars::create_archive_record("manual", std::string("2024-01-01"), std::string("2024-01-31"), {}, {}, {});
    if (!run) fail(run.error());
    for (int d = 0; d < 2; ++d) {
      auto detail = ars::create_archive_detail(*run, "imap", "bench@example.com");
      if (!detail) fail(detail.error());
      for (int m = 0; m < per_detail; ++m) {
        std::string uid = fmt::format("{}-{}-{}-{}", tag, r, d, m);
        auto mail = ars::upsert_archive_email(*detail, "server-" + std::to_string(d), uid, "电子发票", {},
                                              "noreply@example.com", "2024-01-15 10:00:00", std::string("火车票"), 1);
        if (!mail) fail(mail.error());
        auto ticket = ars::save_archive_ticket(mail->email_record_id, "火车票-" + uid, "火车票",
                                               "/data/attachments/" + uid + "/ticket.pdf");
        if (!ticket) fail(ticket.error());
        if (!*ticket) fail("no ticket row");
        ids.push_back(**ticket);
      }
      if (auto c = ars::complete_archive_detail(*detail, per_detail, per_detail, 0, per_detail, per_detail, "completed",
                                                std::nullopt);
          !c)
        fail(c.error());
    }
    if (auto c = ars::complete_archive_task(*run, "completed", std::nullopt); !c) fail(c.error());
  }
  return ids;
}

// The rows save_tickets writes (runs, details, mails, tickets), inserted by
// plain prepared statements straight through SQLite's API, each row committed
// on its own as the store commits each save, on a database of the same schema
// whose connection is set up as the store's is (log mode, sync level, foreign
// keys, caches, checkpoints off the writer's path); answers tickets per second.
double sqlite_floor(const fs::path& file, int runs, int tickets) {
  auto migrated = kvr::db::testing::open_migrated(file);
  if (!migrated) fail(migrated.error());
  auto guard = (*migrated)->connection().lock();
  sqlite3* db = guard->raw();
  auto check = [&](int rc, int want) {
    if (rc != want) fail(fmt::format("floor: {}", sqlite3_errmsg(db)));
  };
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), SQLITE_OK);
    return st;
  };
  sqlite3_stmt* run_row = prepare(
      "INSERT INTO archive_records (archive_id, run_mode, task_start_time, email_start_date, email_end_date, "
      "status) VALUES (?1, 'manual', '2024-02-01 09:00:00', '2024-01-01', '2024-01-31', 'running')");
  sqlite3_stmt* detail_row = prepare(
      "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time, "
      "server_status) VALUES (?1, ?2, 'imap', 'bench@example.com', '2024-02-01 09:00:00', 'running')");
  sqlite3_stmt* mail_row = prepare(
      "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid, email_subject, "
      "sender_address, received_time, ticket_type, attachment_count, downloaded_attachment_count, scan_time, "
      "source) VALUES (?1, ?2, ?3, ?4, '电子发票', 'noreply@example.com', '2024-01-15 10:00:00', '火车票', 1, 0, "
      "'2024-02-01 09:00:00', 'email')");
  sqlite3_stmt* ticket_row = prepare(
      "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, attachment_type, "
      "local_path, ocr_status) VALUES (?1, ?2, ?3, '火车票', 'pdf', ?4, 'pending')");
  auto run = [&](sqlite3_stmt* st, std::initializer_list<std::string_view> values) {
    int i = 0;
    for (std::string_view v : values)
      check(sqlite3_bind_text(st, ++i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT), SQLITE_OK);
    check(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  };

  const int per_detail = tickets / (runs * 2);
  const auto start = SteadyClock::now();
  for (int r = 0; r < runs; ++r) {
    const std::string run_id = kvr::util::uuid_v4();
    run(run_row, {run_id});
    for (int d = 0; d < 2; ++d) {
      const std::string detail_id = kvr::util::uuid_v4();
      run(detail_row, {detail_id, run_id});
      for (int m = 0; m < per_detail; ++m) {
        const std::string uid = fmt::format("floor-{}-{}-{}", r, d, m);
        const std::string mail_id = kvr::util::uuid_v4();
        run(mail_row, {mail_id, detail_id, "server-" + std::to_string(d), uid});
        run(ticket_row, {kvr::util::uuid_v4(), mail_id, "火车票-" + uid, "/data/attachments/" + uid + "/ticket.pdf"});
      }
    }
  }
  const double seconds = seconds_since(start);
  for (sqlite3_stmt* st : {run_row, detail_row, mail_row, ticket_row}) sqlite3_finalize(st);
  return tickets / seconds;
}

}  // namespace

int main() {
  kvr::bench::TempDir dir("archive-store");
  kvr::bench::InstalledDatabase database(dir / "kvr.db");

  constexpr int kTickets = 10000;
  auto start = SteadyClock::now();
  save_tickets(10, kTickets, "save");
  double save_seconds = seconds_since(start);
  // Saves with their mails and details, kTickets tickets.
  kvr::bench::print_figure("archive_store_saves", kTickets / save_seconds, 0, "tickets/s");
  // The same rows through SQLite alone, in this run.
  kvr::bench::print_figure("archive_store_sqlite_floor", sqlite_floor(dir / "floor.db", 10, kTickets), 0, "tickets/s");

  // One run of 1,000 tickets with typed rows, stays and trips to repair.
  auto run_ids = save_tickets(1, 1000, "cascade");
  {
    auto g = database.manager().connection().lock();
    if (auto r = g->exec("BEGIN"); !r) fail(r.error());
    for (std::size_t i = 0; i < run_ids.size(); ++i) {
      const std::string& t = run_ids[i];
      std::string id = fmt::format("typed-{}", i);
      std::optional<std::string> err;
      auto run_sql = [&](const std::string& sql, auto... args) {
        if (auto r = g->execute(sql, args...); !r && !err) err = r.error();
      };
      switch (i % 4) {
        case 0: run_sql("INSERT INTO train_tickets (ticket_id, ticket_record_id) VALUES (?1, ?2)", id, t); break;
        case 1:
          run_sql("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number) VALUES (?1, ?2, ?1)", id,
                  t);
          run_sql("INSERT INTO hotel_stays (stay_id, related_invoice_ids) VALUES (?1, ?2)", "stay-" + id, id);
          break;
        case 2:
          run_sql(
              "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number) VALUES (?1, ?2, ?1)",
              id, t);
          run_sql("INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids) VALUES (?1, ?2)", "trip-" + id, id);
          run_sql("INSERT INTO trip_invoice_links (trip_id, invoice_id) VALUES (?1, ?2)", "trip-" + id, id);
          break;
        default: run_sql("INSERT INTO hotel_folios (folio_id, ticket_record_id) VALUES (?1, ?2)", id, t); break;
      }
      if (err) fail(*err);
    }
    if (auto r = g->exec("COMMIT"); !r) fail(r.error());
  }
  auto run_of = [&]() -> std::string {
    auto g = database.manager().connection().lock();
    auto id = g->query_text(
        "SELECT ad.archive_id FROM archive_tickets t JOIN archive_emails e ON t.email_record_id = e.email_record_id "
        "JOIN archive_details ad ON e.detail_id = ad.detail_id WHERE t.ticket_record_id = ?1",
        run_ids.front());
    if (!id || !*id) fail("run of the cascade tickets not found");
    return **id;
  }();

  start = SteadyClock::now();
  auto counts = ars::run_store_operation("级联软删除归档记录失败: ", [&](ars::Connection& c) {
    return ars::soft_delete_archive_record_cascade(c, run_of);
  });
  double cascade_seconds = seconds_since(start);
  if (!counts) fail(counts.error());
  if (counts->tickets != 1000) fail(fmt::format("cascade deleted {} tickets", counts->tickets));
  // The soft delete of a run of 1,000 tickets, its stays repaired.
  kvr::bench::print_figure("archive_store_run_delete", cascade_seconds * 1000, 1, "ms");
  return 0;
}
