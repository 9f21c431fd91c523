// A larger page cache for one long write transaction on a connection.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <optional>

namespace kvr::db {

// Gives the connection a 256 MiB page cache for its lifetime and puts the old
// size back afterwards. A rebuild that rewrites many tables in one transaction
// otherwise spills pages to the WAL long before its commit and reads them
// back, with SQLite's default 2 MiB cache.
class ScopedPageCache {
 public:
  explicit ScopedPageCache(util::sqlite::Connection& conn);
  ~ScopedPageCache();
  ScopedPageCache(const ScopedPageCache&) = delete;
  ScopedPageCache& operator=(const ScopedPageCache&) = delete;

 private:
  util::sqlite::Connection& conn_;
  std::optional<std::int64_t> old_;
};

}  // namespace kvr::db
