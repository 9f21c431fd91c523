// A migrated database with one archive run, detail and mail, and helpers that
// seed tickets and typed rows with plain SQL, for the ticket command tests.
#pragma once

#include "support/command_db_fixture.h"
#include "support/trip_seed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kvr::test {

class TicketCommandTest : public CommandDbTest {
 protected:
  void SetUp() override {
    CommandDbTest::SetUp();
    mail_ = seed_archive_mail();
  }

  // A live ticket of the seeded mail.
  void ticket(const std::string& id, const std::string& type, const std::optional<std::string>& ocr = std::nullopt,
              const std::optional<std::string>& path = std::nullopt) {
    auto g = manager_->connection().lock();
    seed_archive_ticket(*g, mail_, id, type, ocr, "", path);
  }

  // Runs SQL with bound text values.
  template <class... A>
  void run(const std::string& sql, const A&... args) {
    auto g = manager_->connection().lock();
    auto r = g->execute(sql, args...);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  template <class... A>
  std::optional<std::string> q(const std::string& sql, const A&... args) {
    auto g = manager_->connection().lock();
    auto r = g->query_text(sql, args...);
    EXPECT_TRUE(r) << r.error() << "\n" << sql;
    return r ? *r : std::nullopt;
  }
  template <class... A>
  std::int64_t n(const std::string& sql, const A&... args) {
    auto g = manager_->connection().lock();
    auto r = g->query_int64(sql, args...);
    EXPECT_TRUE(r) << r.error() << "\n" << sql;
    return r && *r ? **r : -1;
  }

  // Runs SQL with foreign key checks off (rows whose owners are missing).
  void run_unchecked(const std::string& sql) {
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->exec("PRAGMA foreign_keys = OFF"));
    auto r = g->exec(sql);
    (void)g->exec("PRAGMA foreign_keys = ON");
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }

  // The answer as JSON, keys in the answer's order; fails the test on an error answer.
  nlohmann::ordered_json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : nlohmann::ordered_json();
  }
  // The error text; fails the test on a success answer.
  std::string err(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  std::string mail_;
};

}  // namespace kvr::test
