// The answers of last resort, for questions whose slots could not be filled
// or whose data retrieval failed: embed the question, search the stored
// ticket embeddings, keep the best chunk of each ticket, and let the language
// model answer from them. Failures before the model call answer with fixed
// texts; the answer never carries sources. Both forms run on the caller's
// worker thread with the question's own connection.
#pragma once

#include "ai/insight/insight_timing.h"
#include "ai/insight/phase_events.h"
#include "ai/rag_engine/rag_engine.h"
#include "lib/app_handle.h"
#include "util/sqlite.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::rag_engine {

// What a streamed answer needs to reach the page while it is written.
struct StreamContext {
  lib::AppHandlePtr app;
  insight::InsightTimingPtr timing;         // the question's record; never null
  insight::InsightTimingPtr caller_timing;  // a handing-over flow's record, or null
  std::optional<insight::InsightPhaseEmitter> emitter;
  bool phases_announced = false;            // the caller already sent "searching"
  llm_client::CancelCheck cancelled;        // the stream cancel flag; empty: never
};

// Marks the first chunk ("rag_emit_chunk") on both timing records, then
// sends the text as one "rag-stream-chunk" event; nothing once cancelled.
void rag_emit_chunk(const StreamContext& ctx, std::string_view text);

// One-reply form: never fails; a model failure answers with a listing of the
// matched tickets.
RagQueryResponse vector_fallback(const RagQueryRequest& request, std::chrono::steady_clock::time_point start,
                                 const RagEngine& engine, util::sqlite::Connection& conn);

// Streamed form: every text goes to the page as chunks as well. A model
// failure is the error result (chunks already sent stay with the page); a
// cancel seen before the model call answers an empty text at once.
std::expected<RagQueryResponse, std::string> vector_fallback_stream(const RagQueryRequest& request,
                                                                    std::chrono::steady_clock::time_point start,
                                                                    const RagEngine& engine,
                                                                    util::sqlite::Connection& conn,
                                                                    const StreamContext& ctx);

}  // namespace kvr::ai::rag_engine
