// Runs one generated query on the guarded connection and reads its whole
// result into JSON row objects keyed by column name (keys sorted when
// written). Every outcome is one SqlExecutionResult, never an error value.
#pragma once

#include "ai/nl2sql/guarded_connection.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::nl2sql {

struct SqlExecutionResult {
  bool success = false;
  // Present exactly when success: one JSON object per row, in SQLite's order.
  std::optional<std::vector<nlohmann::json>> data;
  // Present exactly when not success: "SQL prepare失败：", "SQL query_map失败："
  // or "SQL row读取失败：" followed by the reason.
  std::optional<std::string> error;
  // True when the row or byte cap ended the reading early (the rows kept are
  // the first ones).
  bool truncated = false;
};

// Logs "执行SQL：" + the text, prepares its first statement through every
// check of the guarded connection, binds `params` (texts, in order) and reads
// the rows within `limits`. INTEGER -> integer, REAL -> number (an infinity
// -> 0), TEXT -> string (invalid UTF-8 replaced), BLOB -> Base64, NULL ->
// null; a later column of the same name replaces an earlier one.
SqlExecutionResult execute_generated_sql(GuardedConnection& conn, std::string_view sql, const GuardLimits& limits = {},
                                         const std::vector<std::string>& params = {});

}  // namespace kvr::ai::nl2sql
