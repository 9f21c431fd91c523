// One insight question from its arrival to its answer: runtime configuration,
// settings, alignment, then the plan, retrieval or clarification branch, with
// "ai-insight-phase" events and timing marks on the way.
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/insight/phase_events.h"
#include "ai/plan/plan_records.h"
#include "lib/app_handle.h"
#include "lib/cancel_token.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::plan {

struct InsightDispatchRequest {
  lib::AppHandlePtr app;
  std::optional<insight::InsightPhaseEmitter> phase_emitter;  // absent for the one-reply command
  std::string query;
  std::vector<conversation::ConversationMessage> conversation_history;
  std::optional<QueryPlan> last_query_plan;
  bool stream = false;
  lib::CancelToken cancel;  // the question's own cancel: it aborts the model requests and ends the events
};

// Blocking: runs on the command's worker thread; the answer object or an error text.
std::expected<nlohmann::json, std::string> insight_dispatch(InsightDispatchRequest request);

}  // namespace kvr::ai::plan
