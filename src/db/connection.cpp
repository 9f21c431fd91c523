#include "db/connection.h"

#include <atomic>
#include <mutex>

namespace kvr::db {

namespace {
constexpr const char* kPragmaBatch =
    "\n            PRAGMA foreign_keys = ON;\n            PRAGMA journal_mode = WAL;\n"
    "            PRAGMA synchronous = NORMAL;\n        ";

std::mutex g_slot_mutex;
std::shared_ptr<DatabaseManager> g_slot;
}  // namespace

std::expected<void, std::string> apply_connection_pragmas(util::sqlite::Connection& conn) {
  if (auto r = conn.exec(kPragmaBatch); !r) return r;
  return conn.set_busy_timeout(60000);
}

std::expected<util::sqlite::Connection, std::string> open_connection(const std::filesystem::path& path) {
  auto conn = util::sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  sqlite3_extended_result_codes(conn->raw(), 1);
  if (auto r = conn->set_busy_timeout(5000); !r) return std::unexpected(r.error());
  if (auto r = apply_connection_pragmas(*conn); !r) return std::unexpected(r.error());
  return conn;
}

std::expected<std::shared_ptr<DatabaseManager>, std::string> DatabaseManager::create(
    const std::filesystem::path& path) {
  auto conn = open_connection(path);
  if (!conn) return std::unexpected(conn.error());
  auto m = adopt(std::move(*conn));
  m->path_ = path;
  return m;
}

std::shared_ptr<DatabaseManager> DatabaseManager::adopt(util::sqlite::Connection conn) {
  auto m = std::make_shared<DatabaseManager>();
  m->connection_ = std::make_shared<SharedConnection>(std::move(conn));
  return m;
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

namespace testing {
void replace_database_manager(std::shared_ptr<DatabaseManager> manager) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  g_slot = std::move(manager);
}
}  // namespace testing

}  // namespace kvr::db
