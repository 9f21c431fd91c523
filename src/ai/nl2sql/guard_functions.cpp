#include "ai/nl2sql/guard_functions.h"

#include "ai/nl2sql/bounded_printf.h"
#include "ai/nl2sql/bounded_text.h"

namespace kvr::ai::nl2sql {

GuardFunctions::~GuardFunctions() {
  for (const Prepared& p : prepared_) sqlite3_finalize(p.statement);
  if (db_) sqlite3_close(db_);
}

bool GuardFunctions::stop(sqlite3_context* ctx) {
  if (!watch_->must_stop()) return false;
  sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
  return true;
}

void GuardFunctions::call_builtin(sqlite3_context* ctx, const char* name, int argc, sqlite3_value** argv) {
  sqlite3* owner = sqlite3_context_db_handle(ctx);
  if (!db_) {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      sqlite3_result_error_nomem(ctx);
      return;
    }
    // The owner's limits (set before any statement runs), so each answer is
    // the one SQLite's own function gives there.
    for (const int limit : {SQLITE_LIMIT_LENGTH, SQLITE_LIMIT_LIKE_PATTERN_LENGTH})
      sqlite3_limit(db_, limit, sqlite3_limit(owner, limit, -1));
  }
  sqlite3_stmt* st = nullptr;
  for (const Prepared& p : prepared_)
    if (p.argc == argc && p.name == name) st = p.statement;
  if (!st) {
    std::string sql = std::string("SELECT ") + name + "(";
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
        sqlite3_result_error(ctx, sqlite3_errmsg(db_), -1);
        sqlite3_result_error_code(ctx, code);
        break;
    }
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

namespace {

// like(pattern, text[, escape]) and glob(pattern, text): one call costs at
// most the text times the pattern limit (SQLITE_LIMIT_LIKE_PATTERN_LENGTH),
// a fraction of a second; the run is asked before each one.
template <const char* kName>
void watched_builtin(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fns = static_cast<GuardFunctions*>(sqlite3_user_data(ctx));
  if (fns->stop(ctx)) return;
  fns->call_builtin(ctx, kName, argc, argv);
}

constexpr char kLike[] = "like";
constexpr char kGlob[] = "glob";

}  // namespace

bool install_guard_functions(sqlite3* db, RunWatch& watch) {
  auto* fns = new GuardFunctions(watch);
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  // The first function owns the shared state: SQLite frees it when the
  // connection closes, or at once when this registration fails.
  if (sqlite3_create_function_v2(db, "like", 2, flags, fns, watched_builtin<kLike>, nullptr, nullptr,
                                 [](void* p) { delete static_cast<GuardFunctions*>(p); }) != SQLITE_OK)
    return false;
  if (sqlite3_create_function_v2(db, "like", 3, flags, fns, watched_builtin<kLike>, nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_create_function_v2(db, "glob", 2, flags, fns, watched_builtin<kGlob>, nullptr, nullptr, nullptr) !=
          SQLITE_OK)
    return false;
  return install_bounded_printf(db, fns) && install_bounded_text(db, fns);
}

}  // namespace kvr::ai::nl2sql
