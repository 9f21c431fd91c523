// A migrated database file in a temp dir with its shared connection held, and
// the archive chain that typed rows need above them.
#pragma once

#include "db/migrations.h"
#include "db/schema_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kvr::db::test {

// Opens a migrated database in a temporary directory and keeps its connection locked for the
// object's whole life, so that a test inserts and reads rows through one connection. The
// constructor has to succeed first, as the other methods go through the guard it fills. Members
// are destroyed in reverse order: guard, manager, directory.
class MigratedDb {
 public:
  MigratedDb() {
    auto m = db::testing::open_migrated(dir_.file("kvr.db"));
    EXPECT_TRUE(m) << m.error();
    if (m) {
      manager_ = *m;
      guard_.emplace(manager_->connection().lock());
    }
  }
  util::sqlite::Connection& conn() { return **guard_; }

  // Inserts an `archive_tickets` row (and its mail chain once).
  void add_ticket(const std::string& ticket_record_id) {
    auto r = conn().exec(
        "INSERT OR IGNORE INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', 'now');"
        "INSERT OR IGNORE INTO archive_details (detail_id, archive_id, server_name, email_address, "
        "server_task_start_time) VALUES ('ad', 'ar', 's', 'a@b', 'now');"
        "INSERT OR IGNORE INTO archive_emails (email_record_id, detail_id, server_id, email_uid) "
        "VALUES ('em', 'ad', 'srv', 'uid');");
    ASSERT_TRUE(r) << r.error();
    // A plain INSERT: repeating an id fails on the primary key, whereas the fixed chain above is
    // ignored when it is already there.
    auto t = conn().execute(
        "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type) "
        "VALUES (?1, 'em', 'f.pdf', 'x')",
        ticket_record_id);
    ASSERT_TRUE(t) << t.error();
  }

  void exec(const std::string& sql) {
    auto r = conn().exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto r = conn().query_text(sql);
    EXPECT_TRUE(r) << r.error();
    // A failed query and an empty result both read "<null>"; the failure is also reported above.
    return r && *r ? **r : std::string("<null>");
  }
  std::int64_t count(const std::string& sql) {
    auto r = conn().query_int64(sql);
    EXPECT_TRUE(r) << r.error();
    // No COUNT gives -1, so a failure stays distinct from 0.
    return r && *r ? **r : -1;
  }

 private:
  TempDir dir_;
  std::shared_ptr<DatabaseManager> manager_;
  std::optional<SharedConnection::Guard> guard_;
};

}  // namespace kvr::db::test
