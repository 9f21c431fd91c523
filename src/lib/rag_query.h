// The core of a streamed retrieval question, shared by the streamed question
// command and the insight flow's hand-over to retrieval: it streams the answer
// as "rag-stream-chunk" events and always ends with one "rag-stream-done".
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/insight/insight_timing.h"
#include "ai/insight/phase_events.h"
#include "ai/query/answer_stream.h"
#include "lib/app_handle.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::lib {

struct RagQueryRequest {
  std::string query;
  std::vector<ai::conversation::ConversationMessage> conversation_history;
  std::optional<std::vector<std::string>> ticket_ids;
};

// Blocking: runs on the caller's worker thread. `phases_announced`: the caller
// has sent "understanding" and "searching" already.
std::expected<ai::query::RagQueryResponse, std::string> rag_query_inner(
    const AppHandlePtr& app, const std::optional<ai::insight::InsightPhaseEmitter>& emitter, RagQueryRequest request,
    ai::insight::InsightTimingPtr caller_timing, bool phases_announced);

// [{ticket_record_id, ticket_type, summary}, ...] in source order.
nlohmann::json build_rag_sources_json(const std::vector<ai::query::RagSource>& sources);

}  // namespace kvr::lib
