// The intent router: the keyword rules always, and the language model when
// the rules are unsure (below 0.8) and a chat client is configured; the
// better-scored answer wins and every model failure falls back to the rules.
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/llm_client/llm_client.h"
#include "ai/query/intent.h"

#include <optional>
#include <span>
#include <string_view>

namespace kvr::ai::query {

class IntentRouter {
 public:
  // Without a client the router answers from the rules alone.
  explicit IntentRouter(std::optional<llm_client::LlmClient> client = std::nullopt) : llm_client_(std::move(client)) {}

  // Never fails. One model request at most: the whole history between the
  // system prompt and the question (temperature 0.1, 512 tokens), or chat's
  // defaults without a history.
  IntentResult classify(std::string_view query, std::span<const conversation::ConversationMessage> history) const;

  const std::optional<llm_client::LlmClient>& llm_client() const { return llm_client_; }

 private:
  std::optional<llm_client::LlmClient> llm_client_;
};

}  // namespace kvr::ai::query
