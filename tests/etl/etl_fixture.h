// A migrated kvr.db in a temporary folder with the seed frame, the refresh
// run on its connection, and readers of warehouse rows as texts.
#pragma once

#include "db/etl/etl_run.h"
#include "lib/test_support.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::db::etl::test {

using Rows = std::vector<std::vector<std::string>>;
using kvr::test::etl_seed::add_ticket;
using kvr::test::etl_seed::insert_row;

class EtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = kvr::test::etl_seed::open_seed_database(dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
  }

  // The shared connection; the test thread is its only user.
  util::sqlite::Connection& conn() { return *guard(); }

  void exec(const std::string& sql) {
    auto r = conn().exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }

  // Runs the refresh and keeps its reports.
  std::expected<void, std::string> refresh() {
    reports_.clear();
    return run_full_statistics_etl(conn(), [this](EtlProgress p) { reports_.push_back(std::move(p)); });
  }

  // Every row of `sql`, each value as SQLite's text ("NULL" for NULL).
  Rows rows(const std::string& sql) {
    Rows out;
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error() << "\n" << sql;
    if (!st) return out;
    for (;;) {
      auto has = st->step();
      EXPECT_TRUE(has) << has.error();
      if (!has || !*has) return out;
      std::vector<std::string> row;
      for (int c = 0; c < st->column_count(); ++c) row.push_back(st->column_text(c).value_or("NULL"));
      out.push_back(std::move(row));
    }
  }
  std::int64_t count(const std::string& table) {
    auto n = conn().query_int64("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n) << n.error();
    return n ? n->value_or(-1) : -1;
  }

  SharedConnection::Guard& guard() {
    if (!guard_) guard_.emplace(manager_->connection().lock());
    return *guard_;
  }
  void release() { guard_.reset(); }

  kvr::test::TempDir dir_;
  std::shared_ptr<DatabaseManager> manager_;
  std::optional<SharedConnection::Guard> guard_;
  std::vector<EtlProgress> reports_;
};

}  // namespace kvr::db::etl::test
