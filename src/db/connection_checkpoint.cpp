#include "db/connection_checkpoint.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace kvr::db {

namespace {

// One worker for the process, started on the first request. It is never
// destroyed: a commit during the program's exit may still ask, and a
// checkpoint cut short by the exit leaves the log for the next one.
class Checkpointer {
 public:
  static Checkpointer& instance() {
    static Checkpointer* c = new Checkpointer();
    return *c;
  }

  // After every commit to the log of `path`, now `pages` long: asks for a
  // checkpoint once the log is 1,000 pages long and again after each
  // 1,000 pages more.
  void committed(std::string_view path, int pages) {
    std::lock_guard lock(mutex_);
    auto it = logs_.find(path);
    if (it == logs_.end()) it = logs_.emplace(std::string(path), Log{}).first;
    Log& log = it->second;
    if (pages < log.pages) log.asked_at = 0;  // the log started over
    log.pages = pages;
    if (pages < log.asked_at + kCheckpointPages) return;
    log.asked_at = pages;
    if (!pending_.emplace(path).second) return;  // already asked for
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return pending_.empty() && !busy_; });
  }

  long count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      std::string path = std::move(pending_.extract(pending_.begin()).value());
      busy_ = true;
      lock.unlock();
      checkpoint(path);
      lock.lock();
      busy_ = false;
      ++count_;
      idle_.notify_all();
    }
  }

  // The passive checkpoint the automatic one runs: it copies what no reader
  // still needs and never waits for a lock. The file is opened only if it
  // is still there; when this connection is the last one to close, SQLite
  // checkpoints the rest and removes the log, as the writer's close would have.
  static void checkpoint(const std::string& path) {
    sqlite3* db = nullptr;
    // A fresh connection finds the log only with its first read.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK)
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close_v2(db);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::set<std::string> pending_;
  struct Log {
    int pages = 0;     // its length after the last commit
    int asked_at = 0;  // its length when a checkpoint was last asked for
  };
  std::map<std::string, Log, std::less<>> logs_;
  bool started_ = false;
  bool busy_ = false;
  long count_ = 0;
};

int after_commit(void*, sqlite3* db, const char* schema, int pages) {
  // A writer that keeps committing while the background checkpoint runs
  // keeps the log from starting over; past this length it waits for that
  // checkpoint and copies the rest back itself, as the automatic checkpoint
  // would, so that its next commit starts the log over. (The hook runs after
  // the commit has let go of its locks; the background checkpoint never
  // waits for a lock, so the wait ends.)
  if (pages >= kCheckpointPagesInline) {
    Checkpointer::instance().wait_idle();
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (const char* path = sqlite3_db_filename(db, schema); path && *path) {
    Checkpointer::instance().committed(path, pages);
  }
  return SQLITE_OK;
}

}  // namespace

void checkpoint_in_background(util::sqlite::Connection& conn) {
  if (conn.is_open()) sqlite3_wal_hook(conn.raw(), after_commit, nullptr);
}

namespace testing {
void wait_for_background_checkpoints() { Checkpointer::instance().wait_idle(); }
long background_checkpoint_count() { return Checkpointer::instance().count(); }
}  // namespace testing

}  // namespace kvr::db
