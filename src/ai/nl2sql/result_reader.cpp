/*
 * Takes one generated SQL text from check to JSON: the guarded connection prepares it, the
 * parameters are counted and bound, and the steps then run under a guard armed with the caller's
 * limits. Each row is measured column by column against the byte cap while its JSON object is
 * built, and joins the result only when it fits whole. A failure at any stage drops the rows read
 * so far, while reaching a cap keeps them and still counts as success.
 */
#include "ai/nl2sql/result_reader.h"

#include "logger/logger.h"
#include "util/codec.h"
#include "util/text.h"

#include <fmt/format.h>

#include <cmath>

namespace kvr::ai::nl2sql {

namespace {

SqlExecutionResult failure(std::string text) {
  SqlExecutionResult r;
  r.error = std::move(text);
  return r;
}

// Why a step failed: the time limit, the cancel, the memory budget, SQLite's value limit (a
// text or blob grown past it: as clear as the time limit), or SQLite's message.
std::string stop_text(StopReason reason, const GuardLimits& limits, int sqlite_code, std::string_view sqlite_message) {
  switch (reason) {
    case StopReason::time_limit: return fmt::format("查询超过时间限制（{} 毫秒），已停止", limits.time_limit.count());
    case StopReason::cancelled: return "查询已取消";
    case StopReason::memory: return memory_limit_text(limits.max_memory);
    // Reached when the watch and the budget gave no reason, so a time, cancel or memory stop keeps
    // its own text whatever code SQLite reports.
    default:
      if (sqlite_code == SQLITE_TOOBIG) return fmt::format("查询超过长度限制（单个值最多 {} 字节），已停止", kGuardMaxBytes);
      return std::string(sqlite_message);
  }
}

}  // namespace

SqlExecutionResult execute_generated_sql(GuardedConnection& conn, std::string_view sql, const GuardLimits& limits,
                                         const std::vector<std::string>& params) {
  logger::info("执行SQL：" + std::string(sql));
  auto st = conn.prepare(sql);
  if (!st) return failure("SQL prepare失败：" + st.error());
  sqlite3_stmt* raw = st->raw();
  const int expected = sqlite3_bind_parameter_count(raw);
  // SQLite reads an unbound parameter as NULL, so a short list would run and give wrong rows. The
  // count is the highest parameter index: a lone ?3 needs three values.
  if (expected != static_cast<int>(params.size()))
    return failure(fmt::format("SQL query_map失败：Wrong number of parameters passed to query. Got {}, needed {}",
                               params.size(), expected));
  for (std::size_t i = 0; i < params.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i) + 1, params[i]); !b) return failure("SQL query_map失败：" + b.error());

  const int columns = st->column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) names.push_back(st->column_name(c));

  SqlExecutionResult out;
  std::vector<nlohmann::json> rows;
  std::size_t bytes = 0;
  // Declared after st, so it is destroyed first on every return; its destructor may still reset
  // that statement.
  auto guard = conn.arm(limits);
  for (;;) {
    auto has = guard.step(*st);
    if (!has)
      return failure("SQL row读取失败：" +
                     stop_text(guard.reason(), limits, sqlite3_errcode(sqlite3_db_handle(raw)), has.error()));
    if (!*has) break;
    // Tested only once a further row has arrived: with max_rows 1000, a result of exactly 1000
    // rows is not truncated, and the 1001st row sets the flag.
    if (rows.size() >= limits.max_rows) {
      out.truncated = true;
      logger::warn(fmt::format("[NL2SQL] 结果超过上限（{} 行 / {} 字节），只保留前 {} 行", limits.max_rows,
                               limits.max_bytes, rows.size()));
      break;
    }
    nlohmann::json row = nlohmann::json::object();
    std::size_t row_bytes = 0;
    bool over = false;
    for (int c = 0; c < columns && !over; ++c) {
      // The value's bytes are counted before it is copied, so a row past the
      // cap is never built.
      const int type = sqlite3_column_type(raw, c);
      std::size_t size = 0;
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) size = 8;
      if (type == SQLITE_TEXT) size = static_cast<std::size_t>(sqlite3_column_bytes(raw, c));
      // Base64 length with padding: 10 bytes give (10 + 2) / 3 = 4 groups, so 16 characters.
      if (type == SQLITE_BLOB) size = (static_cast<std::size_t>(sqlite3_column_bytes(raw, c)) + 2) / 3 * 4;
      row_bytes += size;
      if (bytes + row_bytes > limits.max_bytes) {
        over = true;
        break;
      }
      nlohmann::json value;
      switch (type) {
        case SQLITE_INTEGER:
          value = static_cast<std::int64_t>(sqlite3_column_int64(raw, c));
          break;
        case SQLITE_FLOAT: {
          const double d = sqlite3_column_double(raw, c);
          // JSON has no infinity and the library would write null, which a reader could not tell
          // from an SQL NULL.
          value = std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(0);
          break;
        }
        case SQLITE_TEXT: {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          // The JSON library throws on invalid UTF-8 when it writes a string. The explicit size
          // keeps text after an embedded NUL.
          value = util::text::to_valid_utf8(std::string_view(t ? t : "", size));
          break;
        }
        case SQLITE_BLOB: {
          const auto* b = static_cast<const char*>(sqlite3_column_blob(raw, c));
          value = util::base64_encode(std::string_view(b ? b : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, c))));
          break;
        }
        default: break;  // NULL
      }
      row[names[static_cast<std::size_t>(c)]] = std::move(value);
    }
    if (over) {
      out.truncated = true;
      logger::warn(fmt::format("[NL2SQL] 结果超过 {} 字节上限，只保留前 {} 行", limits.max_bytes, rows.size()));
      break;
    }
    bytes += row_bytes;
    rows.push_back(std::move(row));
  }
  out.success = true;
  // A query without rows gives an empty list here, not an absent one.
  out.data = std::move(rows);
  return out;
}

}  // namespace kvr::ai::nl2sql
