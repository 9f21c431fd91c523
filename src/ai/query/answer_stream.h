// The streamed answer of one question: rewrite, route, ask back when unsure,
// fill the slots, retrieve, build the prompts, stream the model's answer
// piece by piece, fall back to a plain data answer when the model fails, and
// log the routed question. The neighbours the flow hands work to (data
// retrieval, the vector-search answer, events, stage timing, the intent log)
// come in as hooks, so the command that runs the flow wires them.
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/llm_client/llm_client.h"
#include "ai/query/intent.h"
#include "ai/query/intent_router.h"
#include "ai/query/slot_filling.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::query {

struct RagSource {
  std::string ticket_record_id;
  std::string ticket_type;
  std::string summary;
};

struct RagQueryResponse {
  std::string answer;
  std::vector<RagSource> sources;
  std::uint64_t query_time_ms = 0;
};

// What a data retrieval hands back to the answer.
struct RetrievedData {
  nlohmann::json data = nlohmann::json::array();
  nlohmann::json details;  // an array of detail rows, or null
  std::int64_t record_count = 0;
  std::string kind;  // "Exact", "Aggregate" or "Vector"
};

struct RagStreamHooks {
  // The data retrieval of a routed question (scene, filled slots, rewritten question).
  std::function<std::expected<RetrievedData, std::string>(SceneTag, const FilledSlots&, std::string_view)> retrieve;
  // The vector-search answer, given the start instant; it emits, logs and finishes on its own.
  std::function<RagQueryResponse(std::chrono::steady_clock::time_point)> vector_fallback;
  // One answer piece to the page (marks the request timings' first chunk, then sends "rag-stream-chunk").
  std::function<void(std::string_view)> emit_chunk;
  // The flow's stage timing.
  std::function<void(std::string_view phase)> phase;
  std::function<void(std::string_view phase, std::string_view detail)> phase_with_detail;
  std::function<void(std::string_view source)> first_chunk;
  std::function<void(std::string_view outcome)> finish;
  // "ai-insight-phase"; empty when the caller has no phase emitter.
  std::function<void(std::string_view phase)> emit_phase;
  // The intent_query_log row (question as sent, routed result, answer, ms).
  std::function<void(std::string_view, const IntentResult&, std::string_view, std::uint64_t)> record_intent_log;
  // The home-city prompt line, empty when none is known.
  std::function<std::string()> home_city_line;
  // The stream cancel flag; empty: never cancelled.
  llm_client::CancelCheck cancelled;
};

struct RagStreamRequest {
  const llm_client::LlmClient& client;
  const IntentRouter& router;
  const SlotFiller& slot_filler;
  std::string query;  // as the page sent it
  std::vector<conversation::ConversationMessage> history;
  bool from_insight = false;  // handed over by the insight flow, rewritten there already
  RagStreamHooks hooks;
};

// Never fails: every failure ends in the vector fallback, a fixed text or
// the plain data answer.
RagQueryResponse rag_stream(const RagStreamRequest& request);

}  // namespace kvr::ai::query
