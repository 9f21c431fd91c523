/*
 * Tests the frame that runs a body of SQL as one transaction on the shared connection, through its
 * ways out: commit, a returned error, a refused COMMIT, a refused BEGIN, an exception and no
 * database at all. The fixture installs a new database as the shared manager, which
 * run_store_operation finds without being handed it. The tests then look at that same connection
 * for rows left behind and a transaction still open. Error texts are compared whole, so the
 * operation's prefix and SQLite's own message both count.
 */
#include "archive_record_service/store_operation.h"

#include "db/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>

namespace kvr::archive_record_service {
namespace {

namespace fs = std::filesystem;

// A fresh database file with one table, installed as the shared connection.
class StoreOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kvr_frame_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto m = db::DatabaseManager::create(dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    auto g = manager_->connection().lock();
    // The constraints supply the failures: NOT NULL on t.v refuses a statement inside the body,
    // while the deferred reference from c to p lets the insert pass and refuses the COMMIT.
    ASSERT_TRUE(
        g->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                "CREATE TABLE c (id INTEGER PRIMARY KEY, "
                "  p_id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
    db::testing::replace_database_manager(manager_);
  }
  void TearDown() override {
    // Both holders of the manager let go before the folder is removed, so neither keeps the
    // database open while its files are deleted.
    db::testing::replace_database_manager(nullptr);
    manager_.reset();
    fs::remove_all(dir_);
  }
  std::int64_t count(const char* table) {
    auto g = manager_->connection().lock();
    // A failed query answers -1, which cannot pass for the 0 rows that the rollback tests expect.
    return g->query_int64(std::string("SELECT COUNT(*) FROM ") + table)->value_or(-1);
  }
  bool connection_in_transaction() { return manager_->connection().lock()->in_transaction(); }

  fs::path dir_;
  std::shared_ptr<db::DatabaseManager> manager_;
};

// The body keeps only the pointer, so v must outlive the operation; string literals do. Its value
// is the new rowid, 1 for the first row of a fresh table.
auto insert_value(const char* v) {
  return [v](Connection& c) -> StoreResult<std::int64_t> {
    if (auto r = c.execute("INSERT INTO t (v) VALUES (?1)", v); !r) return std::unexpected(r.error());
    return c.last_insert_rowid();
  };
}

TEST_F(StoreOperationTest, CommitsTheBodyAndReturnsItsValue) {
  auto r = run_store_operation("写入失败: ", insert_value("a"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(count("t"), 1);
  EXPECT_FALSE(connection_in_transaction());

  // An update that matches nothing is a success.
  auto u =
      run_store_operation("更新失败: ", [](Connection& c) { return c.execute("UPDATE t SET v = 'x' WHERE id = 99"); });
  EXPECT_TRUE(u);
}

TEST_F(StoreOperationTest, UnsetManagerAnswersUnprefixedAndNeverRunsTheBody) {
  // Only the shared slot is emptied; manager_ still holds the database.
  db::testing::replace_database_manager(nullptr);
  bool ran = false;
  auto r = run_store_operation("写入失败: ", [&](Connection&) -> StoreResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据库未初始化");
  EXPECT_FALSE(ran);
}

TEST_F(StoreOperationTest, FailingBodyIsRolledBackWithPrefixedError) {
  auto r = run_store_operation("写入失败: ", [](Connection& c) -> StoreResult<void> {
    // This insert succeeds before the next one fails, so a count of 0 shows that the earlier row
    // was undone too.
    if (auto a = c.execute("INSERT INTO t (v) VALUES ('kept?')"); !a) return a;
    return c.execute("INSERT INTO t (v) VALUES (NULL)");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入失败: NOT NULL constraint failed: t.v");
  EXPECT_EQ(count("t"), 0);
  EXPECT_FALSE(connection_in_transaction());

  auto p =
      run_store_operation("保存失败: ", [](Connection&) -> StoreResult<int> { return plain_failure("找不到记录"); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "保存失败: Invalid parameter name: 找不到记录");
}

TEST_F(StoreOperationTest, FailedCommitLeavesNoChangeAndAutocommitRestored) {
  // A deferred foreign key is checked only at COMMIT.
  auto r =
      run_store_operation("提交失败: ", [](Connection& c) { return c.execute("INSERT INTO c (p_id) VALUES (7)"); });
  // Table p is empty, so 7 has no parent row. SQLite keeps the transaction open after such a
  // refused COMMIT, and the frame has to roll it back itself.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "提交失败: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("c"), 0);
  EXPECT_FALSE(connection_in_transaction());
  // Were the transaction still open, this operation's BEGIN would fail.
  EXPECT_TRUE(run_store_operation("写入失败: ", insert_value("next")));
}

TEST_F(StoreOperationTest, FailedBeginSendsNoRollback) {
  // An outer transaction left open on the connection makes BEGIN fail; the
  // frame must not roll back what it did not open.
  { ASSERT_TRUE(manager_->connection().lock()->exec("BEGIN; INSERT INTO t (v) VALUES ('outer');")); }
  bool ran = false;
  auto r = run_store_operation("开始失败: ", [&](Connection&) -> StoreResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "开始失败: cannot start a transaction within a transaction");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(connection_in_transaction());
  // COMMIT succeeds only if the outer transaction survived, and the count of 1 is its own row.
  ASSERT_TRUE(manager_->connection().lock()->exec("COMMIT"));
  EXPECT_EQ(count("t"), 1);
}

TEST_F(StoreOperationTest, AbnormalBodyRollsBackPoisonsAndLaterOperationsRecover) {
  EXPECT_THROW(run_store_operation("写入失败: ",
                                   [](Connection& c) -> StoreResult<void> {
                                     (void)c.execute("INSERT INTO t (v) VALUES ('lost')");
                                     throw std::runtime_error("could not retrieve random bytes for uuid: test");
                                   }),
               std::runtime_error);
  EXPECT_TRUE(manager_->connection().is_poisoned());
  EXPECT_FALSE(connection_in_transaction());

  auto r = run_store_operation("写入失败: ", insert_value("after"));
  ASSERT_TRUE(r) << r.error();
  // The one row is 'after': 'lost' was rolled back, and the poison mark did not stop the later
  // operation.
  EXPECT_EQ(count("t"), 1);
  // The mark stays for the rest of the process.
  EXPECT_TRUE(manager_->connection().is_poisoned());
}

}  // namespace
}  // namespace kvr::archive_record_service
