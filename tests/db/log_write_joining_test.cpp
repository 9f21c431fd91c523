// kvr.db's connections hold log writes back and write them with the commit
// frame's page. These tests check, on real files, that each commit is on
// file when it returns (what a crashed process would leave holds it), that
// other connections see it, and that a failed log write fails its commit.
#include "db/connection.h"
#include "schema_test_support.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kvr::util::sqlite::Connection;

namespace {

using kvr::db::test::TempDir;

// Rows and a checksum of their contents, as a connection sees them.
std::string contents(Connection& c) {
  auto v = c.query_text("SELECT COUNT(*) || ':' || COALESCE(SUM(length(v) * k), 0) || ':' || "
                        "COALESCE(SUM(unicode(substr(v, 1 + k % 7, 1))), 0) FROM t");
  if (!v || !*v) return "unreadable";
  return **v;
}

// Opens, with the default VFS and no shared memory of the writer's, a copy
// of the database and its log taken while the writer still has them open:
// exactly what the files would hold if the writer's process died now.
std::string contents_after_crash(const fs::path& db, const fs::path& snapshot) {
  fs::create_directories(snapshot);
  for (const char* suffix : {"", "-wal"}) {
    const fs::path from = db.string() + suffix;
    if (fs::exists(from))
      fs::copy_file(from, snapshot / ("kvr.db" + std::string(suffix)), fs::copy_options::overwrite_existing);
  }
  fs::remove(snapshot / "kvr.db-shm");
  auto copy = Connection::open(snapshot / "kvr.db");
  if (!copy) return "open failed: " + copy.error();
  std::string seen = contents(*copy);
  auto ok = copy->query_text("PRAGMA integrity_check");
  if (!ok || !*ok || **ok != "ok") seen += " (integrity check failed)";
  return seen;
}

struct Shape {
  const char* name;
  std::function<void(Connection&)> write;
};

TEST(JoinedLogWrites, EveryCommitIsOnFileAndSeenByOthersWhenItReturns) {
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
      // Far more log than is ever held back at once.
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

TEST(JoinedLogWrites, AFailedLogWriteFailsItsCommitAndLosesNothing) {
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
