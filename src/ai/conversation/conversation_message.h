// One message of the conversation history that the page sends with a
// question, oldest first: who spoke, what was said and, for an answer, the
// plan behind it (so a follow-up can inherit it).
#pragma once

#include "ai/plan/plan_records.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::conversation {

struct ConversationMessage {
  std::string role;  // "user", "assistant" or any other text, kept as sent
  std::string content;
  std::optional<plan::QueryPlan> query_plan = std::nullopt;
};

// Reads a history: a JSON array of messages, each an object {role, content,
// query_plan} (unknown keys skipped; role before content when both are
// missing) or an array of two or three values in that order. A plan is read
// as the page's "lastQueryPlan" is (plan::deserialize_plan); null or missing
// gives none. The first bad message fails the whole history with the record
// reader's message; nothing is filtered, trimmed or limited.
std::expected<std::vector<ConversationMessage>, std::string> read_conversation_history(const nlohmann::json& value);

}  // namespace kvr::ai::conversation
