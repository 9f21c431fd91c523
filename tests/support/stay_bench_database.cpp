/*
 * Sets up a throwaway database for a benchmark and installs it as the shared one. The constructor
 * migrates the file and seeds the parent rows, add_ticket hangs tickets from them, and the
 * destructor uninstalls and deletes it all.
 */
#include "support/stay_bench_database.h"

#include "db/migrations.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kvr::test_support {

BenchDatabase::BenchDatabase(std::string_view name) {
  // The random number keeps runs with the same name apart.
  dir_ = std::filesystem::temp_directory_path() / fmt::format("kvr_bench_{}_{}", name, std::random_device{}());
  std::filesystem::create_directories(dir_);
  auto m = db::testing::open_migrated(dir_ / "kvr.db");
  if (!m) {
    std::fprintf(stderr, "open: %s\n", m.error().c_str());
    std::exit(1);
  }
  manager_ = *m;
  db::testing::replace_database_manager(manager_);
  // Held to the end of the constructor. The inserts run from parent to child: run, detail, mail.
  auto g = manager_->connection().lock();
  (void)g->exec(
      "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', '2024-01-01');"
      "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
      "VALUES ('d', 'ar', 's', 'a@b', '2024-01-01');"
      "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('e', 'd', 's', 'u');");
}

BenchDatabase::~BenchDatabase() {
  // The shared manager and then this object's reference are let go before the files are removed.
  db::testing::replace_database_manager(nullptr);
  manager_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void BenchDatabase::add_ticket(util::sqlite::Connection& conn, const std::string& id, std::string_view type) {
  (void)conn.execute(
      "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type) "
      "VALUES (?1, 'e', ?1, ?2)",
      id, type);
}

std::string bench_day(int offset) {
  using namespace std::chrono;
  // Calendar arithmetic handles month ends and leap years: 59 gives 2020-02-29, 366 gives
  // 2021-01-01 and -1 gives 2019-12-31.
  year_month_day d{sys_days{2020y / January / 1d} + days{offset}};
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

}  // namespace kvr::test_support
