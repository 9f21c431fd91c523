/*
 * Runs the SQLite wrapper against in-memory databases to check how stored values read back and
 * when a transaction keeps its rows. Each test opens its own connection, so no table carries over
 * between them.
 */
#include "util/sqlite.h"

#include <gtest/gtest.h>

namespace sq = kvr::util::sqlite;

TEST(Sqlite, DigitOnlyDateStoredAsIntegerReadsBackAsText) {
  auto conn = sq::Connection::open_memory();
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (d DATE, r REAL)"));
  // DATE gives the column NUMERIC affinity, so SQLite converts the bound text "20240305" to an
  // integer on insert; column_text must still return the same digits.
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1, ?2)", std::string("20240305"), 12.5));
  auto st = conn->prepare("SELECT d, r FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_type(0), SQLITE_INTEGER);
  EXPECT_EQ(st->column_text(0), "20240305");
  EXPECT_EQ(st->column_text(1), "12.5");
  auto missing = st->text("nope");
  ASSERT_FALSE(missing);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto conn = sq::Connection::open_memory();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (x INTEGER)"));
  {
    auto tx = sq::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", 1));
  }
  // Leaving the block destroyed tx without commit(), which must undo the insert.
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = sq::Transaction::begin(*conn);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", 2));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM t"), 1);
  auto bad = conn->execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such table: nowhere");
}
