// Placeholder body until the alignment task lands; deleted then.
#include "ai/plan/insight_align.h"

namespace kvr::ai::plan {

std::expected<AlignmentOutcome, std::string> insight_align(std::optional<QueryPlan>, std::shared_ptr<db::DatabaseManager>,
                                                           const InsightConfig&, std::string query,
                                                           const std::vector<conversation::ConversationMessage>&) {
  return DeferToRag{std::move(query)};
}

}  // namespace kvr::ai::plan
