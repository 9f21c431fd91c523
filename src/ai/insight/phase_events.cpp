/*
 * Builds the payloads of the streamed-answer events and hands them to the app handle. A null
 * handle is allowed throughout: the sends are then skipped. An answer that did not come from the
 * model takes the same route as a streamed one, with its whole text as a single chunk followed by
 * the closing event.
 */
#include "ai/insight/phase_events.h"

namespace kvr::ai::insight {

namespace {

// Both answer forms (ordered and key-sorted) go through one body; only the
// sources are copied, never the whole answer.
template <class Json>
nlohmann::ordered_json done_payload(const Json& answer, std::uint64_t elapsed_ms) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys
  // sent.
  nlohmann::ordered_json payload;
  payload["query_time_ms"] = elapsed_ms;
  if (answer.is_object() && answer.contains("sources"))
    payload["sources"] = nlohmann::ordered_json(answer["sources"]);
  else
    payload["sources"] = nlohmann::ordered_json::array();
  return payload;
}

// The chunk must go out before the closing event. An answer without a string "content" skips the
// chunk but still sends the closing event, so the receiver is not left waiting.
template <class Json>
void non_llm_answer_once(const lib::AppHandlePtr& app, const Json& answer, std::uint64_t elapsed_ms,
                         InsightTiming* timing) {
  if (answer.is_object()) {
    auto content = answer.find("content");
    if (content != answer.end() && content->is_string()) {
      if (timing) timing->first_chunk("non_llm_once");
      emit_rag_stream_chunk(app, content->template get_ref<const std::string&>());
    }
  }
  if (app) app->emit(kDoneEvent, done_payload(answer, elapsed_ms));
}

}  // namespace

InsightPhaseEmitter InsightPhaseEmitter::fresh(lib::AppHandlePtr app, std::string_view path) {
  // The counter sits behind a shared_ptr so that copies of the emitter and with_path() go on
  // counting together.
  return {std::move(app), std::make_shared<std::atomic<std::uint32_t>>(0), path};
}

void emit_insight_phase(const InsightPhaseEmitter& emitter, std::string_view phase) {
  // fetch_add returns the old value, hence the + 1. The number is taken before the handle is
  // tested, so the count advances even when nothing is sent.
  const std::uint32_t seq = emitter.seq->fetch_add(1) + 1;
  if (!emitter.app) return;
  nlohmann::ordered_json payload;  // keys in ascending byte order
  payload["path"] = emitter.path;
  payload["phase"] = phase;
  payload["seq"] = seq;
  emitter.app->emit(kPhaseEvent, payload);
}

void emit_rag_stream_chunk(const lib::AppHandlePtr& app, std::string_view text) {
  if (app) app->emit(kChunkEvent, nlohmann::ordered_json(text));
}

nlohmann::ordered_json build_stream_done_payload(const nlohmann::ordered_json& answer, std::uint64_t elapsed_ms) {
  return done_payload(answer, elapsed_ms);
}
nlohmann::ordered_json build_stream_done_payload(const nlohmann::json& answer, std::uint64_t elapsed_ms) {
  return done_payload(answer, elapsed_ms);
}

void emit_non_llm_answer_once(const lib::AppHandlePtr& app, const nlohmann::ordered_json& answer, std::uint64_t elapsed_ms,
                              InsightTiming* timing) {
  non_llm_answer_once(app, answer, elapsed_ms, timing);
}
void emit_non_llm_answer_once(const lib::AppHandlePtr& app, const nlohmann::json& answer, std::uint64_t elapsed_ms,
                              InsightTiming* timing) {
  non_llm_answer_once(app, answer, elapsed_ms, timing);
}

}  // namespace kvr::ai::insight
