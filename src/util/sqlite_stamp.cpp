#include "util/sqlite_stamp.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace kvr::util::sqlite {

namespace {

std::mutex g_mutex;
std::unordered_map<sqlite3*, std::uint64_t> g_serials;
std::uint64_t g_next_serial = 1;

// A function that exists only to be destroyed with its connection: SQLite
// calls this when the connection finally closes.
void forget_connection(void* db) {
  std::lock_guard lock(g_mutex);
  g_serials.erase(static_cast<sqlite3*>(db));
}

void never_called(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

std::optional<std::uint64_t> serial_of(sqlite3* db) {
  {
    std::lock_guard lock(g_mutex);
    if (auto it = g_serials.find(db); it != g_serials.end()) return it->second;
  }
  // Registered outside the lock: a failed registration destroys its user data
  // at once, which takes the lock.
  const int rc = sqlite3_create_function_v2(db, "kvr_connection_serial_marker", 0, SQLITE_UTF8, db, never_called,
                                            nullptr, nullptr, forget_connection);
  if (rc != SQLITE_OK) return std::nullopt;
  std::lock_guard lock(g_mutex);
  auto [it, inserted] = g_serials.emplace(db, g_next_serial);
  if (inserted) ++g_next_serial;
  return it->second;
}

std::optional<std::int64_t> pragma_value(Connection& conn, const char* sql) {
  auto v = conn.query_int64(sql);
  if (!v || !*v) return std::nullopt;
  return **v;
}

}  // namespace

std::optional<DataStamp> data_stamp(Connection& conn) {
  if (!conn.is_open()) return std::nullopt;
  auto serial = serial_of(conn.raw());
  if (!serial) return std::nullopt;
  auto data = pragma_value(conn, "PRAGMA data_version");
  auto schema = pragma_value(conn, "PRAGMA schema_version");
  if (!data || !schema) return std::nullopt;
  return DataStamp{*serial, sqlite3_total_changes64(conn.raw()), *data, *schema};
}

}  // namespace kvr::util::sqlite
