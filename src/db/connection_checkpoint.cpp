#include "db/connection_checkpoint.h"

#include "db/connection.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kvr::db {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The lock of the wal-index that a reader holds shared while it reads the
// database file alone (the log fully copied back when it began), in the
// wal-index's documented lock layout: write, checkpoint, recover, then the
// read locks 0 to 4.
constexpr int kReadLockZero = 3;

// How a checkpoint round ended.
struct Round {
  bool again = false;  // a reader or writer was in the way: tried again later
  int log = 0;         // the log's length, in frames, as the round found it
  int copied = 0;      // of which copied back
};

long long log_file_size(const std::string& path) {
  struct stat st {};
  const std::string wal = path + "-wal";
  return ::stat(wal.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Starts the log over and cuts its file to nothing, unless a reader could be
// holding a snapshot of the log as it is: a reader that began on a fully
// copied log reads the database file alone and is not waited for by the
// checkpoint, yet a write it then makes in the same transaction would fail
// once the log was started over under it. Holding that reader lock
// exclusively shows no such reader is there and keeps new ones on the other
// read locks, which the checkpoint does wait for (here: gives up on).
int truncate_log(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
      file->pMethods->iVersion < 2 || !file->pMethods->xShmLock)
    return SQLITE_BUSY;
  const auto lock = file->pMethods->xShmLock;
  if (int rc = lock(file, kReadLockZero, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE); rc != SQLITE_OK) return rc;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  (void)lock(file, kReadLockZero, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
  return rc;
}

std::mutex g_beside_mutex;
std::map<std::string, std::weak_ptr<SharedConnection>, std::less<>> g_beside;

std::shared_ptr<SharedConnection> shared_connection_of(const std::string& path) {
  std::lock_guard lock(g_beside_mutex);
  auto it = g_beside.find(path);
  return it == g_beside.end() ? nullptr : it->second.lock();
}

// One round on a connection of its own, which has no busy handler: nothing
// here waits for a lock. The passive checkpoint copies back what no reader
// still needs; a writer that keeps committing meanwhile is left the few
// frames it added since (see Checkpointer::committed). A log copied back
// whole whose file a burst grew past the limit is cut at once, not when the
// next write comes, while the program's connection is between transactions:
// cutting takes the write lock, and a transaction of that connection that
// reads before it writes would meet it held and fail at once, without
// waiting. The file is opened only if it is still there; when this
// connection is the last one to close, SQLite checkpoints the rest and
// removes the log, as the writer's close would have.
Round checkpoint(const std::string& path) {
  sqlite3* db = nullptr;
  Round round;
  // A fresh connection finds the log only with its first read.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &round.log, &round.copied);
    if (rc == SQLITE_OK && round.copied < round.log) rc = SQLITE_BUSY;
    // Without the program's connection named nothing here may take the
    // write lock; the next commit then cuts the file.
    auto shared = shared_connection_of(path);
    if (rc == SQLITE_OK && shared && round.log > 0 && log_file_size(path) > kLogFileLimit) {
      auto between = shared->try_lock();
      rc = between ? truncate_log(db) : SQLITE_BUSY;
      if (rc == SQLITE_OK) round.log = round.copied = 0;
    }
    round.again = rc != SQLITE_OK;
  }
  sqlite3_close_v2(db);
  return round;
}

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
  // 1,000 pages more. Answers true when the committing writer should copy
  // back the rest itself, with a passive checkpoint, so that its next
  // transaction starts the log over; a writer that never pauses would
  // otherwise keep it from ever starting over. It does so, unless this commit
  // was itself a large transaction (whose frames are the background's to
  // copy), once after a round that copied back all it found when the writer
  // added only a few frames while it ran (kWriterFrames at most), and in any
  // case once the log is kWriterFinishesAt pages long: a writer that adds
  // frames faster than a round syncs them would otherwise run the log far
  // past kLogFileLimit while one round runs. A round of this log still
  // running is waited for first; it copies back what it found, so the
  // writer is left only what it added since.
  bool committed(std::string_view path, int pages) {
    std::unique_lock lock(mutex_);
    if (finished_) return false;
    auto it = logs_.find(path);
    if (it == logs_.end()) it = logs_.emplace(std::string(path), Log{}).first;
    Log& log = it->second;
    if (pages < log.pages) log.asked_at = log.copied = log.pages = log.finished_at = 0;  // the log started over
    const bool small = pages - log.pages <= kWriterFrames;
    log.pages = pages;
    const bool caught_up = log.copied > 0 && pages - log.copied <= kWriterFrames;
    // Tried again only after some more frames when the log did not start
    // over (a reader kept it): each try costs two syncs.
    const bool long_log = pages >= kWriterFinishesAt && pages >= log.finished_at + kWriterRetryFrames;
    if (small && (caught_up || long_log)) {
      log.copied = 0;
      log.finished_at = pages;
      if (running_ == path) {
        ++waiting_;
        idle_.wait(lock, [&] { return running_ != path; });
        --waiting_;
      }
      return true;
    }
    if (pages < log.asked_at + kCheckpointPages) return false;
    log.asked_at = pages;
    // A round given up on runs again now.
    log.pending = true;
    log.due = SteadyClock::now();
    log.delay = kFirstRetry;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
    return false;
  }

  void finish() {
    std::unique_lock lock(mutex_);
    finished_ = true;
    idle_.wait(lock, [&] { return running_.empty(); });
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_.empty() && std::none_of(logs_.begin(), logs_.end(), [](auto& l) { return l.second.pending; }); });
  }

  long count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  long tries() {
    std::lock_guard lock(mutex_);
    return tries_;
  }

  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  // At most the frames the writer copies back itself (8 MiB, with the two
  // syncs some tens of ms): a writer that never pauses adds a thousand or two
  // while one round runs, most of whose time goes to the syncs.
  static constexpr int kWriterFrames = 2 * kCheckpointPages;
  // A log this long is finished by the writer whatever the rounds did (12 MiB
  // with 4 KiB pages): the file must stay within kLogFileLimit and a
  // transaction.
  static constexpr int kWriterFinishesAt = 3 * kCheckpointPages;
  static constexpr int kWriterRetryFrames = kCheckpointPages / 4;
  static constexpr auto kFirstRetry = std::chrono::milliseconds(20);
  static constexpr auto kLongestRetry = std::chrono::milliseconds(640);

  struct Log {
    int pages = 0;     // its length after the last commit
    int asked_at = 0;  // its length when a checkpoint was last asked for
    int copied = 0;    // frames the last round left copied back, while the writer may finish
    int finished_at = 0;  // its length when the writer last copied it back
    bool pending = false;
    SteadyClock::time_point due{};
    SteadyClock::duration delay = kFirstRetry;  // before the next try after giving up
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto next = logs_.end();
      for (auto it = logs_.begin(); it != logs_.end(); ++it)
        if (it->second.pending && (next == logs_.end() || it->second.due < next->second.due)) next = it;
      if (next == logs_.end() || finished_) {
        wake_.wait(lock);
        continue;
      }
      if (next->second.due > SteadyClock::now()) {
        wake_.wait_until(lock, next->second.due);
        continue;
      }
      const std::string path = next->first;
      running_ = path;
      lock.unlock();
      const Round round = checkpoint(path);
      lock.lock();
      running_.clear();
      ++tries_;
      Log& log = logs_.find(path)->second;
      // Only a log at least as long as the trigger is the writer's to finish.
      const bool whole = round.copied == round.log && round.log >= kCheckpointPages && round.log <= log.pages;
      log.copied = whole ? round.copied : 0;
      if (!round.again) {
        log.pending = false;
        ++count_;
      } else {
        // Whoever was in the way is given time to finish; each new try
        // costs an open and two lock attempts.
        log.due = SteadyClock::now() + log.delay;
        log.delay = std::min<SteadyClock::duration>(log.delay * 2, kLongestRetry);
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, Log, std::less<>> logs_;
  bool started_ = false;
  bool finished_ = false;  // the program is ending: no round starts
  std::string running_;  // the log a round runs on, while one runs
  long count_ = 0;
  long tries_ = 0;
  int waiting_ = 0;  // writers waiting for a round to end
};

int after_commit(void*, sqlite3* db, const char* schema, int pages) {
  // The hook runs after the commit has let go of its locks. The writer waits
  // for a background round only when the log is long (see
  // Checkpointer::committed), so its own passive checkpoint then finds the
  // checkpoint lock free and only its own few frames to copy.
  if (const char* path = sqlite3_db_filename(db, schema);
      path && *path && Checkpointer::instance().committed(path, pages))
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void checkpoint_in_background(util::sqlite::Connection& conn) {
  if (conn.is_open()) sqlite3_wal_hook(conn.raw(), after_commit, nullptr);
}

void checkpoint_beside(const std::shared_ptr<SharedConnection>& conn) {
  std::string path;
  {
    auto guard = conn->lock();
    if (!guard->is_open()) return;
    const char* file = sqlite3_db_filename(guard->raw(), "main");
    if (!file || !*file) return;
    path = file;
  }
  std::lock_guard lock(g_beside_mutex);
  g_beside[path] = conn;
}

void finish_background_checkpoints() { Checkpointer::instance().finish(); }

namespace testing {
void wait_for_background_checkpoints() { Checkpointer::instance().wait_idle(); }
long background_checkpoint_count() { return Checkpointer::instance().count(); }
long background_checkpoint_tries() { return Checkpointer::instance().tries(); }
int writers_waiting_for_checkpoint() { return Checkpointer::instance().waiting(); }
}  // namespace testing

}  // namespace kvr::db
