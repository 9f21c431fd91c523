// The prompts that ask the language model to turn a question into SQL, and
// the reply record it must give.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::nl2sql {

// The model's reply: an aggregate query and an optional detail query. Read
// from an object (other keys ignored) or a two-element array.
struct Nl2SqlResponse {
  std::string sql;
  std::optional<std::string> detail_sql;
};

// The system prompt: the fixed rules around `schema_text`, with `today`
// ("%Y-%m-%d", local) as the anchor of relative dates.
std::string build_nl2sql_system_prompt(std::string_view schema_text, std::string_view today);

// "请将以下查询转换为SQL：\n\n" + question.
std::string build_nl2sql_user_prompt(std::string_view question);

// The JSON object between the first "{" and the last "}" of the trimmed
// reply, read as Nl2SqlResponse. Errors: "无法从响应中提取JSON" or
// "JSON解析失败：" + the reader's message.
std::optional<std::string> extract_reply_json(std::string_view reply, Nl2SqlResponse& out);

}  // namespace kvr::ai::nl2sql
