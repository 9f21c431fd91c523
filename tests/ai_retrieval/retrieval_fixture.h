// A migrated kvr.db in a private folder with the seed archive frame, and
// helpers to write tickets and warehouse rows for the retrieval tests.
#pragma once

#include "db/connection.h"
#include "lib/test_support.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kvr::test::retrieval {

using etl_seed::add_ticket;
using etl_seed::insert_row;

class RetrievalDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = etl_seed::open_seed_database(path());
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
  }
  std::filesystem::path path() const { return dir_.path() / "kvr.db"; }
  util::sqlite::Connection& conn() {
    if (!guard_) guard_.emplace(manager_->connection().lock());
    return **guard_;
  }
  void exec(const std::string& sql) {
    auto r = conn().exec(sql);
    ASSERT_TRUE(r) << r.error();
  }

  TempDir dir_;
  std::shared_ptr<db::DatabaseManager> manager_;
  std::optional<decltype(std::declval<db::SharedConnection&>().lock())> guard_;
};

}  // namespace kvr::test::retrieval
