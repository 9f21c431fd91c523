// Open + migrate time of kvr.db: a new file (every version runs) and a file
// already at the current version (two catalogue reads and an empty
// transaction). Prints the median of repeated runs.
#include "db/connection.h"
#include "db/migrations.h"
#include "support/bench_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void remove_database(const fs::path& db) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix, ec);
}

// Opens `db` the standard way and migrates it; milliseconds. Ends the
// program (die) on a failure.
double open_and_migrate(const fs::path& db) {
  const auto start = kvr::bench::Clock::now();
  auto m = kvr::db::DatabaseManager::create(db);
  if (!m) kvr::bench::die("open failed: " + m.error());
  if (auto r = kvr::db::run_migrations(**m); !r) kvr::bench::die("migration failed: " + r.error());
  return kvr::bench::ms_since(start);
}

}  // namespace

int main() {
  constexpr int kRuns = 21;
  const kvr::bench::TempDir dir("migrate");
  const fs::path db = dir / "kvr.db";

  std::vector<double> fresh, current;
  for (int i = 0; i < kRuns; ++i) {
    remove_database(db);
    fresh.push_back(open_and_migrate(db));
  }
  for (int i = 0; i < kRuns; ++i) current.push_back(open_and_migrate(db));  // stays at the current version

  kvr::bench::print_figure("migrate_new_database", kvr::bench::median(fresh), 3, "ms");
  kvr::bench::print_figure("migrate_current_database", kvr::bench::median(current), 3, "ms");
  return 0;
}
