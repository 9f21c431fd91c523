// The query rewriter: a follow-up question that leans on the conversation is
// turned into a standalone question by the language model. Whether a rewrite
// is needed is decided from fixed words, without a request.
#pragma once

#include "ai/conversation/conversation_message.h"
#include "ai/llm_client/llm_client.h"

#include <span>
#include <string>
#include <string_view>

namespace kvr::ai::query {

using conversation::ConversationMessage;

// With a history, a question that is not a standalone scene request and holds
// an anaphora marker (这, 那, 上次 ...) or is context-dependent.
bool query_needs_rewrite(std::string_view query, std::span<const ConversationMessage> history);

// The rewrite instructions (twelve lines, no final line feed).
std::string_view rewrite_system_prompt();

// "对话历史：\n" + the last six user/assistant messages ("用户：" / "助手：",
// assistant texts cut to 500 bytes + "..."), "\n当前查询：" + the query +
// "\n\n请输出改写后的完整查询：".
std::string build_rewrite_user_message(std::string_view query, std::span<const ConversationMessage> history);

// The model's reply trimmed; the query itself when that is empty or equal to
// it. Logs the outcome.
std::string accept_rewrite_reply(std::string_view query, std::string_view reply);

// Rewrites follow-up questions with one chat request (chat's defaults); any
// failure keeps the question as it is. Holds only the client.
class QueryRewriter {
 public:
  explicit QueryRewriter(const llm_client::LlmClient& client) : client_(client) {}
  // The standalone question, or `query` unchanged; never fails.
  std::string rewrite_query(std::string_view query, std::span<const ConversationMessage> history) const;

 private:
  const llm_client::LlmClient& client_;
};

}  // namespace kvr::ai::query
