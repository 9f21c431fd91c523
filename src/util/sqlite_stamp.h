// A cheap key for results computed from a database: it changes whenever what
// a connection can read may have changed, so a result cached under an equal
// key is still the result a fresh computation would give.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <optional>

namespace kvr::util::sqlite {

struct DataStamp {
  std::uint64_t connection = 0;   // unique per opened connection for the process's lifetime
  std::int64_t own_changes = 0;   // rows this connection has changed (sqlite3_total_changes64)
  std::int64_t data_version = 0;  // PRAGMA data_version: moves with every other connection's commit
  std::int64_t schema_version = 0;
  bool operator==(const DataStamp&) const = default;
};

// The stamp of `conn` now; none when it cannot be read (the caller then
// computes without a cache). Take it before reading the data it stands for.
// The connection's serial is given on first use and forgotten when SQLite
// closes the connection, so a later connection at the same address gets a
// new one.
std::optional<DataStamp> data_stamp(Connection& conn);

}  // namespace kvr::util::sqlite
