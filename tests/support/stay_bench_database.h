// A migrated database file in a fresh temporary directory, installed as the
// shared connection for a benchmark, with the archive run, detail and mail
// ("e") that seeded tickets hang from. Removed again on destruction.
#pragma once

#include "db/connection.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kvr::test_support {

class BenchDatabase {
 public:
  // Exits the program with a message when the database cannot be made.
  explicit BenchDatabase(std::string_view name);
  ~BenchDatabase();
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  db::DatabaseManager& manager() { return *manager_; }
  // Inserts the archived ticket `id` of the given type under mail "e".
  void add_ticket(util::sqlite::Connection& conn, const std::string& id, std::string_view type);

 private:
  std::filesystem::path dir_;
  std::shared_ptr<db::DatabaseManager> manager_;
};

// "%Y-%m-%d" of `offset` days after 2020-01-01.
std::string bench_day(int offset);

}  // namespace kvr::test_support
