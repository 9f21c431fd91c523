/*
 * Decides whether a question leans on the conversation and, if so, has the model restate it in
 * full. query_needs_rewrite is checked first, so a self-contained question costs no request. The
 * recent history and the question then go out as one user message, and the trimmed reply becomes
 * the new question. The client is held by reference and must outlive the rewriter.
 */
#include "ai/query/rewriter.h"

#include "ai/query/word_tests.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <vector>

namespace kvr::ai::query {

namespace {

// The reply format has to stay bare text, since accept_rewrite_reply takes the whole trimmed reply
// as the question.
constexpr std::string_view kRewritePrompt = R"KVR(你是一个查询改写助手。你的任务是根据对话历史，将用户当前的不完整查询重写为语义完整的独立查询。

## 改写规则
1. 将指代词（这/那/这些/那些/上述/它/它们/其/该等）替换为前序对话中指代的具体实体
2. 补全省略的时间范围（如前序为「本月花费总结」，追问「广州明细」应补全为「本月广州行程明细」）
3. 补全省略的地点/城市信息（如前序提到某城市统计，追问「明细」需带上该城市）
4. 补全省略的票据类型信息
5. 保持用户原始意图不变，只做信息补全，不添加用户未提及的新条件
6. 如果查询已经完整，不需要改写，直接返回原文

## 输出格式
只输出改写后的查询文本，不要输出任何解释、标注或额外文字。)KVR";

constexpr std::size_t kHistoryMessages = 6;
// Counted in bytes, not characters: a common Chinese character takes three in UTF-8, so about 166
// fit.
constexpr std::size_t kAssistantBytes = 500;

}  // namespace

bool query_needs_rewrite(std::string_view query, std::span<const ConversationMessage> history) {
  if (history.empty()) return false;
  // Tested before the markers, so a standalone scene request is left alone even when it holds one.
  if (is_standalone_scene_query(query)) return false;
  return has_anaphora_marker(query) || is_context_dependent_query(query);
}

std::string_view rewrite_system_prompt() { return kRewritePrompt; }

std::string build_rewrite_user_message(std::string_view query, std::span<const ConversationMessage> history) {
  std::vector<const ConversationMessage*> kept;
  // Walks back from the newest message, and the second loop reverses again to restore the spoken
  // order. Messages of other roles are skipped without using up the limit; of eight user and
  // assistant messages, the third to the eighth are kept.
  for (auto it = history.rbegin(); it != history.rend() && kept.size() < kHistoryMessages; ++it)
    if (it->role == "user" || it->role == "assistant") kept.push_back(&*it);
  std::string out = "对话历史：\n";
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const ConversationMessage& m = **it;
    if (m.role == "user") {
      out += "用户：";
      out += m.content;
    } else {
      out += "助手：";
      if (m.content.size() > kAssistantBytes) {
        out += util::text::truncate_bytes(m.content, kAssistantBytes);
        out += "...";
      } else {
        out += m.content;
      }
    }
    out += "\n";
  }
  out += "\n当前查询：";
  out += query;
  out += "\n\n请输出改写后的完整查询：";
  return out;
}

std::string accept_rewrite_reply(std::string_view query, std::string_view reply) {
  const std::string_view result = util::text::trim(reply);
  if (result.empty() || result == query) {
    logger::info("[QueryRewriter] 查询无需改写，保持原文");
    return std::string(query);
  }
  logger::log_lazy(logger::Level::Info,
                   [&] { return fmt::format("[QueryRewriter] 查询改写: '{}' -> '{}'", query, result); });
  // The trimmed text is only a view into the reply, so a copy is returned.
  return std::string(result);
}

std::string QueryRewriter::rewrite_query(std::string_view query, std::span<const ConversationMessage> history) const {
  if (!query_needs_rewrite(query, history)) return std::string(query);
  logger::log_lazy(logger::Level::Info,
                   [&] { return fmt::format("[QueryRewriter] 检测到查询可能需要上下文消解: '{}'", query); });
  auto reply = client_.chat(rewrite_system_prompt(), build_rewrite_user_message(query, history));
  if (!reply) {
    logger::log_lazy(logger::Level::Warn,
                     [&] { return "[QueryRewriter] LLM查询改写失败，使用原始查询: " + reply.error(); });
    return std::string(query);
  }
  return accept_rewrite_reply(query, reply->content);
}

}  // namespace kvr::ai::query
