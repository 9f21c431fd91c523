// SQL functions the guarded connection replaces with its own. The progress
// handler runs between statement steps, never inside one function call, and
// a row computed without a loop takes no step at all between its calls: a
// call whose cost is the product of its arguments' lengths, or many linear
// calls in one row, would run past the time limit and the cancel. The
// replacements watch the run (run_watch.h): the trim family with a character
// set, instr, replace, like and glob work in bounded steps (bounded_text.h);
// printf and format (bounded_printf.h) hand each call to SQLite's own
// function once the run may go on. Results are exactly SQLite's own.
#pragma once

#include "ai/nl2sql/run_watch.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace kvr::ai::nl2sql {

// What the replacements share: the run's watch and SQLite's own functions
// on a private in-memory connection.
class GuardFunctions {
 public:
  explicit GuardFunctions(RunWatch& watch) : watch_(&watch) {}
  ~GuardFunctions();
  GuardFunctions(const GuardFunctions&) = delete;
  GuardFunctions& operator=(const GuardFunctions&) = delete;

  RunWatch& watch() { return *watch_; }
  // When the run must stop, fails the call in `ctx` (fail_stopped) and
  // returns true.
  bool stop(sqlite3_context* ctx);
  // Fails the call in `ctx` because the run must stop; the reader then
  // reports the watch's reason.
  static void fail_stopped(sqlite3_context* ctx);
  // Answers `ctx` with SQLite's own `name`(argv...), run with the calling
  // connection's value limits; its errors keep their code and text.
  void call_builtin(sqlite3_context* ctx, const char* name, int argc, sqlite3_value** argv);

 private:
  struct Prepared {
    std::string name;
    int argc;
    sqlite3_stmt* statement;
  };
  RunWatch* watch_;
  sqlite3* db_ = nullptr;
  std::vector<Prepared> prepared_;  // a handful: one per function and argument count in use
};

// Installs every replacement on `db`. `watch` must outlive the statements
// run on `db`; the shared state is freed when `db` closes.
bool install_guard_functions(sqlite3* db, RunWatch& watch);

}  // namespace kvr::ai::nl2sql
