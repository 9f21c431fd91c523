#include "db/connection.h"

#include "db/connection_checkpoint.h"
#include "lib/path_text.h"
#include "lib/private_files.h"
#include "logger/logger.h"
#include "util/sqlite_statement_cache.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace kvr::db {

namespace {
constexpr const char* kPragmaBatch =
    "\n            PRAGMA foreign_keys = ON;\n            PRAGMA journal_mode = WAL;\n"
    "            PRAGMA synchronous = NORMAL;\n        ";

std::mutex g_slot_mutex;
std::shared_ptr<DatabaseManager> g_slot;
}  // namespace

// Reads of the statistics and insight pages scan tens of thousands of rows;
// with SQLite's default 2 MiB cache most of their time goes to reading pages
// back through system calls. The cache grows only as far as it is used.
constexpr const char* kReadPragmas = "PRAGMA cache_size = -65536; PRAGMA mmap_size = 268435456;";

std::expected<void, std::string> apply_connection_pragmas(util::sqlite::Connection& conn) {
  if (auto r = conn.exec(kPragmaBatch); !r) return r;
  if (auto r = conn.exec(kReadPragmas); !r) return r;
  // SQLite keeps the -wal file as long as the longest log ever was; the
  // connection that starts the log over cuts it back to this length.
  if (auto r = conn.exec(fmt::format("PRAGMA journal_size_limit = {}", kLogFileLimit)); !r) return r;
  return conn.set_busy_timeout(kBusyTimeoutMs);
}

std::expected<util::sqlite::Connection, std::string> open_connection(const std::filesystem::path& path) {
  auto conn = util::sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  sqlite3_extended_result_codes(conn->raw(), 1);
  if (auto r = conn->set_busy_timeout(5000); !r) return std::unexpected(r.error());
  if (auto r = apply_connection_pragmas(*conn); !r) return std::unexpected(r.error());
  // The stores prepare the same few statements for every document they save.
  util::sqlite::enable_statement_cache(*conn);
  checkpoint_in_background(*conn);
  return conn;
}

namespace {

// The database holds mail-server passwords: it is created 0600 before SQLite
// opens it (SQLite gives its -wal and -shm files the database file's mode),
// and a file left broader by an earlier start is narrowed. Answers the file
// to open: `path`, or where the user's own link leads (its folder then is one
// only the user can change, so the -wal and -shm SQLite puts beside it are
// the user's). Another user's file or link, a link to anything but a regular
// file or into a folder others can change, and a -wal or -shm beside the file
// that is not the user's own regular file are refused: the user's data would
// go into them.
std::expected<std::filesystem::path, std::string> make_private_database_file(const std::filesystem::path& path) {
  auto file = lib::resolve_private_file(path);
  if (!file) return file;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path side = file->string() + suffix;
    struct stat sst {};
    if (::lstat(side.c_str(), &sst) != 0) continue;
    if (sst.st_uid != ::geteuid()) {
      return std::unexpected(fmt::format("文件 {} 不属于当前用户，已拒绝使用", lib::quoted_path(side)));
    }
    if (!S_ISREG(sst.st_mode)) {
      return std::unexpected(fmt::format("文件 {} 不是普通文件，已拒绝使用", lib::quoted_path(side)));
    }
    if ((sst.st_mode & 0077) != 0) ::chmod(side.c_str(), 0600);
  }
  const int fd = ::open(file->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return lib::resolve_private_file(path);  // became a link since the check
    return file;  // SQLite's own open reports the cause
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
  return file;
}

}  // namespace

std::expected<std::shared_ptr<DatabaseManager>, std::string> DatabaseManager::create(
    const std::filesystem::path& path) {
  auto file = make_private_database_file(path);
  if (!file) return std::unexpected(file.error());
  auto conn = open_connection(*file);
  if (!conn) return std::unexpected(conn.error());
  auto m = adopt(std::move(*conn));
  m->path_ = path;
  checkpoint_beside(m->connection_);
  return m;
}

std::expected<util::sqlite::Connection, std::string> open_job_connection(const std::filesystem::path& path) {
  auto file = make_private_database_file(path);
  if (!file) return std::unexpected("打开数据库失败: " + file.error());
  auto conn = util::sqlite::Connection::open(
      *file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected("打开数据库失败: " + conn.error());
  if (auto r = apply_connection_pragmas(*conn); !r) return std::unexpected("配置 SQLite 连接失败: " + r.error());
  util::sqlite::enable_statement_cache(*conn);
  checkpoint_in_background(*conn);
  return conn;
}

std::shared_ptr<DatabaseManager> DatabaseManager::adopt(util::sqlite::Connection conn) {
  auto m = std::make_shared<DatabaseManager>();
  m->connection_ = std::make_shared<SharedConnection>(std::move(conn));
  return m;
}

std::expected<void, std::string> run_in_transaction(
    DatabaseManager& manager, const std::function<std::expected<void, std::string>(util::sqlite::Connection&)>& work,
    TransactionStart start) {
  auto guard = manager.connection().lock();
  if (guard.was_poisoned()) {
    logger::warn("[数据库] 连接锁被污染，尝试恢复...");
    guard.clear_poison();
  }
  util::sqlite::Connection& conn = *guard;
  if (auto b = conn.exec(start == TransactionStart::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !b) return b;
  auto r = work(conn);
  if (r) r = conn.exec("COMMIT");
  // SQLite may already have ended the transaction itself after some errors.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return r;
}

BusyWait::BusyWait(int timeout_ms, std::function<void()> on_wait)
    : timeout_ms_(timeout_ms), on_wait_(std::move(on_wait)) {}

std::expected<void, std::string> BusyWait::install(util::sqlite::Connection& conn) {
  if (sqlite3_busy_handler(conn.raw(), &BusyWait::handle, this) != SQLITE_OK)
    return std::unexpected(conn.last_error());
  return {};
}

int BusyWait::pause_ms(int timeout_ms, int count) {
  // SQLite's own schedule: short pauses first, for locks held only briefly.
  static constexpr std::array<int, 12> kDelays = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr std::array<int, 12> kTotals = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  if (count < 0) return 0;
  const auto n = static_cast<std::size_t>(count);
  long long delay = 0, prior = 0;
  if (n < kDelays.size()) {
    delay = kDelays[n];
    prior = kTotals[n];
  } else {
    delay = kDelays.back();
    prior = kTotals.back() + delay * static_cast<long long>(n - (kDelays.size() - 1));
  }
  if (prior + delay > timeout_ms) {
    delay = timeout_ms - prior;
    if (delay <= 0) return 0;
  }
  return static_cast<int>(delay);
}

int BusyWait::handle(void* self, int count) {
  auto* wait = static_cast<BusyWait*>(self);
  const int pause = pause_ms(wait->timeout_ms_, count);
  if (pause == 0) return 0;
  if (count == 0 && wait->on_wait_) wait->on_wait_();
  sqlite3_sleep(pause);
  return 1;
}

bool install_database_manager(std::shared_ptr<DatabaseManager> manager) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  if (g_slot) return false;
  g_slot = std::move(manager);
  return true;
}

std::shared_ptr<DatabaseManager> database_manager() {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  return g_slot;
}

std::shared_ptr<DatabaseManager> take_database_manager() {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  return std::exchange(g_slot, nullptr);
}

namespace testing {
void replace_database_manager(std::shared_ptr<DatabaseManager> manager) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  g_slot = std::move(manager);
}
}  // namespace testing

}  // namespace kvr::db
