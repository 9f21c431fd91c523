#include "util/sqlite_statement_cache.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kvr::util::sqlite {

namespace {

// The idle statements of one connection by SQL text, and the texts of the
// statements lent out. Callers hold the registry mutex.
struct Cache {
  struct Slot {
    sqlite3_stmt* stmt;
    std::list<const std::string*>::iterator pos;
  };
  std::size_t capacity = 1;
  std::unordered_map<std::string, Slot> idle;
  std::list<const std::string*> order;  // keys of `idle`, most recently returned first
  std::unordered_map<sqlite3_stmt*, std::pair<std::string, std::int64_t>> lent;  // text, schema stamp
  sqlite3_stmt* stamp_query = nullptr;  // the main and temp schema versions
  std::int64_t stamp = -1;              // the schema stamp the idle statements were prepared under

  void drop_idle() {
    for (auto& [sql, slot] : idle) sqlite3_finalize(slot.stmt);
    idle.clear();
    order.clear();
  }
};

// Both schema versions in one number; -1 when they cannot be read. A
// statement kept from before a schema change would fail on its first step
// where a fresh one fails to prepare, so the idle ones are dropped instead.
std::int64_t schema_stamp(sqlite3* db, Cache& cache) {
  if (!cache.stamp_query &&
      sqlite3_prepare_v2(db, "SELECT (SELECT schema_version FROM main.pragma_schema_version) * 4294967296 + "
                             "(SELECT schema_version FROM temp.pragma_schema_version)",
                         -1, &cache.stamp_query, nullptr) != SQLITE_OK) {
    sqlite3_finalize(cache.stamp_query);
    cache.stamp_query = nullptr;
    return -1;
  }
  std::int64_t v = -1;
  if (sqlite3_step(cache.stamp_query) == SQLITE_ROW) v = sqlite3_column_int64(cache.stamp_query, 0);
  sqlite3_reset(cache.stamp_query);
  return v;
}

// Statements are released from any thread that drops one (sometimes after
// its holder gave up the connection's lock), so one mutex guards every cache.
std::mutex g_mutex;
std::unordered_map<sqlite3*, std::unique_ptr<Cache>> g_caches;
std::atomic<std::size_t> g_enabled{0};  // skips the lock while no cache exists

bool is_data_statement(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  std::size_t end = i;
  while (end < sql.size() && ((sql[end] >= 'A' && sql[end] <= 'Z') || (sql[end] >= 'a' && sql[end] <= 'z'))) ++end;
  std::string word(sql.substr(i, end - i));
  for (char& ch : word)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" ||
         word == "WITH";
}

}  // namespace

void enable_statement_cache(Connection& conn, std::size_t capacity) {
  if (!conn.is_open()) return;
  std::lock_guard lock(g_mutex);
  auto& cache = g_caches[conn.raw()];
  if (!cache) {
    cache = std::make_unique<Cache>();
    g_enabled.fetch_add(1);
  }
  cache->capacity = capacity == 0 ? 1 : capacity;
}

std::size_t cached_statement_count(Connection& conn) {
  std::lock_guard lock(g_mutex);
  auto it = g_caches.find(conn.raw());
  return it == g_caches.end() ? 0 : it->second->idle.size();
}

namespace detail {

sqlite3_stmt* take_cached(sqlite3* db, std::string_view sql, bool& cacheable) {
  cacheable = false;
  if (g_enabled.load() == 0 || !is_data_statement(sql)) return nullptr;
  std::string key(sql);
  std::lock_guard lock(g_mutex);
  auto c = g_caches.find(db);
  if (c == g_caches.end()) return nullptr;
  Cache& cache = *c->second;
  const std::int64_t stamp = schema_stamp(db, cache);
  if (stamp < 0) return nullptr;  // not kept: the fresh statement is finalized after use
  cacheable = true;
  if (stamp != cache.stamp) {
    cache.drop_idle();
    cache.stamp = stamp;
  }
  auto it = cache.idle.find(key);
  if (it == cache.idle.end()) return nullptr;
  sqlite3_stmt* st = it->second.stmt;
  cache.order.erase(it->second.pos);
  auto node = cache.idle.extract(it);
  // A statement a new authorizer expired is prepared afresh, as before.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool expired = sqlite3_expired(st) != 0;
#pragma GCC diagnostic pop
  if (expired) {
    sqlite3_finalize(st);
    return nullptr;
  }
  cache.lent.emplace(st, std::pair{std::move(node.key()), stamp});
  return st;
}

void lend(sqlite3* db, std::string_view sql, sqlite3_stmt* stmt) {
  std::lock_guard lock(g_mutex);
  if (auto c = g_caches.find(db); c != g_caches.end())
    c->second->lent.emplace(stmt, std::pair{std::string(sql), c->second->stamp});
}

void release(sqlite3_stmt* stmt) {
  if (!stmt) return;
  if (g_enabled.load() != 0) {
    std::unique_lock lock(g_mutex);
    auto c = g_caches.find(sqlite3_db_handle(stmt));
    if (c != g_caches.end()) {
      Cache& cache = *c->second;
      if (auto l = cache.lent.find(stmt); l != cache.lent.end()) {
        std::string sql = std::move(l->second.first);
        const bool current = l->second.second == cache.stamp;
        cache.lent.erase(l);
        if (current && !cache.idle.contains(sql)) {
          // Reset ends the statement's read, as finalizing it would.
          sqlite3_reset(stmt);
          sqlite3_clear_bindings(stmt);
          auto it = cache.idle.emplace(std::move(sql), Cache::Slot{stmt, {}}).first;
          cache.order.push_front(&it->first);
          it->second.pos = cache.order.begin();
          while (cache.idle.size() > cache.capacity) {
            auto oldest = cache.idle.find(*cache.order.back());
            cache.order.pop_back();
            sqlite3_finalize(oldest->second.stmt);
            cache.idle.erase(oldest);
          }
          return;
        }
      }
    }
  }
  sqlite3_finalize(stmt);
}

void forget(sqlite3* db) {
  if (g_enabled.load() == 0) return;
  std::lock_guard lock(g_mutex);
  auto c = g_caches.find(db);
  if (c == g_caches.end()) return;
  c->second->drop_idle();
  sqlite3_finalize(c->second->stamp_query);
  g_caches.erase(c);
  g_enabled.fetch_sub(1);
}

}  // namespace detail

}  // namespace kvr::util::sqlite
