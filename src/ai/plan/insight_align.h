// The alignment task of one insight question: the previous plan, the settings
// and the conversation turn the question into a plan to run, a hand-over to
// the retrieval flow, or a request for more detail.
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/llm_client/llm_client.h"
#include "ai/plan/envelope.h"
#include "ai/plan/plan_draft.h"
#include "ai/plan/plan_records.h"

#include <expected>
#include <functional>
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
  std::string query;  // the question text the alignment settled on
};
struct DeferToRag {
  std::string query;
};
struct Clarify {
  PlanEnvelope envelope;
  std::string query;
};
using AlignmentOutcome = std::variant<AlignedPlan, DeferToRag, Clarify>;

// Blocking (call it from a worker): the model draft, the rewrite of a
// follow-up, the follow-up shortcut that inherits the previous plan, the
// completion of a dependent question from the history, then the alignment
// rules on the shared connection in one transaction, and plan inheritance.
// The previous plan is `last_query_plan`, else the newest "assistant"
// message's plan. Timed on an "insight_align" record. Errors:
// "语义对齐失败: " + the database error, "后台任务 panicked: " + the fault,
// "内部错误：语义对齐未产生 QueryPlan". `database` must not be null.
// `cancelled` aborts its model requests (the question goes on without them).
std::expected<AlignmentOutcome, std::string> insight_align(std::optional<QueryPlan> last_query_plan,
                                                           std::shared_ptr<db::DatabaseManager> database,
                                                           const InsightConfig& config, std::string query,
                                                           const std::vector<conversation::ConversationMessage>& history,
                                                           const llm_client::CancelCheck& cancelled = {});

// The database step: locks the shared connection (a poisoned lock is taken
// over with a WARN line), runs the alignment rules inside one "BEGIN
// DEFERRED" transaction, commits, and rolls back whenever the rules or the
// commit fail. The error is the database's text, or "后台任务 panicked: " +
// the fault when the rules threw (the lock is then left poisoned).
std::expected<PlanEnvelope, std::string> align_with_database(std::string question, std::optional<PlanDraft> draft,
                                                             db::DatabaseManager& database, double clarify_threshold,
                                                             double llm_plan_draft_weight);

// The same database step around any rules: align_with_database passes the
// alignment rules. A fault (an exception) inside them is answered as
// "后台任务 panicked: " + its text after the rollback, the lock left poisoned.
std::expected<PlanEnvelope, std::string> run_alignment_rules(
    db::DatabaseManager& database, const std::function<PlanEnvelope(util::sqlite::Connection&)>& rules);

// The question completed from the conversation when it leans on it: the
// inherited time range, metrics, scene and a drill-down marker, appended as
// "（时间范围：…；继承指标：…；继承场景：…；下钻：明细列表）". `question`
// unchanged when it stands alone or nothing is inherited.
std::string complete_question_from_context(const std::string& question,
                                           const std::vector<conversation::ConversationMessage>& history,
                                           const std::optional<QueryPlan>& previous);

}  // namespace kvr::ai::plan
