// The statement cache on a real database file: reuse, bindings, two holders
// of one text, reads ended on release, schema changes and authorizers,
// what is kept, and closing with statements kept or still held.
#include "db/connection.h"
#include "util/sqlite.h"
#include "util/sqlite_statement_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace sq = kvr::util::sqlite;
namespace fs = std::filesystem;

namespace {

// Gives each test a directory of its own, because open() inserts rows every time it is called and
// a shared t.db would carry them from one test into the next.
class StatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kvr_stmt_cache_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A second call within one test finds the same file and adds three more rows, since the table is
  // created only when missing. The cache is enabled after the set-up text has run, so later counts
  // do not include it.
  sq::Connection open(std::size_t capacity = 128) {
    auto c = sq::Connection::open(dir_ / "t.db");
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (x INTEGER);"
                        "INSERT INTO t VALUES (1), (2), (3);"));
    sq::enable_statement_cache(*c, capacity);
    return std::move(*c);
  }
  fs::path dir_;
};

// Returns null if the prepare fails. The statement is released on return, so the pointer is good
// for comparing identity, and for use only while the cache keeps that statement.
sqlite3_stmt* raw_of(sq::Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  return st ? st->raw() : nullptr;
}

TEST_F(StatementCache, ReusesAStatementWithItsBindingsCleared) {
  auto c = open();
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare("SELECT ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, 5));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 5);
    first = st->raw();
  }
  // Leaving the scope released the statement, and only a released one can be handed out again for
  // the same text.
  EXPECT_EQ(sq::cached_statement_count(c), 1u);
  auto again = c.prepare("SELECT ?1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), first);
  ASSERT_TRUE(*again->step());
  // SQLite reads an unbound parameter as NULL, so a binding left from the first use would show up
  // here as 5.
  EXPECT_TRUE(again->is_null(0));
  EXPECT_EQ(*c.query_int64("SELECT COUNT(*) FROM t WHERE x > ?1", 1), 2);
  EXPECT_EQ(*c.query_int64("SELECT COUNT(*) FROM t WHERE x > ?1", 2), 1);
}

// Long texts of one length that differ only far from both ends are two
// statements, each kept and reused for its own text.
TEST_F(StatementCache, LongTextsDifferingOnlyInTheMiddleAreKeptApart) {
  auto c = open();
  const std::string pad(200, ' ');
  const std::string one = "SELECT 1" + pad + "AS v", two = "SELECT 2" + pad + "AS v";
  // Here the digit has 200 spaces on either side, so a lookup that compared only the length and
  // the two ends would take a for b.
  const std::string a = "SELECT" + pad + "1" + pad + "AS v", b = "SELECT" + pad + "2" + pad + "AS v";
  // The first round fills the cache and the second reads from it, which is why the count stays at
  // four after eight queries.
  for (int round = 0; round < 2; ++round)
    for (const auto& [sql, value] : {std::pair{one, 1}, {two, 2}, {a, 1}, {b, 2}}) {
      EXPECT_EQ(*c.query_int64(sql), value) << round;
    }
  EXPECT_EQ(sq::cached_statement_count(c), 4u);
  EXPECT_NE(raw_of(c, a.c_str()), raw_of(c, b.c_str()));
}

TEST_F(StatementCache, TwoHoldersOfOneTextReadIndependently) {
  auto c = open();
  const char* sql = "SELECT x FROM t ORDER BY x";
  auto a = c.prepare(sql);
  ASSERT_TRUE(a && *a->step());
  auto b = c.prepare(sql);
  ASSERT_TRUE(b);
  EXPECT_NE(a->raw(), b->raw());
  // b moves to its second row while a waits on its first. One more step must then bring a to 2; a
  // cursor shared by both would already be past it.
  ASSERT_TRUE(*b->step() && *b->step());
  ASSERT_TRUE(*a->step());
  EXPECT_EQ(a->column_int64(0), 2);
  EXPECT_EQ(b->column_int64(0), 2);
  // Assigning an empty Statement releases the old one. Both had the same text, so only one of them
  // is kept.
  a = sq::Statement();
  b = sq::Statement();
  EXPECT_EQ(sq::cached_statement_count(c), 1u);
}

TEST_F(StatementCache, AReadLeftHalfDoneEndsOnRelease) {
  auto c = open();
  sqlite3_stmt* raw = nullptr;
  {
    auto st = c.prepare("SELECT x FROM t");
    ASSERT_TRUE(st && *st->step());
    raw = st->raw();
  }
  // raw may still be used here because the cache keeps the statement alive; the release has to
  // reset it, not only store it.
  EXPECT_EQ(sqlite3_stmt_busy(raw), 0);
  // An unfinished read of t would lock it against the drop.
  EXPECT_TRUE(c.exec("DROP TABLE t")) << c.last_error();
}

TEST_F(StatementCache, SchemaChangesAndANewAuthorizerApplyToKeptStatements) {
  auto c = open();
  { auto st = c.prepare("SELECT * FROM t"); ASSERT_TRUE(st && *st->step()); }
  ASSERT_TRUE(c.exec("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'new'"));
  {
    auto st = c.prepare("SELECT * FROM t");
    ASSERT_TRUE(st && *st->step());
    // The statement was first prepared when t had one column. It has to be compiled again for the
    // star to take in y, whose default fills the existing rows.
    EXPECT_EQ(st->column_count(), 2);
    EXPECT_EQ(st->column_text(1), "new");
  }
  // A table dropped after its statement was kept fails to prepare, as without the cache.
  ASSERT_TRUE(c.exec("CREATE TABLE gone (z); INSERT INTO gone VALUES (1)"));
  EXPECT_EQ(*c.query_int64("SELECT z FROM gone"), 1);
  ASSERT_TRUE(c.exec("DROP TABLE gone"));
  auto dropped = c.prepare("SELECT z FROM gone");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "no such table: gone");

  // SQLite asks the authorizer while it compiles a statement, so the refusal appears at prepare
  // and not at the first step. This one denies column reads and allows other actions.
  sqlite3_set_authorizer(
      c.raw(), [](void*, int action, const char*, const char*, const char*, const char*) {
        return action == SQLITE_READ ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  auto denied = c.prepare("SELECT x FROM t");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "access to t.x is prohibited");
  sqlite3_set_authorizer(c.raw(), nullptr, nullptr);
  EXPECT_EQ(*c.query_int64("SELECT x FROM t ORDER BY x"), 1);
}

TEST_F(StatementCache, KeepsTransactionControlAndDropsKeptStatementsOnPreparedSchemaChanges) {
  auto c = open();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.exec("BEGIN DEFERRED"));
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 10 + i));
    ASSERT_TRUE(c.exec("COMMIT"));
  }
  // The three are BEGIN DEFERRED, the INSERT and COMMIT; the second round reuses them, with a new
  // value bound to the INSERT.
  EXPECT_EQ(sq::cached_statement_count(c), 3u);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(*c.query_int64("SELECT COUNT(*) FROM t"), 5);
  // This is the same text as the kept COMMIT, and it must still report SQLite's own error when no
  // transaction is open.
  auto stray = c.exec("COMMIT");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), "cannot commit - no transaction is active");
  // A single data statement run as text cannot change the schema: the kept
  // statements stay; a schema statement or several statements drop them.
  const std::size_t kept = sq::cached_statement_count(c);
  ASSERT_TRUE(c.exec("DELETE FROM t WHERE x = 10"));
  EXPECT_EQ(sq::cached_statement_count(c), kept);
  ASSERT_TRUE(c.exec("DELETE FROM t WHERE x = 11; SELECT 1"));
  EXPECT_EQ(sq::cached_statement_count(c), 0u);

  ASSERT_TRUE(c.exec("CREATE TABLE gone (z)"));
  // The table is empty, so the query succeeds without a value: the star unwraps the result, and
  // the empty optional inside reads as false. It also leaves a SELECT on gone in the cache for the
  // drop below.
  EXPECT_FALSE(*c.query_int64("SELECT z FROM gone"));
  // The drop goes through prepare and run instead of exec, so this path must clear the kept SELECT
  // as well.
  auto drop = c.prepare("DROP TABLE gone");
  ASSERT_TRUE(drop && drop->run());
  auto dropped = c.prepare("SELECT z FROM gone");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "no such table: gone");
}

TEST_F(StatementCache, KeepsOnlyDataStatementsUpToItsCapacity) {
  auto c = open(3);
  (void)raw_of(c, "PRAGMA table_info(t)");
  (void)raw_of(c, "CREATE TABLE IF NOT EXISTS u (y)");
  EXPECT_EQ(sq::cached_statement_count(c), 0u);
  (void)raw_of(c, "  select 1");
  EXPECT_EQ(sq::cached_statement_count(c), 1u);
  sqlite3_stmt* last = nullptr;
  // Ten different texts pass through a cache of three, so older statements have to make room while
  // the newest, SELECT 9, stays.
  for (int i = 0; i < 10; ++i) last = raw_of(c, ("SELECT " + std::to_string(i)).c_str());
  EXPECT_EQ(sq::cached_statement_count(c), 3u);
  EXPECT_EQ(raw_of(c, "SELECT 9"), last);
  int open_statements = 0;
  // Walks SQLite's own list of the connection's statements. One that was pushed out of the cache
  // but not finalized would still be found here, although the cache no longer counts it.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s)) ++open_statements;
  EXPECT_EQ(open_statements, 3);
}

TEST_F(StatementCache, ClosingFinalizesKeptStatementsAndLaterReleasesOfHeldOnes) {
  const fs::path wal = dir_ / "t.db-wal";
  {
    auto c = open();
    EXPECT_EQ(*c.query_int64("SELECT COUNT(*) FROM t"), 3);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", 4));
    // Both statements are still kept when c goes out of scope, so closing must finalize them
    // before the database can close completely.
    EXPECT_EQ(sq::cached_statement_count(c), 2u);
  }
  // The last connection to close removes the log: nothing kept it open.
  EXPECT_FALSE(fs::exists(wal));

  sq::Statement held;
  {
    auto c = open();
    auto st = c.prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(st && *st->step());
    // The move lets the statement outlive its connection in the middle of a read, so the
    // underlying handle has to last until held is released.
    held = std::move(*st);
  }
  // Closed for good only once the statement still held is released.
  EXPECT_TRUE(fs::exists(wal));
  held = sq::Statement();
  EXPECT_FALSE(fs::exists(wal));
}

TEST_F(StatementCache, IsOffUnlessEnabledAndOnForTheProgramsConnections) {
  auto plain = sq::Connection::open_memory();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->query_int64("SELECT 1"), 1);
  EXPECT_EQ(sq::cached_statement_count(*plain), 0u);
  auto shared = kvr::db::open_connection(dir_ / "kvr.db");
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(*shared->query_int64("SELECT 1"), 1);
  // A count of one means the connection came with its cache enabled and that nothing run while
  // opening it was left in there.
  EXPECT_EQ(sq::cached_statement_count(*shared), 1u);
}

}  // namespace
