// Commits of kvr.db's connections on real files: each is on file and seen by
// other connections when it returns, and a failed write fails its commit and
// leaves the file whole, also on the first commit after a crash's recovery,
// when the next frame goes exactly where the recovery stopped reading.
#include "db/connection.h"
#include "db/connection_checkpoint.h"
#include "schema_test_support.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kvr::util::sqlite::Connection;

namespace {

using kvr::db::test::TempDir;

// ---- A VFS for these tests only: the default one, passed through, except
// that once armed it fails the next write of a whole page to a log file with
// SQLITE_FULL, as a full disk would. Registered as the default while a
// FailingLogWrites object lives.

constexpr int kPageSize = 4096;

sqlite3_vfs* g_inner = nullptr;
std::atomic<bool> g_armed{false};
std::atomic<int> g_failed{0};

struct FailingFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, stored right after this record
  bool log;
};
constexpr int kOwnSize = static_cast<int>((sizeof(FailingFile) + 7) & ~std::size_t{7});

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<FailingFile*>(f)->real; }

int f_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (reinterpret_cast<FailingFile*>(f)->log && amount == kPageSize && g_armed.exchange(false)) {
    ++g_failed;
    return SQLITE_FULL;
  }
  return real(f)->pMethods->xWrite(real(f), data, amount, offset);
}

constexpr sqlite3_io_methods methods_of_version(int version) {
  return sqlite3_io_methods{
      version,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* out, int n, sqlite3_int64 off) { return real(f)->pMethods->xRead(real(f), out, n, off); },
      f_write,
      [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
      [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
      [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); },
      [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); },
      [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); },
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); },
      [](sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return real(f)->pMethods->xFetch(real(f), off, n, out); },
      [](sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }};
}
const sqlite3_io_methods kMethods[3] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

int f_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FailingFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(ff) + kOwnSize);
  ff->log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = g_inner->xOpen(g_inner, name, ff->real, flags, out_flags);
  const sqlite3_io_methods* inner = ff->real->pMethods;
  f->pMethods = inner == nullptr ? nullptr : &kMethods[std::clamp(inner->iVersion, 1, 3) - 1];
  return rc;
}

class FailingLogWrites {
 public:
  FailingLogWrites() {
    g_inner = sqlite3_vfs_find(nullptr);
    vfs_.iVersion = 2;
    vfs_.szOsFile = kOwnSize + g_inner->szOsFile;
    vfs_.mxPathname = g_inner->mxPathname;
    vfs_.zName = "kvr-test-failing-log-writes";
    vfs_.xOpen = f_open;
    vfs_.xDelete = [](sqlite3_vfs*, const char* n, int s) { return g_inner->xDelete(g_inner, n, s); };
    vfs_.xAccess = [](sqlite3_vfs*, const char* n, int fl, int* o) { return g_inner->xAccess(g_inner, n, fl, o); };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* n, int k, char* o) {
      return g_inner->xFullPathname(g_inner, n, k, o);
    };
    vfs_.xDlOpen = [](sqlite3_vfs*, const char* n) { return g_inner->xDlOpen(g_inner, n); };
    vfs_.xDlError = [](sqlite3_vfs*, int k, char* o) { g_inner->xDlError(g_inner, k, o); };
    vfs_.xDlSym = [](sqlite3_vfs*, void* h, const char* s) { return g_inner->xDlSym(g_inner, h, s); };
    vfs_.xDlClose = [](sqlite3_vfs*, void* h) { g_inner->xDlClose(g_inner, h); };
    vfs_.xRandomness = [](sqlite3_vfs*, int k, char* o) { return g_inner->xRandomness(g_inner, k, o); };
    vfs_.xSleep = [](sqlite3_vfs*, int us) { return g_inner->xSleep(g_inner, us); };
    vfs_.xCurrentTime = [](sqlite3_vfs*, double* o) { return g_inner->xCurrentTime(g_inner, o); };
    vfs_.xGetLastError = [](sqlite3_vfs*, int k, char* o) { return g_inner->xGetLastError(g_inner, k, o); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* o) { return g_inner->xCurrentTimeInt64(g_inner, o); };
    registered_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
  }
  ~FailingLogWrites() {
    g_armed = false;
    if (!registered_) return;
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(g_inner, 1);
  }
  FailingLogWrites(const FailingLogWrites&) = delete;
  FailingLogWrites& operator=(const FailingLogWrites&) = delete;

  bool registered() const { return registered_; }
  // The next whole-page write to a log file fails.
  void arm() { g_armed = true; }
  void disarm() { g_armed = false; }
  int failed() const { return g_failed; }

 private:
  sqlite3_vfs vfs_{};
  bool registered_ = false;
};

// ---- Helpers on real files.

// Rows and a checksum of their contents, as a connection sees them.
std::string contents(Connection& c) {
  auto v = c.query_text("SELECT COUNT(*) || ':' || COALESCE(SUM(length(v) * k), 0) || ':' || "
                        "COALESCE(SUM(unicode(substr(v, 1 + k % 7, 1))), 0) FROM t");
  if (!v || !*v) return "unreadable";
  return **v;
}

std::string integrity(Connection& c) {
  auto ok = c.query_text("PRAGMA integrity_check");
  if (!ok) return ok.error();
  return ok->value_or("no answer");
}

// Copies the database and its log, taken while the writer still has them
// open, into `to` without the shared memory: exactly what the files would
// hold if the writer's process were killed now.
void copy_as_after_crash(const fs::path& db, const fs::path& to) {
  fs::create_directories(to);
  for (const char* suffix : {"", "-wal"}) {
    const fs::path from = db.string() + suffix;
    if (fs::exists(from)) fs::copy_file(from, to / ("kvr.db" + std::string(suffix)), fs::copy_options::overwrite_existing);
  }
  fs::remove(to / "kvr.db-shm");
}

// What a fresh connection of the default VFS reads from such a copy.
std::string contents_after_crash(const fs::path& db, const fs::path& snapshot) {
  copy_as_after_crash(db, snapshot);
  auto copy = Connection::open(snapshot / "kvr.db");
  if (!copy) return "open failed: " + copy.error();
  std::string seen = contents(*copy);
  if (integrity(*copy) != "ok") seen += " (integrity check failed)";
  return seen;
}

std::uint32_t log_checkpoint_sequence(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char b[16] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

// The value of the one-row table the single-page commit changes, and the rows
// the small updates change.
std::string state(Connection& c) {
  auto v = c.query_text("SELECT (SELECT v FROM cfg WHERE k = 1) || '|' || "
                        "(SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY k))");
  if (!v) return v.error();
  return v->value_or("none");
}

// A clean stop; a log grown just past 1,000 pages so that it starts over
// with old frames behind it; three small updates; a crash; a restart; then
// the single-page commit whose page write fails. SQLite's recovery stops
// reading at the first old frame, which is where the commit's frame goes.
TEST(CommitAfterRecovery, AFailedWriteOnTheFirstCommitAfterACrashFailsItAndTheFileStaysWhole) {
  FailingLogWrites vfs;
  ASSERT_TRUE(vfs.registered());
  TempDir dir;
  const fs::path db = dir.file("kvr.db");
  const fs::path wal = dir.file("kvr.db-wal");
  {
    auto c = kvr::db::open_connection(db);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
                        "CREATE TABLE cfg (k INTEGER PRIMARY KEY, v TEXT);"
                        "CREATE TABLE pad (k INTEGER PRIMARY KEY, v BLOB);"
                        "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');"
                        "INSERT INTO cfg VALUES (1, 'old');"));
    kvr::db::testing::wait_for_background_checkpoints();
  }
  ASSERT_FALSE(fs::exists(wal)) << "the clean stop left its log";

  const fs::path crashed = dir.file("crashed");
  {
    auto c = kvr::db::open_connection(db);
    ASSERT_TRUE(c) << c.error();
    const long checkpoints = kvr::db::testing::background_checkpoint_count();
    constexpr std::uintmax_t kFrame = 24 + kPageSize;
    int key = 0;
    for (int i = 0; i < 200 && (!fs::exists(wal) || fs::file_size(wal) <= 32 + 1000 * kFrame); ++i) {
      ASSERT_TRUE(c->exec("BEGIN"));
      for (int r = 0; r < 10; ++r) ASSERT_TRUE(c->execute("INSERT INTO pad VALUES (?1, zeroblob(3000))", ++key));
      ASSERT_TRUE(c->exec("COMMIT"));
    }
    kvr::db::testing::wait_for_background_checkpoints();
    ASSERT_GT(kvr::db::testing::background_checkpoint_count(), checkpoints);
    // Commits made while the background checkpoint ran may be left in the
    // log; copy them back too, so that the next write starts the log over.
    ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(PASSIVE)"));
    const std::uint32_t sequence = log_checkpoint_sequence(wal);
    const std::uintmax_t grown = fs::file_size(wal);
    ASSERT_GT(grown, 32 + 1000 * kFrame);
    for (const char* v : {"a2", "b2", "c2"})
      ASSERT_TRUE(c->execute("UPDATE t SET v = ?1 WHERE k = ?2", v, 1 + (v[0] - 'a')));
    ASSERT_NE(log_checkpoint_sequence(wal), sequence) << "the log did not start over";
    ASSERT_EQ(fs::file_size(wal), grown) << "the old frames are no longer behind the new ones";
    kvr::db::testing::wait_for_background_checkpoints();
    copy_as_after_crash(db, crashed);
  }

  const fs::path copy = crashed / "kvr.db";
  const std::string expected = "old|a2,b2,c2";
  {
    auto c = kvr::db::open_connection(copy);  // its first read recovers the log
    ASSERT_TRUE(c) << c.error();
    // Nothing reads the log between the recovery and the commit (the table
    // it changes is not in the log).
    const int failed_before = vfs.failed();
    vfs.arm();
    auto commit = c->execute("UPDATE cfg SET v = 'new' WHERE k = 1");
    vfs.disarm();
    ASSERT_EQ(vfs.failed(), failed_before + 1) << "no page write of the log was failed";
    EXPECT_FALSE(commit) << "a commit whose page write failed was reported as done";

    EXPECT_EQ(integrity(*c), "ok");
    EXPECT_EQ(state(*c), expected);
    auto other = Connection::open(copy);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(integrity(*other), "ok");
    EXPECT_EQ(state(*other), expected);

    // The checkpoint copies the log back into the database file.
    EXPECT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(integrity(*c), "ok");
    EXPECT_EQ(integrity(*other), "ok");
    EXPECT_EQ(state(*other), expected);
  }
  kvr::db::testing::wait_for_background_checkpoints();
  {
    auto c = kvr::db::open_connection(copy);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(integrity(*c), "ok");
    EXPECT_EQ(state(*c), expected);
    // The same commit, its write not failed, goes through and is seen.
    ASSERT_TRUE(c->execute("UPDATE cfg SET v = 'new' WHERE k = 1"));
    auto other = Connection::open(copy);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(state(*other), "new|a2,b2,c2");
  }
  kvr::db::testing::wait_for_background_checkpoints();
}

struct Shape {
  const char* name;
  std::function<void(Connection&)> write;
};

TEST(KvrConnectionCommits, EveryCommitIsOnFileAndSeenByOthersWhenItReturns) {
  TempDir dir;
  auto writer = kvr::db::open_connection(dir.file("kvr.db"));
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  auto reader = Connection::open(dir.file("kvr.db"));
  ASSERT_TRUE(reader) << reader.error();

  int next_key = 0;
  auto insert = [&](Connection& c, int n, int size) {
    for (int i = 0; i < n; ++i) {
      ++next_key;
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1, ?2)", next_key,
                            std::string(static_cast<std::size_t>(size), static_cast<char>('a' + next_key % 26))));
    }
  };
  const std::vector<Shape> shapes = {
      {"one small row", [&](Connection& c) { insert(c, 1, 40); }},
      {"a transaction of a few pages",
       [&](Connection& c) {
         ASSERT_TRUE(c.exec("BEGIN"));
         insert(c, 12, 900);
         ASSERT_TRUE(c.exec("COMMIT"));
       }},
      {"a transaction of several hundred pages",
       [&](Connection& c) {
         ASSERT_TRUE(c.exec("BEGIN"));
         insert(c, 400, 3500);
         ASSERT_TRUE(c.exec("COMMIT"));
       }},
      // A small cache spills pages to the log before the commit.
      {"a transaction that spills its cache",
       [&](Connection& c) {
         ASSERT_TRUE(c.exec("PRAGMA cache_size = 10"));
         ASSERT_TRUE(c.exec("BEGIN"));
         insert(c, 300, 2000);
         ASSERT_TRUE(c.execute("UPDATE t SET v = v || 'x' WHERE k % 3 = 0"));
         ASSERT_TRUE(c.exec("COMMIT"));
         ASSERT_TRUE(c.exec("PRAGMA cache_size = -65536"));
       }},
      {"a rolled back transaction, then a row",
       [&](Connection& c) {
         ASSERT_TRUE(c.exec("BEGIN"));
         ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1, 'gone')", -7));
         ASSERT_TRUE(c.exec("ROLLBACK"));
         insert(c, 1, 10);
       }},
      // The log starts over from its header after a full checkpoint.
      {"the first commit of a log started over",
       [&](Connection& c) {
         ASSERT_TRUE(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
         insert(c, 3, 500);
       }},
  };
  // Twice over: the second time the log runs on from a checkpoint.
  for (int round = 0; round < 2; ++round) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      shape.write(*writer);
      const std::string expected = contents(*writer);
      EXPECT_EQ(contents(*reader), expected);
      EXPECT_EQ(contents_after_crash(dir.file("kvr.db"), dir.file("crash")), expected);
    }
  }
  kvr::db::testing::wait_for_background_checkpoints();
}

// Lowers the process's file size limit to `limit` bytes for its lifetime;
// a write past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    set_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool set_ = false;
};

TEST(KvrConnectionCommits, AFailedLogWriteFailsItsCommitAndLosesNothing) {
  TempDir dir;
  auto writer = kvr::db::open_connection(dir.file("kvr.db"));
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  for (int k = 1; k <= 10; ++k) ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (?1, 'kept')", k));
  const std::string before = contents(*writer);

  bool commit_failed = false;
  {
    // The log cannot grow: the next commit's frames cannot be written.
    FileSizeLimit limit(fs::file_size(dir.file("kvr.db-wal")));
    ASSERT_TRUE(limit.set());
    const bool began = writer->exec("BEGIN").has_value();
    ASSERT_TRUE(began);
    const bool inserted = writer->execute("INSERT INTO t VALUES (?1, ?2)", 11, std::string(3000, 'n')).has_value();
    commit_failed = !inserted || !writer->exec("COMMIT").has_value();
    if (writer->in_transaction()) (void)writer->exec("ROLLBACK");
  }
  EXPECT_TRUE(commit_failed) << "a commit whose log write failed was reported as done";

  auto reader = Connection::open(dir.file("kvr.db"));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(contents(*reader), before);
  EXPECT_EQ(contents_after_crash(dir.file("kvr.db"), dir.file("crash")), before);
  // With room again the same connection goes on writing.
  ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (?1, 'after')", 12));
  EXPECT_EQ(contents(*reader), contents(*writer));
  EXPECT_EQ(*reader->query_int64("SELECT COUNT(*) FROM t"), 11);
}

}  // namespace
