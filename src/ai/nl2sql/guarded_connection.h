// The connection that SQL written by the language model runs on. It opens the
// database file read-only (SQLITE_OPEN_READONLY plus PRAGMA query_only, with
// defensive mode on, extensions, triggers and views off) and lets a statement
// run only when every check holds:
//   - only the first statement of the text is prepared;
//   - an authorizer allows SELECT, recursive CTEs, reads of the business and
//     warehouse tables (BLOB columns read as NULL) and an allow-list of SQL
//     functions; ATTACH, DETACH, PRAGMA, transactions, writes and DDL fail;
//   - the compiled program opens no table outside that list (this also
//     catches `SELECT count(*) FROM ai_config`, which reads no column) and
//     no virtual table (pragma_table_info, json_each, ...);
//   - sqlite3_stmt_readonly holds;
//   - while it runs, a progress handler and SQLite's allocator (for the
//     stepping thread) stop it at the time limit or when the cancel flag is
//     set, and the allocator holds what the statement's own work allocates
//     to a budget (util/sqlite_memory.h); the functions whose one call could outrun both
//     (the trim family with a set, instr, replace, like, glob, printf,
//     format) ask the same watch inside the call (guard_functions.h); the
//     reader caps rows and bytes, counting a row's bytes before it builds it
//     (result_reader.h);
//   - SQLite's own limits bound every single value, the SQL text, columns
//     (and so a row's memory), expression depth, compound selects, function
//     arguments and LIKE patterns, and printf/format refuse a text that
//     reaches the value limit at once (bounded_printf.h): a statement stopped
//     by them fails with SQLITE_TOOBIG (or SQLite's limit message), which the
//     reader reports like the time limit.
// A run that held much of its budget gives the freed heap back to the system
// when it ends, so no worker thread keeps a heavy statement's memory.
#pragma once

#include "ai/nl2sql/run_watch.h"
#include "util/sqlite.h"

#include <functional>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kvr::ai::nl2sql {

// The reader keeps at most this many bytes of values from one run, so no
// single value longer than this can reach an answer: it is also the
// connection's SQLITE_LIMIT_LENGTH (strings, blobs and the rows SQLite builds
// or reads), which keeps the functions whose cost follows one value's size
// short inside a call, where the progress handler cannot reach.
inline constexpr std::size_t kGuardMaxBytes = 512 * 1024;

// What one run may hold of SQLite's memory at once on the stepping thread:
// every argument of nested calls, distinct constants, sorter and page cache
// included. Room for the widest row (128 values of the value limit).
inline constexpr std::size_t kGuardMaxMemory = 96 * 1024 * 1024;

// A run that held more than this of SQLite's memory at once gives the C
// library's free heap back to the system when it ends, which takes tens of
// milliseconds after a run of the full budget. Ordinary statements stay far
// below it (page cache and sorter of a warehouse scan).
inline constexpr std::size_t kReturnHeapAfter = 8 * 1024 * 1024;

// The text a run stopped by its memory budget ends with.
std::string memory_limit_text(std::size_t max_memory);

// Bounds of one generated statement's run.
struct GuardLimits {
  std::chrono::milliseconds time_limit{5000};
  std::size_t max_rows = 1000;              // rows kept; reading stops after them
  std::size_t max_bytes = kGuardMaxBytes;   // bytes of values kept (text, Base64 of blobs, 8 per number)
  std::size_t max_memory = kGuardMaxMemory;  // SQLite memory the run may hold at once
  // Asked while the statement runs, also inside SQLite's allocator (so it
  // must not use SQLite itself); true stops it.
  std::function<bool()> cancelled;
};

class GuardedConnection {
 public:
  // Opens `path` for generated SQL. The file must exist; it is never created
  // or written. The error is a Chinese text for the user.
  static std::expected<GuardedConnection, std::string> open(const std::filesystem::path& path);
  // Opens the file that `conn`'s main database lives in (an in-memory
  // database has none and fails).
  static std::expected<GuardedConnection, std::string> open_beside(util::sqlite::Connection& conn);

  GuardedConnection(GuardedConnection&&) noexcept;
  GuardedConnection& operator=(GuardedConnection&&) noexcept;
  ~GuardedConnection();

  // Prepares the first statement of `sql` and runs every static check,
  // within the default memory budget. The error is the reason in Chinese, or
  // SQLite's own message (e.g. "not authorized", a syntax error).
  std::expected<util::sqlite::Statement, std::string> prepare(std::string_view sql);

  // Arms the progress handler, the watch and the memory budget for one run;
  // disarmed when the returned guard goes out of scope. `reason()` tells why
  // a step was interrupted.
  class RunGuard {
   public:
    explicit RunGuard(GuardedConnection& c) : c_(&c) {}
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    // Disarms. After a run that held more than kReturnHeapAfter at once it
    // resets the statement it stepped last (a row the reader stopped in
    // still holds its values), so that statement must outlive the guard,
    // and gives the freed heap back to the system: the C library would keep
    // the run's peak in the stepping thread's arena, one such peak for every
    // thread that ever ran a heavy statement.
    ~RunGuard();
    StopReason reason() const;
    // One step of `st` (prepared on this connection) with the run's budget
    // active on the calling thread; a step the watch or the budget stopped
    // fails even when SQLite took the refusal in its stride.
    util::sqlite::Result<bool> step(util::sqlite::Statement& st);

   private:
    GuardedConnection* c_;
    util::sqlite::Statement* stepped_ = nullptr;
  };
  [[nodiscard]] RunGuard arm(const GuardLimits& limits);

  util::sqlite::Connection& connection();

  struct State;  // authorizer and progress-handler state (stable address)

 private:
  GuardedConnection(util::sqlite::Connection conn, std::unique_ptr<State> state);
  std::expected<util::sqlite::Statement, std::string> prepare_checked(std::string_view sql);
  util::sqlite::Connection conn_;
  std::unique_ptr<State> state_;
};

}  // namespace kvr::ai::nl2sql
