// sync_cluster_to_dwd on its own: which memberships it copies, its row count,
// and that every failure leaves dwd_cluster_ticket as it was.
#include "ai/trip_cluster/cluster_sync.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace kvr::rebuild::test {
namespace {

namespace fs = std::filesystem;
namespace seed = kvr::test::etl_seed;
using ai::trip_cluster::sync_cluster_to_dwd;

// Seeds a fresh on-disk database for each test, runs the sync on it and reads dwd_cluster_ticket
// back as one string. The seed mixes one membership that qualifies with several that must be
// dropped, plus a stale target row. The helpers take the connection's guard for one call and
// release it on return, so a test takes its own guard only after its last helper call in that
// scope. The failure test reuses one database throughout, so its steps depend on their order.
class ClusterSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("kvr-cluster-sync-{}-{}", ::getpid(), rd());
    fs::create_directories(dir_);
    auto m = seed::open_seed_database(dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    auto g = manager_->connection().lock();
    auto& c = *g;
    for (auto [id, deleted] : {std::pair{"t-live", false}, {"t-deleted", true}, {"t-other", false}})
      ASSERT_TRUE(seed::add_ticket(c, id, "机票", nullptr, deleted ? seed::Value("2024-05-01") : seed::Value()));
    ASSERT_TRUE(c.exec(
        "INSERT INTO trip_clusters (cluster_id, start_date, end_date, city_name, deleted_at) VALUES "
        "('c-live', '2024-03-01', '2024-03-04', '北京、天津', NULL), "
        "('c-gone', '2024-02-01', '2024-02-02', '广州', '2024-04-01 00:00:00');"
        "INSERT INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES "
        "('c-live', 't-live', '2024-03-01'), ('c-live', 't-deleted', '2024-03-02'), "
        "('c-gone', 't-other', '2024-02-01');"
        "PRAGMA foreign_keys = OFF;"
        "INSERT INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES "
        "('c-live', 't-ghost', '2024-03-03'), ('c-nowhere', 't-other', '2024-03-03');"
        "PRAGMA foreign_keys = ON;"
        "INSERT INTO dwd_cluster_ticket (cluster_id, ticket_record_id) VALUES ('c-stale', 't-other')"));
  }
  void TearDown() override {
    manager_.reset();
    fs::remove_all(dir_);
  }

  std::string table() {
    auto g = manager_->connection().lock();
    // The inner ORDER BY keeps the joined text stable. An aggregate without GROUP BY yields one
    // row even for an empty table, so step() must find one.
    auto st = g->prepare(
        "SELECT group_concat(cluster_id || ',' || ticket_record_id || ',' || ticket_date || ',' || "
        "cluster_start_date || ',' || cluster_end_date || ',' || cluster_city, ';') FROM "
        "(SELECT * FROM dwd_cluster_ticket ORDER BY cluster_id, ticket_record_id)");
    EXPECT_TRUE(st);
    auto has = st->step();
    EXPECT_TRUE(has && *has);
    return st->column_text(0).value_or("");
  }
  std::expected<std::int64_t, std::string> sync() {
    auto g = manager_->connection().lock();
    return sync_cluster_to_dwd(*g);
  }
  // A failed ASSERT here returns from this helper only; the calling test is marked failed but runs
  // on.
  void exec(const std::string& sql) {
    auto g = manager_->connection().lock();
    auto r = g->exec(sql);
    ASSERT_TRUE(r) << r.error();
  }

  fs::path dir_;
  std::shared_ptr<db::DatabaseManager> manager_;
};

TEST_F(ClusterSyncTest, ReplacesTheTableWithTheLiveTicketsOfLiveClusters) {
  auto n = sync();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(table(), "c-live,t-live,2024-03-01,2024-03-01,2024-03-04,北京、天津");
  auto g = manager_->connection().lock();
  EXPECT_FALSE(g->in_transaction());
  // datetime('now') is UTC and the comparison is by text, so the stamp must be UTC in a format
  // that sorts the same way.
  auto stamped = g->query_int64("SELECT COUNT(*) FROM dwd_cluster_ticket WHERE etl_loaded_at >= datetime('now', '-1 hour')");
  EXPECT_EQ(stamped.value_or(std::nullopt), 1);
}

TEST_F(ClusterSyncTest, EveryFailureLeavesTheEarlierRowsInPlace) {
  const std::string before = table();
  struct Case {
    const char* name;
    const char* setup;  // run before the sync
    std::string error_prefix;
  };
  // The cases build on each other: each setup first drops the previous trigger. SQLite fires
  // triggers per row, so the delete trap can only go off if the stale row survived the first case.
  const std::vector<Case> cases = {
      {"insert refused", "CREATE TRIGGER trap BEFORE INSERT ON dwd_cluster_ticket BEGIN SELECT RAISE(ABORT, 'no'); END",
       "同步聚类数据失败: no"},
      {"delete refused",
       "DROP TRIGGER trap; CREATE TRIGGER trap BEFORE DELETE ON dwd_cluster_ticket BEGIN SELECT RAISE(ABORT, 'keep'); "
       "END",
       "清空 dwd_cluster_ticket 失败: keep"},
      {"source missing", "DROP TRIGGER trap; ALTER TABLE trip_clusters RENAME TO trip_clusters_away",
       "同步聚类数据失败: no such table: trip_clusters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.setup);
    auto n = sync();
    ASSERT_FALSE(n);
    // The whole message must match, not just its start.
    EXPECT_EQ(n.error(), c.error_prefix);
    EXPECT_EQ(table(), before);
    auto g = manager_->connection().lock();
    EXPECT_FALSE(g->in_transaction());
  }
  // A caller's open transaction: the BEGIN's own error, nothing run.
  exec("ALTER TABLE trip_clusters_away RENAME TO trip_clusters; BEGIN");
  auto n = sync();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "cannot start a transaction within a transaction");
  // SQLite refuses a ROLLBACK with no transaction open, so its success also shows that the failed
  // sync left the caller's transaction alone.
  exec("ROLLBACK");
  EXPECT_EQ(table(), before);
}

}  // namespace
}  // namespace kvr::rebuild::test
