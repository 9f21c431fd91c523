// The busy wait on real connections to one WAL file: a lock released during
// the wait lets the waiting transaction begin; one held past the timeout
// fails it busy, after the owner was told once. The pauses add up to the
// timeout exactly.
#include "db/connection.h"
#include "schema_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvr::db::BusyWait;
using kvr::db::test::TempDir;
using kvr::util::sqlite::Connection;

Connection open_wal(const std::filesystem::path& file) {
  auto c = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c) << c.error();
  EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL"));
  return std::move(*c);
}

// Two connections to one file, the first holding the write lock.
struct HeldLock {
  HeldLock() : holder(open_wal(dir.file("kvr.db"))), waiter(open_wal(dir.file("kvr.db"))) {
    EXPECT_TRUE(holder.exec("CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  }
  TempDir dir;
  Connection holder;
  Connection waiter;
};

TEST(BusyWait, PausesAddUpToTheTimeout) {
  for (int timeout : {0, 1, 3, 4, 200, 228, 229, 60000}) {
    long long total = 0;
    int count = 0;
    for (int pause; (pause = BusyWait::pause_ms(timeout, count)) > 0; ++count) {
      ASSERT_LE(pause, 100);
      total += pause;
    }
    EXPECT_EQ(total, timeout) << timeout;
  }
  EXPECT_EQ(BusyWait::pause_ms(60000, 0), 1);  // a brief lock costs a brief wait
}

TEST(BusyWait, ALockReleasedDuringTheWaitLetsTheTransactionBegin) {
  HeldLock lock;
  auto& [dir, holder, waiter] = lock;
  int told = 0;
  // The hook runs on the waiting thread before its first pause: the other
  // connection commits there, as another program would meanwhile.
  BusyWait wait(kvr::db::kBusyTimeoutMs, [&] {
    ++told;
    ASSERT_TRUE(holder.exec("COMMIT"));
  });
  ASSERT_TRUE(wait.install(waiter));
  ASSERT_TRUE(waiter.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT"));
  EXPECT_EQ(told, 1);
  auto n = waiter.query_int64("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value_or(0), 2);
}

TEST(BusyWait, ALockHeldPastTheTimeoutFailsBusy) {
  HeldLock lock;
  auto& [dir, holder, waiter] = lock;
  int told = 0;
  BusyWait wait(30, [&] { ++told; });
  ASSERT_TRUE(wait.install(waiter));
  auto r = waiter.exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database is locked");
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(holder.exec("COMMIT"));
}

}  // namespace
