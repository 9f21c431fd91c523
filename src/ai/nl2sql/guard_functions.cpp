/*
 * Fails a call whose run must end, and answers others with SQLite's own functions. The guarded
 * connection's replacements hide the built-ins there, so call_builtin runs them on a private
 * in-memory connection, opened on first use, and keeps one prepared SELECT per name and argument
 * count.
 */
#include "ai/nl2sql/guard_functions.h"

#include "ai/nl2sql/bounded_printf.h"
#include "ai/nl2sql/bounded_text.h"

namespace kvr::ai::nl2sql {

GuardFunctions::~GuardFunctions() {
  // sqlite3_close refuses a connection with unfinalised statements, so these go first.
  for (const Prepared& p : prepared_) sqlite3_finalize(p.statement);
  if (db_) sqlite3_close(db_);
}

void GuardFunctions::fail_stopped(sqlite3_context* ctx) { sqlite3_result_error_code(ctx, SQLITE_INTERRUPT); }

bool GuardFunctions::stop(sqlite3_context* ctx) {
  if (!watch_->must_stop()) return false;
  fail_stopped(ctx);
  return true;
}

void GuardFunctions::call_builtin(sqlite3_context* ctx, const char* name, int argc, sqlite3_value** argv) {
  sqlite3* owner = sqlite3_context_db_handle(ctx);
  if (!db_) {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
      // A failed open can still leave a handle to close; the null lets the next call try again.
      sqlite3_close(db_);
      db_ = nullptr;
      sqlite3_result_error_nomem(ctx);
      return;
    }
    // The owner's value limit (set before any statement runs), so each
    // answer is the one SQLite's own function gives there.
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, sqlite3_limit(owner, SQLITE_LIMIT_LENGTH, -1));
  }
  sqlite3_stmt* st = nullptr;
  for (const Prepared& p : prepared_)
    if (p.argc == argc && p.name == name) st = p.statement;
  if (!st) {
    std::string sql = std::string("SELECT ") + name + "(";
    // Two arguments to printf give `SELECT printf(?1,?2)`.
    for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
    sql += ")";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      sqlite3_result_error(ctx, sqlite3_errmsg(db_), -1);
      return;
    }
    prepared_.push_back({name, argc, st});
  }
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(st, i + 1, argv[i]);
  if (sqlite3_step(st) == SQLITE_ROW) {
    sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
  } else {
    switch (const int code = sqlite3_errcode(db_)) {
      case SQLITE_TOOBIG: sqlite3_result_error_toobig(ctx); break;
      case SQLITE_NOMEM: sqlite3_result_error_nomem(ctx); break;
      default:
        // Text first: sqlite3_result_error also sets the code to SQLITE_ERROR, which the next line
        // replaces.
        sqlite3_result_error(ctx, sqlite3_errmsg(db_), -1);
        sqlite3_result_error_code(ctx, code);
        break;
    }
  }
  // Ends the column value's life, so only after sqlite3_result_value has copied it.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

bool install_guard_functions(sqlite3* db, RunWatch& watch) {
  auto* fns = new GuardFunctions(watch);
  // The first registration hands `fns` to SQLite, which frees it if that fails; && then keeps
  // printf from using it.
  return install_bounded_text(db, fns, [](void* p) { delete static_cast<GuardFunctions*>(p); }) &&
         install_bounded_printf(db, fns);
}

}  // namespace kvr::ai::nl2sql
