// The three events of a streamed answer: "ai-insight-phase" (the stage a
// question has reached, numbered per question), "rag-stream-chunk" (one piece
// of answer text) and "rag-stream-done" (sources and elapsed time, sent once).
// Emits never fail the question: the shell's emit reports nothing back.
#pragma once

#include "ai/insight/insight_timing.h"
#include "lib/app_handle.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kvr::ai::insight {

inline constexpr std::string_view kPhaseEvent = "ai-insight-phase";
inline constexpr std::string_view kChunkEvent = "rag-stream-chunk";
inline constexpr std::string_view kDoneEvent = "rag-stream-done";

// Phase events of one question: every emitter of the question shares one
// counter, so sequence numbers keep rising across a hand-over to retrieval.
struct InsightPhaseEmitter {
  lib::AppHandlePtr app;
  std::shared_ptr<std::atomic<std::uint32_t>> seq;
  std::string_view path;  // "plan" or "rag"

  // A fresh emitter with its own counter starting at zero.
  static InsightPhaseEmitter fresh(lib::AppHandlePtr app, std::string_view path);
  // The same handle and counter under another path ("rag" for a hand-over).
  InsightPhaseEmitter with_path(std::string_view other) const { return {app, seq, other}; }
};

// Sends {"path":..,"phase":..,"seq":n} with the next number (1 for the first).
void emit_insight_phase(const InsightPhaseEmitter& emitter, std::string_view phase);
// Sends the text as one JSON string.
void emit_rag_stream_chunk(const lib::AppHandlePtr& app, std::string_view text);
// {"query_time_ms": elapsed, "sources": the answer's "sources" when it is an
// object holding that key (any kind), else []}.
nlohmann::ordered_json build_stream_done_payload(const nlohmann::ordered_json& answer, std::uint64_t elapsed_ms);
// Sends the answer's "content" (when it is a string) as one chunk, marking
// the first chunk "non_llm_once" on `timing`, then the closing event.
void emit_non_llm_answer_once(const lib::AppHandlePtr& app, const nlohmann::ordered_json& answer, std::uint64_t elapsed_ms,
                              InsightTiming* timing);
// The same for an answer held as a key-sorted value (the insight response);
// the payload's keys are in ascending byte order either way.
nlohmann::ordered_json build_stream_done_payload(const nlohmann::json& answer, std::uint64_t elapsed_ms);
void emit_non_llm_answer_once(const lib::AppHandlePtr& app, const nlohmann::json& answer, std::uint64_t elapsed_ms,
                              InsightTiming* timing);

}  // namespace kvr::ai::insight
