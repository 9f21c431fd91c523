#include "ai/nl2sql/guarded_connection.h"

#include "ai/nl2sql/guard_functions.h"
#include "util/sqlite_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kvr::ai::nl2sql {

namespace {

using util::sqlite::Connection;

// Tables that hold tickets, their derived groupings and the warehouse. Not
// listed, so never readable by generated SQL: ai_config (API keys), servers
// and email_accounts (mail passwords), conversations and messages, the
// embedding and query logs, data_migrations and SQLite's own tables.
constexpr std::array<std::string_view, 21> kReadableTables{
    "archive_records",   "archive_details",          "archive_emails",        "archive_tickets",
    "hotel_invoices",    "hotel_folios",             "hotel_stays",           "ride_hailing_invoices",
    "ride_hailing_itineraries", "ride_hailing_trips", "trip_invoice_links",    "trip_itinerary_links",
    "flight_tickets",    "train_tickets",            "dining_invoices",       "trip_clusters",
    "cluster_tickets",   "ticket_edit_history",      "ticket_original_data",  "dim_ticket_type_group",
    "stay_invoice_links",
};

bool readable_table(std::string_view name) {
  if (name.starts_with("dwd_") || name.starts_with("dws_")) return true;
  return std::find(kReadableTables.begin(), kReadableTables.end(), name) != kReadableTables.end();
}

// Scalar, aggregate and window functions a read-only answer needs. Anything
// else (load_extension, randomblob, zeroblob, sqlite_*, fts and vtab
// helpers, ...) is refused.
constexpr std::array<std::string_view, 60> kFunctions{
    "count", "sum", "total", "avg", "min", "max", "group_concat", "coalesce", "ifnull", "nullif", "iif",
    "abs", "round", "length", "lower", "upper", "trim", "ltrim", "rtrim", "substr", "substring", "replace",
    "instr", "date", "time", "datetime", "julianday", "strftime", "unixepoch", "like", "glob", "typeof",
    "printf", "format", "char", "unicode", "hex", "quote", "likely", "unlikely", "json_extract",
    "json_array_length", "json_valid", "json_type", "row_number", "rank", "dense_rank", "percent_rank",
    "cume_dist", "ntile", "lag", "lead", "first_value", "last_value", "nth_value", "random", "sign",
    "ceil", "floor", "concat"};

bool allowed_function(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(kFunctions.begin(), kFunctions.end(), lower) != kFunctions.end();
}

// SQLite's own limits, so that no single value can grow past what an answer
// can use. One function call runs inside one step, out of the progress
// handler's reach, and its cost follows the size of its values; the
// functions whose cost is text times pattern watch the run themselves
// (guard_functions.h).
void apply_value_limits(sqlite3* db) {
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // A value past the reader's byte cap could never reach an answer.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kGuardMaxBytes));
  // The model's reply holds at most 1,024 tokens; the keyword fallback
  // statements stay far below this too.
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 64 * 1024);
  // SQLite holds every value of a result row before the reader sees the
  // first, so this times the value limit bounds a row's memory (64 MiB).
  // Room for `SELECT *` over a join of the five widest tables (121 columns).
  sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 128);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 200);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 50);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 32);
  // A place or a hotel name between wildcards.
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 256);
}

}  // namespace

struct GuardedConnection::State {
  std::unordered_set<std::string> blob_columns;  // "table.column" of BLOB-declared columns
  bool trusted = false;                          // our own catalogue reads
  RunWatch watch;                                // the run in progress
  util::sqlite::AllocationBudget budget;         // its memory
};

namespace {

int authorize(void* ud, int action, const char* a3, const char* a4, const char* db_name, const char*) {
  auto* s = static_cast<GuardedConnection::State*>(ud);
  if (s->trusted) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ: {
      // No database: a CTE or subquery result, filled by reads checked here.
      if (!db_name) return SQLITE_OK;
      if (std::strcmp(db_name, "main") != 0) return SQLITE_DENY;
      if (!a3 || !readable_table(a3)) return SQLITE_DENY;
      if (a4 && s->blob_columns.contains(std::string(a3) + "." + a4)) return SQLITE_IGNORE;
      return SQLITE_OK;
    }
    case SQLITE_FUNCTION:
      return a4 && allowed_function(a4) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

int progress(void* ud) { return static_cast<GuardedConnection::State*>(ud)->watch.must_stop() ? 1 : 0; }

bool watch_must_stop(void* watch) { return static_cast<RunWatch*>(watch)->must_stop(); }

// Root pages of the readable tables and their indexes.
std::expected<std::set<std::int64_t>, std::string> readable_root_pages(Connection& conn) {
  auto st = conn.prepare("SELECT rootpage, tbl_name FROM main.sqlite_schema WHERE rootpage > 0");
  if (!st) return std::unexpected(st.error());
  std::set<std::int64_t> pages;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return pages;
    auto page = st->column_int64(0);
    auto table = st->column_text(1);
    if (page && table && readable_table(*table)) pages.insert(*page);
  }
}

}  // namespace

GuardedConnection::GuardedConnection(Connection conn, std::unique_ptr<State> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}
GuardedConnection::GuardedConnection(GuardedConnection&&) noexcept = default;
GuardedConnection& GuardedConnection::operator=(GuardedConnection&&) noexcept = default;
GuardedConnection::~GuardedConnection() {
  if (conn_.is_open()) {
    sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr);
    sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
  }
}

Connection& GuardedConnection::connection() { return conn_; }

std::string memory_limit_text(std::size_t max_memory) {
  return fmt::format("查询占用内存超过上限（{} MB），已停止", max_memory / (1024 * 1024));
}

std::expected<GuardedConnection, std::string> GuardedConnection::open(const std::filesystem::path& path) {
  // Without the budgeted allocator no statement's memory could be bounded.
  if (!util::sqlite::allocation_budgets_work())
    return std::unexpected(std::string("打开只读数据库连接失败: SQLite 先于内存上限启动，无法限制查询占用的内存"));
  auto conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  if (!conn) return std::unexpected("打开只读数据库连接失败: " + conn.error());
  sqlite3* db = conn->raw();
  int on = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_enable_load_extension(db, 0);
  apply_value_limits(db);
  auto state = std::make_unique<State>();
  if (!install_guard_functions(db, state->watch)) return std::unexpected(std::string("打开只读数据库连接失败: 函数"));
  if (auto r = conn->exec("PRAGMA query_only = ON"); !r) return std::unexpected("打开只读数据库连接失败: " + r.error());
  if (auto r = conn->set_busy_timeout(2000); !r) return std::unexpected("打开只读数据库连接失败: " + r.error());

  // BLOB columns of the readable tables read as NULL, so `SELECT t.*` works
  // without sending embeddings to the model.
  auto tables = conn->prepare("SELECT name FROM main.sqlite_schema WHERE type = 'table'");
  if (!tables) return std::unexpected("打开只读数据库连接失败: " + tables.error());
  std::vector<std::string> names;
  while (auto has = tables->step()) {
    if (!*has) break;
    if (auto n = tables->column_text(0); n && readable_table(*n)) names.push_back(*n);
  }
  for (const auto& name : names) {
    auto cols = conn->prepare("SELECT name, type FROM pragma_table_info(?1)");
    if (!cols || !cols->bind(1, name)) continue;
    while (auto has = cols->step()) {
      if (!*has) break;
      auto col = cols->column_text(0);
      auto type = cols->column_text(1);
      if (col && type) {
        std::string t = *type;
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
        if (t.find("BLOB") != std::string::npos) state->blob_columns.insert(name + "." + *col);
      }
    }
  }
  sqlite3_set_authorizer(db, authorize, state.get());
  // A built-in call on a value of the value limit takes up to a few
  // milliseconds; a hundred of them between two asks stay well inside the
  // second the run may overrun by.
  sqlite3_progress_handler(db, 100, progress, state.get());
  return GuardedConnection(std::move(*conn), std::move(state));
}

std::expected<GuardedConnection, std::string> GuardedConnection::open_beside(Connection& conn) {
  const char* file = conn.is_open() ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
  if (!file || !*file) return std::unexpected(std::string("打开只读数据库连接失败: 数据库没有文件"));
  return open(file);
}

std::expected<util::sqlite::Statement, std::string> GuardedConnection::prepare(std::string_view sql) {
  // A budget of its own, so that a statement prepared while another runs
  // leaves that run's count alone.
  util::sqlite::AllocationBudget budget;
  budget.reset(static_cast<std::int64_t>(kGuardMaxMemory));
  auto stmt = [&] {
    util::sqlite::ActiveBudget active(budget);
    return prepare_checked(sql);
  }();
  if (budget.refused != util::sqlite::AllocationBudget::Refusal::none) return std::unexpected(memory_limit_text(kGuardMaxMemory));
  return stmt;
}

std::expected<util::sqlite::Statement, std::string> GuardedConnection::prepare_checked(std::string_view sql) {
  if (sql.size() >= 0x7fffffffU) return std::unexpected(std::string("string or blob too big"));
  sqlite3* db = conn_.raw();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail); rc != SQLITE_OK) {
    std::string message = rc == SQLITE_TOOBIG ? fmt::format("SQL语句超过长度限制（最多 {} 字节）",
                                                            sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1))
                                              : std::string(sqlite3_errmsg(db));
    sqlite3_finalize(raw);
    return std::unexpected(message);
  }
  if (!raw) return std::unexpected(std::string("SQL语句为空"));
  // Hand the handle to the wrapper first so every path below finalises it.
  auto first = std::string_view(sql.data(), static_cast<std::size_t>(tail - sql.data()));
  auto stmt = conn_.prepare(first);
  sqlite3_finalize(raw);
  if (!stmt) return std::unexpected(stmt.error());
  if (!sqlite3_stmt_readonly(stmt->raw()) || sqlite3_stmt_isexplain(stmt->raw()) != 0)
    return std::unexpected(std::string("只允许只读查询语句"));

  // The compiled program: every table or index it opens must belong to a
  // readable table of the main database; virtual tables are refused.
  state_->trusted = true;
  auto pages = readable_root_pages(conn_);
  state_->trusted = false;
  if (!pages) return std::unexpected(pages.error());
  auto plan = conn_.prepare("EXPLAIN " + std::string(first));
  if (!plan) return std::unexpected(plan.error());
  for (;;) {
    auto has = plan->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    const std::string op = plan->column_text_or_empty(1);
    if (op == "VOpen" || op == "OpenWrite" || op == "VUpdate") return std::unexpected(std::string("查询引用了不允许的表"));
    if (op == "OpenRead" || op == "ReopenIdx") {
      const auto root = plan->column_int64(3).value_or(-1);
      const auto db_index = plan->column_int64(4).value_or(-1);
      if (db_index != 0 || !pages->contains(root)) return std::unexpected(std::string("查询引用了不允许的表"));
    }
  }
  return std::move(*stmt);
}

GuardedConnection::RunGuard GuardedConnection::arm(const GuardLimits& limits) {
  RunWatch& w = state_->watch;
  w.deadline = std::chrono::steady_clock::now() + limits.time_limit;
  w.cancelled = limits.cancelled;
  w.reason = StopReason::none;
  w.armed = true;
  util::sqlite::AllocationBudget& budget = state_->budget;
  budget.reset(static_cast<std::int64_t>(std::min<std::size_t>(limits.max_memory, std::numeric_limits<std::int64_t>::max())));
  budget.must_stop = watch_must_stop;
  budget.context = &w;
  return RunGuard(*this);
}

GuardedConnection::RunGuard::~RunGuard() {
  State& s = *c_->state_;
  s.watch.armed = false;
  if (s.budget.peak <= static_cast<std::int64_t>(kReturnHeapAfter)) return;
  if (stepped_ != nullptr && sqlite3_stmt_busy(stepped_->raw()) != 0) sqlite3_reset(stepped_->raw());
  util::sqlite::return_free_heap();
}
StopReason GuardedConnection::RunGuard::reason() const { return c_->state_->watch.reason; }

util::sqlite::Result<bool> GuardedConnection::RunGuard::step(util::sqlite::Statement& st) {
  State& s = *c_->state_;
  stepped_ = &st;
  auto has = [&] {
    util::sqlite::ActiveBudget active(s.budget);
    return st.step();
  }();
  if (s.budget.refused == util::sqlite::AllocationBudget::Refusal::limit && s.watch.reason == StopReason::none)
    s.watch.reason = StopReason::memory;
  if (s.watch.reason != StopReason::none && has) return std::unexpected(std::string("interrupted"));
  return has;
}

}  // namespace kvr::ai::nl2sql
