// The tools and records of one retrieval question: the question as the page
// sends it, and the engine that answers it (embedding and chat clients, the
// configuration they were built from, a routing and a retrieval copy of the
// chat client, the slot-filling tables). An engine is built per question and
// used on one worker thread; nothing in it is shared between questions.
#pragma once

#include "ai/ai_config.h"
#include "ai/conversation/conversation_message.h"
#include "ai/data_retrieval/retrieval_result.h"
#include "ai/embedding/embedding_client.h"
#include "ai/llm_client/llm_client.h"
#include "ai/query/answer_stream.h"
#include "ai/query/intent_router.h"
#include "ai/query/slot_filling.h"
#include "ai/rag_engine/query_log.h"
#include "util/setting.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::rag_engine {

using query::RagQueryResponse;
using query::RagSource;

// A question as the page sends it (snake-case keys inside the `request`
// argument). `ticket_ids` narrows only the vector-search answer.
struct RagQueryRequest {
  std::string query;
  std::vector<conversation::ConversationMessage> conversation_history;
  std::optional<std::vector<std::string>> ticket_ids;
};

struct RagEngine {
  embedding::EmbeddingClient embedding;
  llm_client::LlmClient llm;
  AiConfig config;
  query::IntentRouter router;                                  // routes with its own copy of the client
  std::shared_ptr<const llm_client::LlmClient> retrieval_llm;  // writes SQL with another copy
  const query::SlotFiller* slot_filler = nullptr;

  // The embedding client, then the chat client, both from `config`; the
  // chat clients wait rag_model_retry_delay_setting() before their first retry
  // and abort every exchange once `cancelled` answers true.
  static RagEngine create(const AiConfig& config, const llm_client::CancelCheck& cancelled = {});
};

// The first pause between two attempts of a failed model request (1 s, then
// doubled). Tests shorten it.
util::Setting<std::chrono::milliseconds>& rag_model_retry_delay_setting();

// Whole milliseconds since `start` on the monotonic clock; 0 when the clock
// reads earlier.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The slots that data retrieval reads, from the filled question slots.
data_retrieval::RetrievalSlots retrieval_slots(const query::FilledSlots& filled);
// The retrieval outcome in the form the answer prompts read.
query::RetrievedData retrieved_data(data_retrieval::RetrievalResult result);
// The routed question as the intent log stores it.
IntentLogEntry intent_log_entry(const query::IntentResult& intent);

}  // namespace kvr::ai::rag_engine
