// Databases for the benchmarks: a migrated file installed as the process's
// database manager, the same in a temporary directory of its own with the
// archive run, detail and mail that seeded tickets hang from, and the
// generated 100,000-ticket mix the warehouse benchmarks share.
#pragma once

#include "db/connection.h"
#include "support/bench_support.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kvr::bench {

// Opens (creating when missing) the database file `file`, migrates it and
// installs it as the process's database manager; on destruction the slot is
// emptied and the connection closed. Exits the program (die) on failure.
class InstalledDatabase {
 public:
  explicit InstalledDatabase(const std::filesystem::path& file);
  ~InstalledDatabase();
  InstalledDatabase(const InstalledDatabase&) = delete;
  InstalledDatabase& operator=(const InstalledDatabase&) = delete;

  db::DatabaseManager& manager() { return *manager_; }
  const std::shared_ptr<db::DatabaseManager>& shared() const { return manager_; }

 private:
  std::shared_ptr<db::DatabaseManager> manager_;
};

// Records one archive run, with one server detail and one mail, through the
// archive store on the installed database; answers the mail's record id, for
// tickets inserted under it. Exits the program (die) on failure.
std::string record_archive_mail();

// An InstalledDatabase "kvr.db" in a TempDir of its own (removed afterwards
// unless kept) holding the archive run "ar", its detail "d" and the mail "e".
class BenchDatabase {
 public:
  explicit BenchDatabase(std::string_view name);

  db::DatabaseManager& manager() { return database_.manager(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Leaves the directory and its database in place (TempDir::keep).
  void keep() { dir_.keep(); }
  // Inserts the archived ticket `id` of the given type under mail "e".
  void add_ticket(util::sqlite::Connection& conn, const std::string& id, std::string_view type);

 private:
  TempDir dir_;  // declared first: it outlives the database in it
  InstalledDatabase database_;
};

// "%Y-%m-%d" of `offset` days after `first`.
std::string day_after(std::chrono::sys_days first, int offset);
// "%Y-%m-%d" of `offset` days after 2020-01-01.
std::string bench_day(int offset);

// A fresh seeded database file `file` holding the generated ticket mix of
// `tickets` tickets (seed 42), with the warehouse refreshed once when
// `refreshed`; the manager is not installed. Exits the program (die) on failure.
// `scattered`: the generator's first layout (every ticket at a random date
// and place) in place of one traveller's trips, for figures beside old ones.
std::shared_ptr<db::DatabaseManager> open_ticket_mix(const std::filesystem::path& file, std::size_t tickets,
                                                     bool refreshed, bool scattered = false);

}  // namespace kvr::bench
