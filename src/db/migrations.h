// The migration runner: brings a new or older kvr.db to schema version 37 in
// one transaction, recording each version in data_migrations. Both programs
// (kvr_desk at setup, kvr_rebuild before its work) call the same runner.
#pragma once

#include "db/connection.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kvr::db {

// The highest version this program knows.
inline constexpr std::int32_t kCurrentSchemaVersion = 61;

struct MigrationVersion {
  std::int32_t version;
  std::string_view description;  // recorded verbatim in data_migrations
};

// Versions 1..37 in ascending order with the descriptions the runner records.
std::span<const MigrationVersion> migration_versions();

// Runs every version above the highest recorded one, in ascending order,
// inside one DEFERRED transaction while holding the manager's lock for the
// whole run. A failing version rolls the whole run back and its database error
// is answered unchanged; a database recorded beyond 37 is left as it is.
// Logs only the WARN of a poisoned lock (the caller logs start/end/failure).
std::expected<void, std::string> run_migrations(DatabaseManager& manager);

// The body of the run on a connection inside a transaction that the caller
// has begun (and commits, or rolls back on an error): runs the due versions
// and records them, then empties the calling thread's schema text cache.
// kvr_rebuild calls it inside its own transaction.
std::expected<void, std::string> migrations(util::sqlite::Connection& conn);

// INSERT INTO data_migrations (version, description) VALUES (?1, ?2).
std::expected<void, std::string> record_migration(util::sqlite::Connection& conn, std::int32_t version,
                                                  std::string_view description);

namespace testing {
// Opens (creating when missing) a database file the standard way, runs the
// migrations and answers the manager; for tests of every area.
std::expected<std::shared_ptr<DatabaseManager>, std::string> open_migrated(const std::filesystem::path& path);
}  // namespace testing

}  // namespace kvr::db
