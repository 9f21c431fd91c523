// The shared database connection of kvr_desk and the set-up every connection
// to kvr.db receives.
#pragma once

#include "db/connection_checkpoint.h"
#include "util/poison_mutex.h"
#include "util/sqlite.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kvr::db {

// Owner of the one shared connection; shared by reference, lives until exit.
class DatabaseManager {
 public:
  // Opens `path` with the standard flags and pragmas; the first failing step's
  // database error otherwise (the connection is then closed). A `path` that is
  // the user's own link to their own regular file in a folder nobody else can
  // change opens where it leads; another user's file or link, a link to
  // anything else or into a folder others can change, and a -wal or -shm
  // beside the file that is not the user's own regular file are refused
  // (lib::resolve_private_file's text, or "文件 <quoted side file>
  // 不属于当前用户，已拒绝使用" / "… 不是普通文件，已拒绝使用").
  static std::expected<std::shared_ptr<DatabaseManager>, std::string> create(const std::filesystem::path& path);
  // Wraps an already set-up connection (tests, the console tool).
  static std::shared_ptr<DatabaseManager> adopt(util::sqlite::Connection conn);

  SharedConnection& connection() { return *connection_; }
  std::shared_ptr<SharedConnection> shared_connection() const { return connection_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::shared_ptr<SharedConnection> connection_;
  std::filesystem::path path_;
};

// How a transaction begins. A deferred one that reads before it writes is
// refused at once when another connection holds the write lock (in WAL mode
// its snapshot may be stale, so SQLite does not wait): a transaction that
// will write begins immediate, taking the write lock first, within the busy
// timeout.
enum class TransactionStart { deferred, immediate };

// Runs `work` in one "BEGIN DEFERRED" (or "BEGIN IMMEDIATE") transaction
// while holding the manager's lock for the whole of it. A lock left poisoned by a failed holder is taken
// over after the WARN line "[数据库] 连接锁被污染，尝试恢复...". A failing BEGIN
// runs nothing; a failing `work` or COMMIT is followed by ROLLBACK whenever the
// connection is still inside a transaction (its own failure ignored), and the
// first error is answered.
std::expected<void, std::string> run_in_transaction(
    DatabaseManager& manager, const std::function<std::expected<void, std::string>(util::sqlite::Connection&)>& work,
    TransactionStart start = TransactionStart::deferred);

// Opens a connection to kvr.db the way every connection of the program is
// opened (read-write, create, URI, no SQLite mutex) and applies the pragmas.
std::expected<util::sqlite::Connection, std::string> open_connection(const std::filesystem::path& path);

// A long job's own connection to kvr.db (an embedding sync, an answer): the
// file is created 0600 when missing, opened as open_connection opens it and
// set up with apply_connection_pragmas. The failure is the user's text,
// "打开数据库失败: " or "配置 SQLite 连接失败: " followed by the database error
// (or by resolve_private_file's refusal).
std::expected<util::sqlite::Connection, std::string> open_job_connection(const std::filesystem::path& path);

// The length the -wal file is cut back to once a checkpoint has copied it
// back: four times the log at which a checkpoint is asked for, so the usual
// log never pays for being cut and grown again, while a burst's does not stay.
inline constexpr long long kLogFileLimit = 16LL * 1024 * 1024;

// How long a connection waits for another's lock before it fails busy.
inline constexpr int kBusyTimeoutMs = 60000;

// PRAGMA foreign_keys/journal_mode/synchronous, the read cache, the -wal
// file's limit (kLogFileLimit), then the busy timeout (kBusyTimeoutMs).
std::expected<void, std::string> apply_connection_pragmas(util::sqlite::Connection& conn);

// A busy handler that waits as sqlite3_busy_timeout waits (the same growing
// pauses up to the same total) and tells its owner when a wait begins, so
// that a console tool can say why it is not moving on.
class BusyWait {
 public:
  // `on_wait` runs when a lock attempt first finds the database busy (each
  // attempt's first retry), before the first pause; it may be empty.
  BusyWait(int timeout_ms, std::function<void()> on_wait);
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

  // Replaces the connection's busy handler (or busy timeout) with this one.
  // This object must outlive every statement the connection runs from now
  // on, or be replaced before it goes.
  std::expected<void, std::string> install(util::sqlite::Connection& conn);

  // The pause before retry `count` (0 for the first), or 0 when the total
  // wait would pass the timeout: then the lock attempt fails busy.
  static int pause_ms(int timeout_ms, int count);

 private:
  static int handle(void* self, int count);

  int timeout_ms_;
  std::function<void()> on_wait_;
};

// The process-wide set-once slot that the setup step fills. Returns false
// when the slot was already set (the first manager stays).
bool install_database_manager(std::shared_ptr<DatabaseManager> manager);
// The installed manager, or null while the database failed to open.
std::shared_ptr<DatabaseManager> database_manager();
// Empties the slot at a program's end and answers what it held: its
// connection closes once the last holder lets go.
std::shared_ptr<DatabaseManager> take_database_manager();

namespace testing {
// Replaces (or with null, empties) the slot; tests only.
void replace_database_manager(std::shared_ptr<DatabaseManager> manager);
}  // namespace testing

}  // namespace kvr::db
