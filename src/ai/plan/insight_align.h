// The alignment task of one insight question: the previous plan, the settings
// and the conversation turn the question into a plan to run, a hand-over to
// the retrieval flow, or a request for more detail.
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/plan/envelope.h"
#include "ai/plan/plan_records.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kvr::db {
class DatabaseManager;
}

namespace kvr::ai::plan {

struct InsightConfig;

struct AlignedPlan {
  PlanEnvelope envelope;
  QueryPlan plan;
};
struct DeferToRag {
  std::string query;  // the question text the alignment settled on
};
struct Clarify {
  PlanEnvelope envelope;
  std::string query;
};
using AlignmentOutcome = std::variant<AlignedPlan, DeferToRag, Clarify>;

// Blocking: runs the model draft and the database step itself (the latter on
// the shared connection, in one transaction).
std::expected<AlignmentOutcome, std::string> insight_align(std::optional<QueryPlan> last_query_plan,
                                                           std::shared_ptr<db::DatabaseManager> database,
                                                           const InsightConfig& config, std::string query,
                                                           const std::vector<conversation::ConversationMessage>& history);

}  // namespace kvr::ai::plan
