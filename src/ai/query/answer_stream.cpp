/*
 * Runs a question through a fixed chain: rewriting, routing, slot filling, retrieval, prompts,
 * model. Low confidence and an empty result end it early with a short text, while a failed slot
 * fill or retrieval hands over to the vector fallback. One start instant is shared by all stages,
 * so the reported time covers the whole run. The paths that answer here emit the text, then write
 * the intent log, then call finish. Hooks left unset are passed over.
 */
#include "ai/query/answer_stream.h"

#include "ai/query/answer_prompt.h"
#include "ai/query/rewriter.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace kvr::ai::query {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kAskBack = "能否再具体描述一下您的查询需求？";
constexpr std::string_view kNothingFound = "基于现有票据数据，没有找到与您的查询相关的记录。";

// The result is unsigned, so an earlier now is caught first: a negative difference would turn into
// a huge number.
std::uint64_t ms_since(SteadyClock::time_point start) {
  const auto now = SteadyClock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Calls a hook when it is set.
template <class F, class... Args>
void call(const F& f, Args&&... args) {
  // Lets a caller wire only the hooks it needs; calling an empty std::function would throw
  // std::bad_function_call.
  if (f) f(std::forward<Args>(args)...);
}

}  // namespace

RagQueryResponse rag_stream(const RagStreamRequest& request) {
  const RagStreamHooks& h = request.hooks;
  const auto start = SteadyClock::now();
  const std::string& query = request.query;

  // A question handed over by the insight flow was rewritten there already.
  const std::string rewritten =
      request.from_insight ? query : QueryRewriter(request.client).rewrite_query(query, request.history);
  if (rewritten != query)
    logger::log_lazy(logger::Level::Info,
                     [&] { return fmt::format("[RAG Stream] 查询改写: '{}' -> '{}'", query, rewritten); });
  call(h.phase, "rewrite_query");

  const IntentResult intent = request.router.classify(rewritten, request.history);
  logger::log_lazy(logger::Level::Info, [&] {
    return fmt::format("[RAG Stream] 意图识别: scene={}, confidence={}", scene_code(intent.scene),
                       float_text(intent.confidence));
  });
  call(h.phase, "intent_classify");

  // A confidence of exactly 0.7f goes on, 0.69 asks back. The text is the intent's own
  // clarification when it has one, else kAskBack.
  if (intent.confidence < 0.7f) {
    const std::string text = intent.clarification ? *intent.clarification : std::string(kAskBack);
    call(h.first_chunk, "low_confidence_clarify");
    call(h.emit_chunk, text);
    const std::uint64_t ms = ms_since(start);
    call(h.record_intent_log, query, intent, text, ms);
    call(h.finish, "low_confidence");
    return {text, {}, ms};
  }

  // The hook receives the start instant so that its time can include the stages already run. With
  // no hook the answer is empty.
  auto vector_fallback = [&] { return h.vector_fallback ? h.vector_fallback(start) : RagQueryResponse{{}, {}, ms_since(start)}; };

  auto filled = fill_time_slot(request.slot_filler, intent.slots, intent.scene);
  if (!filled) {
    logger::log_lazy(logger::Level::Warn,
                     [&] { return fmt::format("[RAG Stream] 槽位填充失败: {}, 回退到向量检索", filled.error()); });
    call(h.phase_with_detail, "slot_fill", "vector_fallback");
    return vector_fallback();
  }
  call(h.phase, "slot_fill");
  if (!request.from_insight) call(h.emit_phase, "searching");

  // A missing retrieve hook counts as a failed retrieval and so takes the same path to the vector
  // fallback.
  std::expected<RetrievedData, std::string> retrieved =
      h.retrieve ? h.retrieve(intent.scene, *filled, rewritten) : std::unexpected(std::string("无数据检索"));
  if (!retrieved) {
    logger::log_lazy(logger::Level::Warn,
                     [&] { return fmt::format("[RAG Stream] 数据检索失败: {}, 回退到向量检索", retrieved.error()); });
    call(h.phase_with_detail, "retrieval", "vector_fallback");
    return vector_fallback();
  }
  const RetrievedData& r = *retrieved;
  call(h.phase_with_detail, "retrieval", fmt::format("type={} count={}", r.kind, r.record_count));
  logger::log_lazy(logger::Level::Info,
                   [&] { return fmt::format("[RAG Stream] 数据检索完成: type={}, count={}", r.kind, r.record_count); });

  // The count decides, not the data: retrieval has to set record_count, or the rows it returned
  // are not shown.
  if (r.record_count == 0) {
    call(h.first_chunk, "empty_retrieval");
    call(h.emit_chunk, kNothingFound);
    const std::uint64_t ms = ms_since(start);
    call(h.record_intent_log, query, intent, kNothingFound, ms);
    call(h.finish, "empty_retrieval");
    return {std::string(kNothingFound), {}, ms};
  }
  if (h.cancelled && h.cancelled()) return {std::string(), {}, ms_since(start)};

  // data holds references and a view into r, so retrieved has to stay alive and unchanged until
  // build_fallback_answer has read it below.
  const AnswerData data{r.data, &r.details, r.record_count, r.kind};
  const auto items = build_context_items(data);
  const std::string system_prompt = build_scene_system_prompt(intent);
  const std::string home = h.home_city_line ? h.home_city_line() : std::string();
  // The model gets the rewritten question, while the intent log keeps the one that was sent.
  const std::string user_prompt = build_answer_user_prompt(rewritten, items, intent, home);
  call(h.phase, "build_prompt");
  call(h.emit_phase, "generating");

  const auto model_start = SteadyClock::now();
  std::string handed_on;  // what went to the page, also when the exchange then fails
  // first_chunk is called for each piece, not just the first, so the hook has to cope with
  // repeats.
  const llm_client::PieceHandler on_piece = [&](std::string_view piece) {
    call(h.first_chunk, "llm_sse");
    call(h.emit_chunk, piece);
    handed_on += piece;
  };
  std::expected<llm_client::ChatReply, std::string> reply;
  // With history the messages run system prompt, earlier turns, new user prompt, hence the 2 extra
  // places: 4 earlier messages make 6.
  if (!request.history.empty()) {
    std::vector<llm_client::Message> messages;
    messages.reserve(request.history.size() + 2);
    messages.push_back({"system", system_prompt});
    for (const auto& m : request.history) messages.push_back({m.role, m.content});
    messages.push_back({"user", user_prompt});
    reply = request.client.chat_with_messages_stream(messages, on_piece, h.cancelled);
  } else {
    reply = request.client.chat_stream(system_prompt, user_prompt, on_piece, h.cancelled);
  }
  // Asked before reply is looked at, because a cancelled exchange that comes back as an error
  // would otherwise set off the fallback answer.
  if (h.cancelled && h.cancelled()) {
    // A cancelled question sends nothing more (no fallback text); its log
    // row keeps what the page was shown.
    const std::uint64_t total = ms_since(start);
    call(h.record_intent_log, query, intent, handed_on, total);
    call(h.finish, "cancelled");
    return {std::move(handed_on), {}, total};
  }
  std::string answer;
  const bool ok = reply.has_value();
  if (ok) {
    answer = std::move(reply->content);
  } else {
    logger::log_lazy(logger::Level::Warn,
                     [&] { return fmt::format("[RAG Stream] LLM请求失败，使用降级策略: {}", reply.error()); });
    answer = build_fallback_answer(data);
    call(h.first_chunk, "llm_fallback");
    call(h.emit_chunk, answer);
  }
  const std::uint64_t llm_ms = ms_since(model_start);
  call(h.phase_with_detail, ok ? "llm_stream" : "llm_fallback",
       fmt::format("llm_ms={} records={}", llm_ms, r.record_count));
  const std::uint64_t total = ms_since(start);
  call(h.record_intent_log, query, intent, answer, total);
  if (ok) {
    logger::log_lazy(logger::Level::Info, [&] {
      return fmt::format("[RAG Stream Performance] total={}ms | llm={}ms | records={}", total, llm_ms, r.record_count);
    });
    call(h.finish, "ok");
  } else {
    call(h.finish, "ok_fallback");
  }
  return {std::move(answer), {}, total};
}

}  // namespace kvr::ai::query
