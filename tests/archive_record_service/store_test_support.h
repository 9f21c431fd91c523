// A migrated database file in a fresh temp directory, installed as the shared
// connection for the test, with small helpers to seed and inspect rows.
#pragma once

#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "archive_record_service/archive_tickets.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "util/clock.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kvr::archive_record_service::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("kvr_store_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    auto m = db::testing::open_migrated(dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    db::testing::replace_database_manager(manager_);
  }

  void TearDown() override {
    util::Clock::set(std::nullopt);
    db::testing::replace_database_manager(nullptr);
    manager_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs statements directly on the shared connection (seeding, inspection).
  void exec(const std::string& sql) {
    auto g = manager_->connection().lock();
    auto r = g->exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  template <class... Args>
  std::optional<std::string> text(const std::string& sql, const Args&... args) {
    auto g = manager_->connection().lock();
    auto r = g->query_text(sql, args...);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  template <class... Args>
  std::int64_t count(const std::string& sql, const Args&... args) {
    auto g = manager_->connection().lock();
    auto r = g->query_int64(sql, args...);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : -1;
  }
  // Every row of a one-column query as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    auto g = manager_->connection().lock();
    std::vector<std::string> out;
    auto st = g->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    while (true) {
      auto has = st->step();
      EXPECT_TRUE(has) << has.error();
      if (!has || !*has) break;
      out.push_back(st->column_text(0).value_or("NULL"));
    }
    return out;
  }
  // Runs `body` on the locked shared connection inside a transaction that is
  // committed afterwards (the callers' frame, for connection-level pieces).
  template <class Body>
  auto in_transaction(Body&& body) {
    auto g = manager_->connection().lock();
    EXPECT_TRUE(g->exec("BEGIN"));
    auto r = body(*g);
    EXPECT_TRUE(g->exec(r ? "COMMIT" : "ROLLBACK"));
    return r;
  }

  // A file of `bytes` at `name` under the test's folder; answers its path.
  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // A run with one server detail; answers the run id and sets last_detail_.
  std::string seed_run() {
    auto run = create_archive_record("manual", {}, {}, {}, {}, {});
    EXPECT_TRUE(run) << run.error();
    auto detail = create_archive_detail(*run, "imap", "a@example.com");
    EXPECT_TRUE(detail) << detail.error();
    last_detail_ = detail.value_or("");
    return run.value_or("");
  }
  // A mail under the last seeded detail (a new run when there is none).
  std::string seed_mail(const std::string& uid = "uid-1") {
    if (last_detail_.empty()) seed_run();
    auto mail = upsert_archive_email(last_detail_, "srv", uid, "主题", {}, "s@example.com", "2024-03-05", {}, 1);
    EXPECT_TRUE(mail) << mail.error();
    return mail ? mail->email_record_id : std::string();
  }
  // A ticket file of a new mail under the last detail; answers its record id.
  std::string seed_ticket(const std::string& type, const std::string& name = "") {
    std::string mail = seed_mail("uid-" + std::to_string(++seeded_));
    auto id = save_archive_ticket(mail, name.empty() ? "t" + std::to_string(seeded_) : name, type,
                                  "/files/" + std::to_string(seeded_) + ".pdf");
    EXPECT_TRUE(id && *id) << (id ? "no row" : id.error());
    return id ? id->value_or("") : "";
  }

  std::filesystem::path dir_;
  std::shared_ptr<db::DatabaseManager> manager_;
  std::string last_detail_;
  int seeded_ = 0;
};

// Sets TZ for the test's lifetime (restored afterwards).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A UTC instant from its calendar text "YYYY-MM-DD HH:MM:SS".
inline util::Clock::time_point utc_instant(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace kvr::archive_record_service::test
