/*
 * Keeps idle prepared statements by text and decides which texts qualify. A statement leaves the
 * cache in take, belongs to one holder, and comes back through release. Two structures describe
 * the same idle set: idle_ owns the texts and order_ points at them in order of return, so both
 * change together under mutex_. The generation number epoch_ marks when a lent statement was
 * taken; raising it makes release finalize the older ones.
 */
#include "util/sqlite_statement_cache.h"

#include <memory>

namespace kvr::util::sqlite {

void enable_statement_cache(Connection& conn, std::size_t capacity) {
  if (!conn.is_open()) return;
  if (conn.cache_)
    conn.cache_->set_capacity(capacity);
  else
    conn.cache_ = std::make_shared<detail::StatementCache>(capacity);
}

std::size_t cached_statement_count(Connection& conn) { return conn.cache_ ? conn.cache_->idle_count() : 0; }

namespace detail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Case-insensitive comparison of an ASCII word with an upper-case one.
bool word_is(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

// Only the first word decides: "  select 1" has i = 2 and end = 8, giving data. A leading comment
// yields an empty word and so other.
StatementKind classify_statement(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && is_space(sql[i])) ++i;
  std::size_t end = i;
  while (end < sql.size() && is_letter(sql[end])) ++end;
  const std::string_view word = sql.substr(i, end - i);
  for (std::string_view w : {"SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "WITH"})
    if (word_is(word, w)) return StatementKind::data;
  for (std::string_view w : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
    if (word_is(word, w)) return StatementKind::transaction;
  for (std::string_view w : {"CREATE", "DROP", "ALTER", "ATTACH", "DETACH"})
    if (word_is(word, w)) return StatementKind::schema;
  return StatementKind::other;
}

void StatementCache::set_capacity(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  // Nothing is evicted here; the loop in release does it: with 5 idle and a new limit of 2, the
  // next statement kept makes 6 and 4 are removed.
  capacity_ = capacity == 0 ? 1 : capacity;
}

sqlite3_stmt* StatementCache::take(std::string_view sql, std::uint64_t& epoch) {
  std::lock_guard lock(mutex_);
  epoch = epoch_;
  auto it = idle_.find(sql);
  if (it == idle_.end()) return nullptr;
  sqlite3_stmt* st = it->second.stmt;
  order_.erase(it->second.pos);
  idle_.erase(it);
  // A statement a new authorizer or a changed setting expired is prepared afresh.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool expired = sqlite3_expired(st) != 0;
#pragma GCC diagnostic pop
  if (expired) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}

void StatementCache::release(sqlite3_stmt* stmt, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  const char* text = sqlite3_sql(stmt);
  if (closed_ || epoch != epoch_ || !text || idle_.contains(std::string_view(text))) {
    sqlite3_finalize(stmt);
    return;
  }
  // Reset ends the statement's read, as finalizing it would.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // pos is filled in afterwards, because order_ needs the address of the stored key; unordered_map
  // keeps that address through a rehash.
  auto it = idle_.emplace(std::string(text), Slot{stmt, {}}).first;
  order_.push_front(&it->first);
  it->second.pos = order_.begin();
  // The limit is at least 1 and the newest sits in front, so the statement just returned is never
  // evicted.
  while (idle_.size() > capacity_) {
    auto oldest = idle_.find(*order_.back());
    order_.pop_back();
    sqlite3_finalize(oldest->second.stmt);
    idle_.erase(oldest);
  }
}

void StatementCache::schema_may_change() {
  std::lock_guard lock(mutex_);
  drop_idle();
  ++epoch_;
}

void StatementCache::close() {
  std::lock_guard lock(mutex_);
  drop_idle();
  closed_ = true;
}

std::size_t StatementCache::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// Callers hold mutex_, apart from the destructor, which runs once nobody shares the cache.
void StatementCache::drop_idle() {
  for (auto& [sql, slot] : idle_) sqlite3_finalize(slot.stmt);
  idle_.clear();
  order_.clear();
}

}  // namespace detail

}  // namespace kvr::util::sqlite
