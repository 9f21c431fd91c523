// kvr_rebuild against a write lock that another program holds on kvr.db:
// released while the tool waits, the run goes on and completes; held past
// the tool's wait, the run fails with the database's text and writes
// nothing.
#include "rebuild/rebuild_fixture.h"

namespace kvr::rebuild::test {
namespace {

constexpr std::string_view kWaitingLine = "[kvr-rebuild] 数据库正被其他程序占用，等待其释放…";

// What the run may change: the trips, their members, the warehouse's copy and
// the recorded versions.
const char* kWrittenState =
    "SELECT (SELECT group_concat(cluster_id || ':' || (deleted_at IS NULL)) FROM trip_clusters) || '/' || "
    "(SELECT COUNT(*) FROM cluster_tickets) || '/' || (SELECT COUNT(*) FROM dwd_cluster_ticket) || '/' || "
    "(SELECT COUNT(*) FROM data_migrations) || '/' || (SELECT checkpoint_json FROM dws_etl_watermark)";

// Another program's connection holding the write lock from construction.
struct LockHolder {
  explicit LockHolder(const fs::path& db) {
    auto c = util::sqlite::Connection::open(db, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c) << c.error();
    conn.emplace(std::move(*c));
    auto b = conn->exec(
        "BEGIN IMMEDIATE; INSERT INTO ai_config (config_key, config_value) VALUES ('other_program', 'wrote')");
    EXPECT_TRUE(b) << b.error();
  }
  void finish(std::string_view how) {
    auto r = conn->exec(std::string(how));
    EXPECT_TRUE(r) << r.error();
  }
  std::optional<util::sqlite::Connection> conn;
};

TEST_F(RebuildTest, ALockReleasedWhileTheToolWaitsLetsTheRunComplete) {
  const fs::path db = cwd() / "kvr.db";
  copy_seeded(db);
  LockHolder other(db);
  bool released = false;
  RunOptions o;
  o.cwd = cwd();
  o.env = env(db.string());
  // The other program commits once the tool says it is waiting: the tool then
  // works on a database that changed while it waited.
  o.on_err = [&](const std::string& err) {
    if (released || err.find(kWaitingLine) == std::string::npos) return;
    other.finish("COMMIT");
    released = true;
  };
  const RunResult r = run_rebuild(o);
  EXPECT_TRUE(released) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], kWaitingLine);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kWaitingLine)), 1) << r.err;
  EXPECT_EQ(lines.back(), "[kvr-rebuild] 完成");
  EXPECT_EQ(scalar(db, "SELECT config_value FROM ai_config WHERE config_key = 'other_program'"), "wrote");
  EXPECT_NE(scalar(db, "SELECT COUNT(*) FROM trip_clusters WHERE deleted_at IS NULL"), "0");
}

TEST_F(RebuildTest, ALockHeldPastTheWaitFailsTheRunAndWritesNothing) {
  const fs::path db = cwd() / "kvr.db";
  copy_seeded(db);
  const std::string before = scalar(db, kWrittenState);
  LockHolder other(db);
  RunOptions o;
  o.cwd = cwd();
  o.env = env(db.string());
  o.env.push_back("KVR_REBUILD_BUSY_TIMEOUT_MS=200");
  const RunResult r = run_rebuild(o);
  other.finish("ROLLBACK");
  EXPECT_EQ(r.status, 101) << r.err;
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[1], kWaitingLine);
  EXPECT_EQ(lines[2], "[kvr-rebuild] migrations: database is locked");
  EXPECT_EQ(scalar(db, kWrittenState), before);
}

}  // namespace
}  // namespace kvr::rebuild::test
