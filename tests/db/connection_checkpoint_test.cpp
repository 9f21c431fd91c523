// The background checkpoint of kvr.db's log, on a real database file.
#include "db/connection.h"
#include "db/connection_checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(BackgroundCheckpoint, ALongLogIsCopiedBackOffTheWriterAndRemovedAtTheLastClose) {
  const fs::path dir = fs::temp_directory_path() / ("kvr_ckpt_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path db = dir / "kvr.db";
  const fs::path wal = dir / "kvr.db-wal";
  const long before = kvr::db::testing::background_checkpoint_count();
  {
    auto c = kvr::db::open_connection(db);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
    // Small commits until the log passes the trigger; the bound stops the loop.
    for (int i = 0; i < 20 * kvr::db::kCheckpointPages; ++i) {
      ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", i));
      if (kvr::db::testing::background_checkpoint_count() > before) break;
      if (fs::exists(wal) && fs::file_size(wal) > 2u * kvr::db::kCheckpointPages * 4096u) {
        kvr::db::testing::wait_for_background_checkpoints();
      }
    }
    kvr::db::testing::wait_for_background_checkpoints();
    EXPECT_GT(kvr::db::testing::background_checkpoint_count(), before);
    // The commits made while it ran are copied back after the next commit;
    // with everything copied back, the commit after that starts the log over.
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", -1));
    kvr::db::testing::wait_for_background_checkpoints();
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", -2));
    auto st = c->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int64(0), 0);
    EXPECT_LT(*st->column_int64(1), 50);  // against more than 1,000 when nothing was copied back
    EXPECT_GT(*c->query_int64("SELECT COUNT(*) FROM t"), 300);
  }
  kvr::db::testing::wait_for_background_checkpoints();
  EXPECT_FALSE(fs::exists(wal));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
