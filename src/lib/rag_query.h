// The core of a streamed retrieval question, shared by the streamed question
// command and the insight flow's hand-over to retrieval: it checks the AI
// configuration, builds the engine and streams the answer as
// "rag-stream-chunk" events on the caller's worker, closing with one
// "rag-stream-done" (except where the database or data directory is missing,
// which the caller's error reply alone reports).
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/insight/insight_timing.h"
#include "ai/insight/phase_events.h"
#include "ai/query/answer_stream.h"
#include "ai/rag_engine/rag_engine.h"
#include "lib/app_handle.h"
#include "lib/cancel_token.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvr::lib {

// {query, conversation_history, ticket_ids}, in this order.
using RagQueryRequest = ai::rag_engine::RagQueryRequest;

// Blocking: runs on the caller's worker thread. `phases_announced`: the caller
// has sent "understanding" and "searching" already (the question arrives
// rewritten then). `caller_timing` (may be null) gets the first answer chunk
// marked as well. `cancel` is the question's own: once cancelled, the model
// exchanges are aborted and nothing more is sent (`app` and the emitter's
// handle are expected to be the question's, lib::RunningQuestion::app).
std::expected<ai::query::RagQueryResponse, std::string> rag_query_inner(
    const AppHandlePtr& app, const std::optional<ai::insight::InsightPhaseEmitter>& emitter, RagQueryRequest request,
    ai::insight::InsightTimingPtr caller_timing, bool phases_announced, const CancelToken& cancel);

// [{ticket_record_id, ticket_type, summary}, ...] in source order.
nlohmann::json build_rag_sources_json(const std::vector<ai::query::RagSource>& sources);

// What both question commands prepare before the answer runs: the engine
// built from the configuration on the shared connection, and the path of
// kvr.db in the data directory.
struct PreparedRagEngine {
  ai::rag_engine::RagEngine engine;
  std::string db_path;
};
struct RagPrepareError {
  // Where it failed: the cloud check, the database manager, the configuration
  // transaction, an empty chat key, the data directory.
  enum class Stage { cloud, database, config, no_key, data_dir };
  Stage stage;
  std::string text;  // the command's error text
};
// `before_database` runs once the cloud configuration is in place (the
// streamed question's "understanding" phase); the engine's model exchanges
// end once `cancel` is cancelled.
std::expected<PreparedRagEngine, RagPrepareError> prepare_rag_engine(const AppHandlePtr& app,
                                                                     const std::function<void()>& before_database,
                                                                     const CancelToken& cancel);

}  // namespace kvr::lib
