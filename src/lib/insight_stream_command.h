// The streamed insight command `ai_insight_query_stream`, and the reading of
// the three arguments that both insight commands take.
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/plan/plan_records.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::lib {

class CommandRegistry;

struct InsightQueryArgs {
  std::string query;
  std::vector<ai::conversation::ConversationMessage> conversation_history;
  std::optional<ai::plan::QueryPlan> last_query_plan;
};

// Reads "query" (text, required), "conversationHistory" (required) and
// "lastQueryPlan" (missing or null: none), in that order; the first that
// fails answers the argument error naming its key and `command`.
std::expected<InsightQueryArgs, std::string> read_insight_query_args(std::string_view command,
                                                                     const nlohmann::json& args);

// Registers `ai_insight_query_stream`: logs the question, clears the stream
// cancel flag, sends the "preparing" phase (path "plan", seq 1) and answers
// with what the insight dispatch returns.
void register_insight_stream_command(CommandRegistry& registry);

}  // namespace kvr::lib
