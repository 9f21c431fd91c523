// The setup step that the shell runs once when its event loop has started.
#pragma once

#include "db/connection.h"
#include "lib/app_handle.h"
#include "util/sqlite.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace kvr::lib {

using SetupResult = std::expected<void, std::string>;

// The steps that setup_application takes from other areas; tests replace them.
struct SetupSteps {
  // Brings the shared database to the current schema (locks the manager itself).
  std::function<SetupResult(db::DatabaseManager&)> run_migrations;
  // Runs work that must not hold up the start (it may copy files) once the
  // window is up; the program's own hands it to a worker.
  std::function<void(std::function<void()>)> after_window;
  // Runs work that goes on beside the program for as long as it takes (the
  // digests of tickets saved before they were kept); the program's own hands
  // it to a worker.
  std::function<void(std::function<void()>)> in_background;
};

// The program's own steps (the schema migration runner).
SetupSteps default_setup_steps();

// Prepares the logger, the database (open, migrate, built-in server row) and
// shows the window "main"; then hands put_attachments_link_back to
// `after_window` when an aside of the attachments folder is there (holding the
// folder until it ends), and hands the filling of older tickets' file
// digests and invoice keys to `in_background` when a ticket lacks one (a
// run's copy check waits for it). Fails only when the data directory cannot be
// resolved ("获取数据目录失败: ..."); every other failure is written to
// standard error (the database's also to the log) and the step goes on.
// Runs once per process, before any command.
SetupResult setup_application(const AppHandlePtr& app);
SetupResult setup_application(const AppHandlePtr& app, const SetupSteps& steps);

// Opens `path` as the shared database and fills the process-wide slot. A
// filled slot refuses ("Invalid parameter name: Database already initialized")
// and the new connection is closed.
SetupResult init_database(const std::filesystem::path& path);

// Inserts the built-in server row `manual_import_server` when it is missing;
// an existing row is left untouched. `conn` is the locked shared connection.
SetupResult ensure_manual_import_server(util::sqlite::Connection& conn);

}  // namespace kvr::lib
