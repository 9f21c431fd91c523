// Shared helpers of the schema and runner tests: a temporary database file and
// catalogue reads.
#pragma once

#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace kvr::db::test {

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kvr_schema_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Every text row of a one-column query, in the order the query yields them.
inline std::vector<std::string> query_texts(util::sqlite::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) break;
    out.push_back(st->column_text_or_empty(0));
  }
  return out;
}

// The whole catalogue as "type name sql" lines, for before/after comparisons.
inline std::vector<std::string> catalogue_dump(util::sqlite::Connection& conn) {
  return query_texts(conn,
                     "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
}

}  // namespace kvr::db::test
