// A column value as SQLite's ORDER BY orders it with the BINARY collation,
// for readers that sort rows in memory (a sort in SQL copies every row with
// its texts): NULL first, then numbers by value, then texts, then blobs, each
// by their bytes.
#pragma once

#include "util/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace kvr::db {

struct SqlOrderKey {
  int storage = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  bool integral = false;
  std::int64_t whole = 0;
  double real = 0;
  std::string bytes;

  static SqlOrderKey read(const util::sqlite::Statement& st, int col) {
    SqlOrderKey k;
    const int type = st.column_type(col);
    switch (type) {
      case SQLITE_INTEGER:
        k.storage = 1, k.integral = true, k.whole = st.column_int64(col).value_or(0);
        k.real = static_cast<double>(k.whole);
        break;
      case SQLITE_FLOAT:
        k.storage = 1, k.real = st.column_double(col).value_or(0);
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        k.storage = type == SQLITE_TEXT ? 2 : 3;
        // Every byte, a NUL included.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(st.raw(), col));
        k.bytes.assign(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col)));
        break;
      }
      default:
        break;
    }
    return k;
  }
  friend bool operator<(const SqlOrderKey& a, const SqlOrderKey& b) {
    if (a.storage != b.storage) return a.storage < b.storage;
    if (a.storage == 1) return a.integral && b.integral ? a.whole < b.whole : a.real < b.real;
    return a.bytes < b.bytes;  // char_traits<char> compares as unsigned bytes, as memcmp
  }
};

}  // namespace kvr::db
