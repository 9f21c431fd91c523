/*
 * Opens SQLite files for the benchmarks and fills them with the rows they need. InstalledDatabase
 * puts its manager in the process-wide slot, which record_archive_mail() relies on: it takes no
 * connection and so needs a database installed first. BenchDatabase writes fixed parent rows by
 * SQL instead, and open_ticket_mix() returns a filled manager that the caller must install.
 */
#include "support/bench_database.h"

#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "db/etl/etl_run.h"
#include "db/migrations.h"
#include "support/etl_seed.h"

#include <fmt/format.h>

namespace kvr::bench {

InstalledDatabase::InstalledDatabase(const std::filesystem::path& file) {
  auto m = db::testing::open_migrated(file);
  if (!m) die(fmt::format("open: {}", m.error()));
  manager_ = std::move(*m);
  db::testing::replace_database_manager(manager_);
}

InstalledDatabase::~InstalledDatabase() {
  // The slot is emptied while the manager is still alive; the connection then closes once the last
  // copy taken from shared() is gone too.
  db::testing::replace_database_manager(nullptr);
  manager_.reset();
}

std::string record_archive_mail() {
  namespace ars = archive_record_service;
  auto run = ars::create_archive_record("manual", {}, {}, {}, {}, {});
  if (!run) die(run.error());
  // Each step takes the id that the one before returned, so the order run, detail, mail is fixed.
  auto detail = ars::create_archive_detail(*run, "imap", "a@example.com");
  if (!detail) die(detail.error());
  auto mail = ars::upsert_archive_email(*detail, "srv", "u", "s", {}, "a", "t", {}, 1);
  if (!mail) die(mail.error());
  return mail->email_record_id;
}

// The rows go in parent before child, each naming the one above by its fixed id, so add_ticket()
// can use 'e' without a lookup.
BenchDatabase::BenchDatabase(std::string_view name) : dir_(name), database_(dir_ / "kvr.db") {
  auto g = manager().connection().lock();
  if (auto r = g->exec(
          "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', '2024-01-01');"
          "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
          "VALUES ('d', 'ar', 's', 'a@b', '2024-01-01');"
          "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('e', 'd', 's', 'u');");
      !r)
    die(r.error());
}

// ?1 is bound once and used twice: the ticket's name equals its id.
void BenchDatabase::add_ticket(util::sqlite::Connection& conn, const std::string& id, std::string_view type) {
  (void)conn.execute(
      "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type) "
      "VALUES (?1, 'e', ?1, ?2)",
      id, type);
}

std::string day_after(std::chrono::sys_days first, int offset) {
  // Adding whole days before converting lets the calendar carry: from 2020-01-01, offset 31 gives
  // 2020-02-01 and offset 59 gives 2020-02-29.
  const std::chrono::year_month_day d{first + std::chrono::days{offset}};
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::string bench_day(int offset) {
  using namespace std::chrono;
  return day_after(sys_days{2020y / January / 1d}, offset);
}

std::shared_ptr<db::DatabaseManager> open_ticket_mix(const std::filesystem::path& file, std::size_t tickets,
                                                     bool refreshed, bool scattered) {
  namespace seed = test::etl_seed;
  auto m = seed::open_seed_database(file);
  if (!m) die(m.error());
  auto g = (*m)->connection().lock();
  const auto layout = scattered ? seed::MixLayout::scattered : seed::MixLayout::trips;
  if (auto mix = seed::generate_ticket_mix(*g, seed::TicketMix{tickets, 42, layout}); !mix) die(mix.error());
  if (refreshed)
    if (auto r = db::etl::run_full_statistics_etl(*g, nullptr); !r) die(r.error());
  // Copies the shared pointer, so the manager outlives `m`; the lock is released on return,
  // leaving the connection free for the caller.
  return *m;
}

}  // namespace kvr::bench
