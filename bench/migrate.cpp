// Open + migrate time of kvr.db: a new file (every version runs) and a file
// already at the current version (two catalogue reads and an empty
// transaction). Prints the median of repeated runs.
#include "db/connection.h"
#include "db/migrations.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void remove_database(const fs::path& db) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix, ec);
}

// Opens `db` the standard way and migrates it; milliseconds, or a negative
// value after printing the failure.
double open_and_migrate(const fs::path& db) {
  const auto start = Clock::now();
  auto m = kvr::db::DatabaseManager::create(db);
  if (!m) {
    std::fprintf(stderr, "open failed: %s\n", m.error().c_str());
    return -1;
  }
  if (auto r = kvr::db::run_migrations(**m); !r) {
    std::fprintf(stderr, "migration failed: %s\n", r.error().c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  constexpr int kRuns = 21;
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("kvr_bench_migrate_" + std::to_string(rd()));
  fs::create_directories(dir);
  const fs::path db = dir / "kvr.db";

  std::vector<double> fresh, current;
  for (int i = 0; i < kRuns; ++i) {
    remove_database(db);
    const double t = open_and_migrate(db);
    if (t < 0) return 1;
    fresh.push_back(t);
  }
  for (int i = 0; i < kRuns; ++i) {
    const double t = open_and_migrate(db);  // stays at the current version
    if (t < 0) return 1;
    current.push_back(t);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  fmt::print("bench migrate_new_database: {:.3f} ms\n", median(fresh));
  fmt::print("bench migrate_current_database: {:.3f} ms\n", median(current));
  return 0;
}
