/*
 * Builds the engine for one question and translates between the types of its neighbours. Filled
 * slots become retrieval input, a retrieval result becomes prompt input, and a routed intent
 * becomes a log entry.
 */
#include "ai/rag_engine/rag_engine.h"

#include "ai/insight/insight_timing.h"

namespace kvr::ai::rag_engine {

namespace {

llm_client::LlmClient chat_client(const AiConfig& config, const llm_client::CancelCheck& cancelled) {
  llm_client::LlmClient c(config);
  // The setting is read each time a client is built, so a changed delay reaches only engines
  // created afterwards.
  c.set_retry_delay(rag_model_retry_delay_setting().get());
  c.set_cancel_check(cancelled);
  return c;
}

}  // namespace

util::Setting<std::chrono::milliseconds>& rag_model_retry_delay_setting() {
  static util::Setting<std::chrono::milliseconds> s{std::chrono::milliseconds(1000)};
  return s;
}

RagEngine RagEngine::create(const AiConfig& config, const llm_client::CancelCheck& cancelled) {
  embedding::EmbeddingClient embedding(config);
  // Delay and cancel check are set before the client is copied below; the router and the retrieval
  // client get theirs through those copies.
  llm_client::LlmClient llm = chat_client(config, cancelled);
  return RagEngine{std::move(embedding),
                   llm,
                   config,
                   query::IntentRouter(llm),
                   std::make_shared<const llm_client::LlmClient>(llm),
                   &query::shared_slot_filler()};
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return insight::InsightTiming::elapsed_ms(start, std::chrono::steady_clock::now());
}

data_retrieval::RetrievalSlots retrieval_slots(const query::FilledSlots& filled) {
  data_retrieval::RetrievalSlots out;
  out.ticket_type = filled.ticket_types;
  if (filled.time_range) out.time = std::make_pair(filled.time_range->start_date, filled.time_range->end_date);
  out.city = filled.city;
  return out;
}

query::RetrievedData retrieved_data(data_retrieval::RetrievalResult result) {
  query::RetrievedData out;
  out.data = std::move(result.data);
  // Absent details become a JSON null, so the prompt side gets a valid value either way.
  out.details = result.details ? std::move(*result.details) : nlohmann::json();
  out.record_count = static_cast<std::int64_t>(result.count);
  out.kind = std::string(data_retrieval::kind_name(result.kind));
  return out;
}

IntentLogEntry intent_log_entry(const query::IntentResult& intent) {
  const auto& s = intent.slots;
  // The order here must match the key names in slots_json; swapping two strings would compile and
  // log them under the wrong keys.
  return IntentLogEntry{std::string(query::scene_code(intent.scene)), intent.confidence,
                        {s.time, s.ticket_type, s.city, s.amount, s.status, s.dimension}};
}

}  // namespace kvr::ai::rag_engine
