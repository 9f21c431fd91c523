/*
 * Raises a connection's page cache to 262144 KiB (SQLite reads a negative size as KiB) until the
 * object dies; without a readable old size it changes nothing.
 */
#include "db/page_cache.h"

#include <fmt/format.h>

namespace kvr::db {

ScopedPageCache::ScopedPageCache(util::sqlite::Connection& conn) : conn_(conn) {
  if (auto old = conn.query_int64("PRAGMA cache_size"); old && *old) {
    old_ = **old;
    (void)conn.exec("PRAGMA cache_size = -262144");
  }
}

ScopedPageCache::~ScopedPageCache() {
  if (old_) (void)conn_.exec(fmt::format("PRAGMA cache_size = {}", *old_));
}

}  // namespace kvr::db
