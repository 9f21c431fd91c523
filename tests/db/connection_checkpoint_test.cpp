// The background checkpoint of kvr.db's log, on a real database file.
#include "db/connection.h"
#include "db/connection_checkpoint.h"
#include "schema_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::uint32_t log_checkpoint_sequence(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char b[16] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

// The default file system, except that a sync asked for on any thread but
// the one that set it up waits, while it is held, until a writer waits for
// the checkpoint round that asked for it: a round that a slow disk keeps
// syncing while the writer goes on committing.
class HeldSyncs {
 public:
  HeldSyncs() : owner_(std::this_thread::get_id()) {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.zName = "held-syncs";
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~HeldSyncs() {
    release();
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  void release() { held_ = false; }
  long waited() const { return waited_; }

 private:
  struct File {
    sqlite3_file base;
    HeldSyncs* owner;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* self = static_cast<HeldSyncs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->owner = self;
    const int rc = self->base_->xOpen(self->base_, name, file->real(), flags, out);
    if (rc == SQLITE_OK && file->real()->pMethods) {
      self->methods_ = *file->real()->pMethods;
      self->methods_.xClose = [](sqlite3_file* x) { return real(x)->pMethods->xClose(real(x)); };
      self->methods_.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) { return real(x)->pMethods->xRead(real(x), b, n, o); };
      self->methods_.xWrite = [](sqlite3_file* x, const void* b, int n, sqlite3_int64 o) { return real(x)->pMethods->xWrite(real(x), b, n, o); };
      self->methods_.xTruncate = [](sqlite3_file* x, sqlite3_int64 n) { return real(x)->pMethods->xTruncate(real(x), n); };
      self->methods_.xSync = [](sqlite3_file* x, int flags) {
        reinterpret_cast<File*>(x)->owner->hold();
        return real(x)->pMethods->xSync(real(x), flags);
      };
      self->methods_.xFileSize = [](sqlite3_file* x, sqlite3_int64* n) { return real(x)->pMethods->xFileSize(real(x), n); };
      self->methods_.xLock = [](sqlite3_file* x, int l) { return real(x)->pMethods->xLock(real(x), l); };
      self->methods_.xUnlock = [](sqlite3_file* x, int l) { return real(x)->pMethods->xUnlock(real(x), l); };
      self->methods_.xCheckReservedLock = [](sqlite3_file* x, int* r) { return real(x)->pMethods->xCheckReservedLock(real(x), r); };
      self->methods_.xFileControl = [](sqlite3_file* x, int op, void* a) { return real(x)->pMethods->xFileControl(real(x), op, a); };
      self->methods_.xSectorSize = [](sqlite3_file* x) { return real(x)->pMethods->xSectorSize(real(x)); };
      self->methods_.xDeviceCharacteristics = [](sqlite3_file* x) { return real(x)->pMethods->xDeviceCharacteristics(real(x)); };
      self->methods_.xShmMap = [](sqlite3_file* x, int p, int s, int e, void volatile** m) { return real(x)->pMethods->xShmMap(real(x), p, s, e, m); };
      self->methods_.xShmLock = [](sqlite3_file* x, int o, int n, int fl) { return real(x)->pMethods->xShmLock(real(x), o, n, fl); };
      self->methods_.xShmBarrier = [](sqlite3_file* x) { real(x)->pMethods->xShmBarrier(real(x)); };
      self->methods_.xShmUnmap = [](sqlite3_file* x, int d) { return real(x)->pMethods->xShmUnmap(real(x), d); };
      self->methods_.xFetch = [](sqlite3_file* x, sqlite3_int64 o, int n, void** p) { return real(x)->pMethods->xFetch(real(x), o, n, p); };
      self->methods_.xUnfetch = [](sqlite3_file* x, sqlite3_int64 o, void* p) { return real(x)->pMethods->xUnfetch(real(x), o, p); };
      self->methods_.iVersion = std::min(self->methods_.iVersion, 3);
      file->base.pMethods = &self->methods_;
    }
    return rc;
  }

  void hold() {
    if (std::this_thread::get_id() == owner_) return;
    // Bounded: a writer that never waits lets go of it from the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held_ && kvr::db::testing::writers_waiting_for_checkpoint() == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (kvr::db::testing::writers_waiting_for_checkpoint() > 0) ++waited_;
  }

  std::thread::id owner_;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::atomic<bool> held_{true};
  std::atomic<long> waited_{0};
};

// A writer that commits faster than a round syncs the log keeps the -wal file
// within the limit: once the log is long it waits for the running round and
// copies back the few frames it added since, and its next commit starts the
// log over, instead of running on while the round syncs.
TEST(BackgroundCheckpoint, AWriterFasterThanTheRoundsKeepsTheLogFileWithinTheLimit) {
  const kvr::db::test::TempDir dir;
  const fs::path wal = dir.file("kvr.db-wal");
  auto c = kvr::db::open_connection(dir.file("kvr.db"));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  std::uintmax_t longest_file = 0;
  {
    HeldSyncs syncs;
    // Each commit adds a frame or two; the log starts over several times.
    for (int i = 0; i < 12 * kvr::db::kCheckpointPages; ++i) {
      ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", i));
      longest_file = std::max(longest_file, fs::file_size(wal));
      if (static_cast<long long>(longest_file) > kvr::db::kLogFileLimit) break;
    }
    syncs.release();
    EXPECT_GT(syncs.waited(), 0);
    kvr::db::testing::wait_for_background_checkpoints();
  }
  EXPECT_LE(static_cast<long long>(longest_file), kvr::db::kLogFileLimit);
  EXPECT_EQ(*c->query_text("PRAGMA integrity_check"), "ok");
}

TEST(BackgroundCheckpoint, ALongLogIsCopiedBackOffTheWriterStartsOverAndIsRemovedAtTheLastClose) {
  const kvr::db::test::TempDir dir;
  const fs::path db = dir.file("kvr.db");
  const fs::path wal = dir.file("kvr.db-wal");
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
    // A writer that never pauses still has the log start over: the log
    // header's checkpoint sequence number (bytes 12-15) moves when it does.
    // On the way, a checkpoint is asked for once per 1,000 pages, not after
    // every commit made while one runs (each costs two syncs).
    const std::uint32_t sequence = log_checkpoint_sequence(wal);
    const long rounds_before = kvr::db::testing::background_checkpoint_count();
    bool started_over = false;
    int commits = 0;
    std::uintmax_t longest_file = 0;
    while (commits < 64 * kvr::db::kCheckpointPages && !started_over) {
      ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", -1 - commits));
      ++commits;
      started_over = log_checkpoint_sequence(wal) != sequence;
      // The commit that starts the log over cuts the file back.
      if (!started_over) longest_file = std::max(longest_file, fs::file_size(wal));
    }
    EXPECT_TRUE(started_over);
    kvr::db::testing::wait_for_background_checkpoints();
    // Log frames are 24 bytes of header and a page each.
    const auto longest_log = static_cast<long>(longest_file / (24 + 4096));
    EXPECT_LE(kvr::db::testing::background_checkpoint_count() - rounds_before,
              longest_log / kvr::db::kCheckpointPages + 2);
    EXPECT_GT(*c->query_int64("SELECT COUNT(*) FROM t"), 300);
  }
  kvr::db::testing::wait_for_background_checkpoints();
  EXPECT_FALSE(fs::exists(wal));
}

// A log that a checkpoint copied back whole starts over, and is checked
// again once it is 1,000 pages long, not only when it is twice as long as it
// was when last asked.
TEST(BackgroundCheckpoint, ALogStartedOverIsCheckedAgainAtItsFirstThousandPages) {
  const kvr::db::test::TempDir dir;
  const fs::path wal = dir.file("kvr.db-wal");
  auto c = kvr::db::open_connection(dir.file("kvr.db"));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  int key = 0;
  // Commits until a checkpoint has run; waiting after each commit lets the
  // checkpoint find no commit after it, so it copies everything back.
  auto until_checkpointed = [&] {
    const long before = kvr::db::testing::background_checkpoint_count();
    for (int i = 0; i < 20 * kvr::db::kCheckpointPages; ++i) {
      EXPECT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", ++key));
      kvr::db::testing::wait_for_background_checkpoints();
      if (kvr::db::testing::background_checkpoint_count() > before) return true;
    }
    return false;
  };
  constexpr std::uintmax_t kFrame = 24 + 4096;
  ASSERT_TRUE(until_checkpointed());
  const std::uintmax_t first_log = fs::file_size(wal) / kFrame;
  const std::uint32_t sequence = log_checkpoint_sequence(wal);
  ASSERT_TRUE(until_checkpointed());
  EXPECT_NE(log_checkpoint_sequence(wal), sequence);  // the log did start over
  // The file keeps the longest log's length: the second log was no longer.
  EXPECT_LE(fs::file_size(wal) / kFrame, first_log + 10);
}

// A burst of writes grows the log far past its usual length. Once writes
// pause, the background checkpoint copies it back and cuts the file back to
// the limit, on the program's connection and on a job's own, instead of the
// file keeping its longest length for as long as the program runs.
TEST(BackgroundCheckpoint, ALogFileGrownByABurstIsCutBackOnceWritesPause) {
  for (const bool job : {false, true}) {
    SCOPED_TRACE(job ? "a job's own connection" : "the program's connection");
    const kvr::db::test::TempDir dir;
    const fs::path db = dir.file("kvr.db");
    const fs::path wal = dir.file("kvr.db-wal");
    auto manager = kvr::db::DatabaseManager::create(db);
    ASSERT_TRUE(manager) << manager.error();
    auto program = (*manager)->connection().lock();
    auto own = job ? kvr::db::open_job_connection(db) : std::expected<kvr::util::sqlite::Connection, std::string>();
    ASSERT_TRUE(own) << own.error();
    kvr::util::sqlite::Connection* c = job ? &*own : &*program;
    ASSERT_TRUE(c->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
    // One transaction half as large again as the limit: the log holds all of it.
    constexpr int kRows = static_cast<int>(kvr::db::kLogFileLimit * 3 / 2 / 4000);
    ASSERT_TRUE(c->exec("BEGIN"));
    for (int i = 0; i < kRows; ++i) ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", i));
    ASSERT_TRUE(c->exec("COMMIT"));
    ASSERT_GT(static_cast<long long>(fs::file_size(wal)), kvr::db::kLogFileLimit);
    // The program's connection is between transactions, as when writes pause.
    { auto let_go = std::move(program); }
    kvr::db::testing::wait_for_background_checkpoints();
    EXPECT_LE(static_cast<long long>(fs::file_size(wal)), kvr::db::kLogFileLimit);
    auto again = (*manager)->connection().lock();
    if (!job) c = &*again;
    // The rows are in the database file and the log runs on from there.
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", kRows));
    EXPECT_EQ(*c->query_int64("SELECT COUNT(*) FROM t"), kRows + 1);
    auto other = kvr::util::sqlite::Connection::open(db);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other->query_int64("SELECT COUNT(*) FROM t"), kRows + 1);
    EXPECT_EQ(*other->query_text("PRAGMA integrity_check"), "ok");
  }
}

// Cutting the log back starts it over, which a transaction that began
// reading on the copied-back log and then writes would fail on (its
// snapshot no longer the log's). While such a transaction is open the
// checkpoint gives up and tries again; the write goes through, and the file
// is cut once the transaction has ended.
TEST(BackgroundCheckpoint, ATransactionThatReadsThenWritesIsNotFailedByCuttingTheLog) {
  const kvr::db::test::TempDir dir;
  const fs::path db = dir.file("kvr.db");
  const fs::path wal = dir.file("kvr.db-wal");
  // The program's connection, idle here, and a job's, which writes.
  auto manager = kvr::db::DatabaseManager::create(db);
  ASSERT_TRUE(manager) << manager.error();
  auto c = kvr::db::open_job_connection(db);
  ASSERT_TRUE(c) << c.error();
  auto saver = kvr::db::open_connection(db);
  ASSERT_TRUE(saver) << saver.error();
  auto holder = kvr::db::open_connection(db);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(c->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (-1, 'x')"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until `more` rounds have been tried after this call, or one has
  // finished its work.
  auto rounds_tried = [&](long more) {
    const long n = kvr::db::testing::background_checkpoint_tries() + more;
    const long done = kvr::db::testing::background_checkpoint_count();
    auto reached = [&] {
      return kvr::db::testing::background_checkpoint_tries() >= n ||
             kvr::db::testing::background_checkpoint_count() > done;
    };
    while (!reached() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return reached();
  };
  // A reader from before the burst keeps the rounds from copying it back.
  ASSERT_TRUE(holder->exec("BEGIN"));
  ASSERT_EQ(*holder->query_int64("SELECT COUNT(*) FROM t"), 1);
  constexpr int kRows = static_cast<int>(kvr::db::kLogFileLimit * 3 / 2 / 4000);
  ASSERT_TRUE(c->exec("BEGIN"));
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, zeroblob(3000))", i));
  ASSERT_TRUE(c->exec("COMMIT"));
  ASSERT_TRUE(rounds_tried(1));
  // Then the same connection holds the write lock instead: a round copies
  // the burst back but cannot cut the log.
  ASSERT_TRUE(holder->exec("COMMIT"));
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(rounds_tried(2));
  // The saver begins on the copied-back log; the write lock is let go of
  // without a write, and rounds run while the saver's read is open.
  ASSERT_TRUE(saver->exec("BEGIN DEFERRED"));
  EXPECT_EQ(*saver->query_int64("SELECT COUNT(*) FROM t"), kRows + 1);
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  ASSERT_TRUE(rounds_tried(2));
  EXPECT_TRUE(saver->execute("INSERT INTO t VALUES (?1, zeroblob(10))", kRows));
  EXPECT_TRUE(saver->exec("COMMIT"));
  kvr::db::testing::wait_for_background_checkpoints();
  EXPECT_LE(static_cast<long long>(fs::file_size(wal)), kvr::db::kLogFileLimit);
  EXPECT_EQ(*c->query_int64("SELECT COUNT(*) FROM t"), kRows + 2);
}

}  // namespace
