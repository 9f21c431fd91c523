#include "util/sqlite_statement_cache.h"

#include <atomic>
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
  std::unordered_map<sqlite3_stmt*, std::string> lent;
};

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
  cacheable = true;
  Cache& cache = *c->second;
  auto it = cache.idle.find(key);
  if (it == cache.idle.end()) return nullptr;
  sqlite3_stmt* st = it->second.stmt;
  cache.order.erase(it->second.pos);
  auto node = cache.idle.extract(it);
  cache.lent.emplace(st, std::move(node.key()));
  return st;
}

void lend(sqlite3* db, std::string_view sql, sqlite3_stmt* stmt) {
  std::lock_guard lock(g_mutex);
  if (auto c = g_caches.find(db); c != g_caches.end()) c->second->lent.emplace(stmt, std::string(sql));
}

void release(sqlite3_stmt* stmt) {
  if (!stmt) return;
  if (g_enabled.load() != 0) {
    std::unique_lock lock(g_mutex);
    auto c = g_caches.find(sqlite3_db_handle(stmt));
    if (c != g_caches.end()) {
      Cache& cache = *c->second;
      if (auto l = cache.lent.find(stmt); l != cache.lent.end()) {
        std::string sql = std::move(l->second);
        cache.lent.erase(l);
        if (!cache.idle.contains(sql)) {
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
  for (auto& [sql, slot] : c->second->idle) sqlite3_finalize(slot.stmt);
  g_caches.erase(c);
  g_enabled.fetch_sub(1);
}

}  // namespace detail

}  // namespace kvr::util::sqlite
