/*
 * Answers a question by the keyword rules first and asks the model only when their score is below
 * 0.8 and a client is set. The rule result is kept throughout, because a failed request, an
 * unreadable reply or a model score that is not higher all return it.
 */
#include "ai/query/intent_router.h"

#include "ai/query/intent_prompt.h"
#include "ai/query/router.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::ai::query {

namespace {

void log_failure(std::string_view error) {
  logger::log_lazy(logger::Level::Error, [&] { return fmt::format("[IntentRouter] LLM意图识别失败: {}", error); });
}

}  // namespace

IntentResult IntentRouter::classify(std::string_view query,
                                    std::span<const conversation::ConversationMessage> history) const {
  IntentResult rule = classify_by_rules(query);
  logger::log_lazy(logger::Level::Info, [&] {
    return fmt::format("[IntentRouter] 规则意图识别结果: 场景={}, 置信度={}", rule.scene_name,
                       float_text(rule.confidence));
  });
  // For example, a question that reaches the rules' last case with only a time slot scores 0.7 +
  // 0.05 = 0.75 and goes on to the model.
  if (rule.confidence >= 0.8f || !llm_client_) return rule;
  logger::info("[IntentRouter] 规则置信度<0.8，使用LLM增强识别");

  const std::string user_prompt = fmt::format("请识别以下查询的意图：\n\n{}", query);
  std::expected<llm_client::ChatReply, std::string> reply;
  if (history.empty()) {
    reply = llm_client_->chat(intent_system_prompt(), user_prompt);
  } else {
    std::vector<llm_client::Message> messages;
    // Two more than the history: the system prompt and the question.
    messages.reserve(history.size() + 2);
    messages.push_back({"system", intent_system_prompt()});
    for (const auto& m : history) messages.push_back({m.role, m.content});
    messages.push_back({"user", user_prompt});
    reply = llm_client_->chat_with_messages(messages, 0.1f, 512);
  }
  if (!reply) {
    log_failure(reply.error());
    return rule;
  }
  // The lowercased question serves the rule slots, which fill in when the reply carries no slots.
  auto model = read_model_intent_reply(reply->content, util::text::to_lower(query));
  if (!model) {
    log_failure(model.error());
    return rule;
  }
  logger::log_lazy(logger::Level::Info, [&] {
    return fmt::format("[IntentRouter] LLM意图识别结果: 场景={}, 置信度={}", model->scene_name,
                       float_text(model->confidence));
  });
  // A tie keeps the rule result.
  return model->confidence > rule.confidence ? std::move(*model) : rule;
}

}  // namespace kvr::ai::query
