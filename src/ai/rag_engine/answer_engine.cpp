/*
 * Answers a question from ticket data, either in one reply or as a stream. answer_question runs
 * the steps itself: rewrite, route, fill slots, retrieve, build the prompts and call the model,
 * with early exits for an unsure routing, a failed step or an empty result. answer_question_stream
 * leaves the order of steps to query::rag_stream and supplies them as hooks bound to the same
 * connection, so both flows share retrieve, the home city line and the intent log. The two
 * blocking functions open a connection, run one flow on it and log the outcome.
 */
#include "ai/rag_engine/answer_engine.h"

#include "ai/data_retrieval/engine.h"
#include "ai/query/answer_prompt.h"
#include "ai/query/rewriter.h"
#include "ai/rag_engine/home_line.h"
#include "ai/rag_engine/query_log.h"
#include "db/connection.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <cstdio>

namespace kvr::ai::rag_engine {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kAskBack = "能否再具体描述一下您的查询需求？";
constexpr std::string_view kNothingFound = "基于现有票据数据，没有找到与您的查询相关的记录。";
// Compared with a strict "less than", so a confidence equal to this value goes on to retrieval.
constexpr float kClarifyBelow = 0.7f;
// This and kMaxTokens apply to the one-reply call with a conversation history; the call without
// history passes neither.
constexpr float kTemperature = 0.3f;
constexpr std::uint32_t kMaxTokens = 8192;

// The fixed queries first or generated SQL first, as the slots decide; a
// cancel stops a generated statement that runs.
std::expected<query::RetrievedData, std::string> retrieve(const RagEngine& engine, util::sqlite::Connection& conn,
                                                          query::SceneTag scene, const query::FilledSlots& filled,
                                                          std::string_view question,
                                                          const llm_client::CancelCheck& cancelled = {}) {
  // The cancel check travels inside the guard limits. The one-reply flow gives none, so its check
  // stays empty; the streamed flow passes the one from its context.
  nl2sql::GuardLimits limits;
  limits.cancelled = cancelled;
  const data_retrieval::DataRetrievalEngine retrieval(engine.retrieval_llm, std::move(limits));
  // The scene is handed over as the number of its enumerator, so renumbering SceneTag changes what
  // the retrieval receives.
  auto r = retrieval.retrieve(conn, static_cast<std::size_t>(scene), retrieval_slots(filled), question);
  if (!r) return std::unexpected(std::move(r.error()));
  return retrieved_data(std::move(*r));
}

}  // namespace

std::expected<util::sqlite::Connection, std::string> open_answer_connection(const std::string& db_path,
                                                                            std::string_view log_tag) {
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not
  // use it at the same time.
  auto conn = util::sqlite::Connection::open(db_path,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    logger::error(fmt::format("{} 打开数据库失败: {}", log_tag, conn.error()));
    return std::unexpected("打开数据库失败: " + conn.error());
  }
  if (auto r = db::apply_connection_pragmas(*conn); !r) {
    logger::error(fmt::format("{} 配置 SQLite 连接失败: {}", log_tag, r.error()));
    return std::unexpected("配置 SQLite 连接失败: " + r.error());
  }
  return std::move(*conn);
}

RagQueryResponse answer_question(const RagEngine& engine, util::sqlite::Connection& conn,
                                 const RagQueryRequest& request) {
  // Taken before the rewrite, so the reported time includes the rewriting and routing as well as
  // retrieval and the model.
  const auto start = SteadyClock::now();
  // Two texts run through this function: the intent log stores the question as asked, while
  // routing, retrieval and the prompt use the rewritten one.
  const std::string& asked = request.query;
  const auto& history = request.conversation_history;

  std::string question = query::QueryRewriter(engine.llm).rewrite_query(asked, history);
  if (question != asked)
    logger::log_lazy(logger::Level::Info, [&] { return fmt::format("[RAG] 查询改写: '{}' -> '{}'", asked, question); });

  const query::IntentResult intent = engine.router.classify(question, history);
  logger::log_lazy(logger::Level::Info, [&] {
    return fmt::format("[RAG] 意图识别: scene={}, confidence={}", query::scene_code(intent.scene),
                       query::float_text(intent.confidence));
  });
  // A confidence that is not a number is not below the threshold.
  if (intent.confidence < kClarifyBelow) {
    // The router's own clarification goes first; the fixed sentence stands in when it gave none.
    // Slots, retrieval and the answering model are not reached.
    std::string answer = intent.clarification ? *intent.clarification : std::string(kAskBack);
    const std::uint64_t ms = elapsed_ms(start);
    record_answer_intent_log(conn, asked, intent_log_entry(intent), answer, ms);
    return {std::move(answer), {}, ms};
  }

  // slot_filler is dereferenced without a test, here and in the streamed flow, so the engine must
  // be built with one.
  auto filled = query::fill_time_slot(*engine.slot_filler, intent.slots, intent.scene);
  if (!filled) {
    logger::warn(fmt::format("[RAG] 槽位填充失败: {}, 回退到向量检索", filled.error()));
    // The fallback receives the request, hence the question as asked and not the rewrite, and the
    // original start, so its time covers the steps already done.
    return vector_fallback(request, start, engine, conn);
  }
  auto retrieved = retrieve(engine, conn, intent.scene, *filled, question);
  if (!retrieved) {
    logger::warn(fmt::format("[RAG] 数据检索失败: {}, 回退到向量检索", retrieved.error()));
    return vector_fallback(request, start, engine, conn);
  }
  const query::RetrievedData& r = *retrieved;
  logger::info(fmt::format("[RAG] 数据检索完成: type={}, count={}", r.kind, r.record_count));
  // An empty result is a success, not a failure: it gets the fixed sentence and neither the vector
  // search nor the answering model is tried.
  if (r.record_count == 0) {
    const std::uint64_t ms = elapsed_ms(start);
    record_answer_intent_log(conn, asked, intent_log_entry(intent), kNothingFound, ms);
    return {std::string(kNothingFound), {}, ms};
  }

  // Holds a pointer to the details inside `retrieved`, which must therefore stay alive and unmoved
  // until the fallback answer below has been built.
  const query::AnswerData data{r.data, &r.details, r.record_count, r.kind};
  const auto items = query::build_context_items(data);
  const std::string system_prompt = query::build_scene_system_prompt(intent);
  const std::string home = home_city_line(conn);
  const std::string user_prompt = query::build_answer_user_prompt(question, items, intent, home);

  const auto model_start = SteadyClock::now();
  std::expected<llm_client::ChatReply, std::string> reply;
  if (history.empty()) {
    reply = engine.llm.chat(system_prompt, user_prompt);
  } else {
    std::vector<llm_client::Message> messages;
    // Two more than the history: the system prompt before it and the user prompt, which carries
    // the retrieved data, after it.
    messages.reserve(history.size() + 2);
    messages.push_back({"system", system_prompt});
    for (const auto& m : history) messages.push_back({m.role, m.content});
    messages.push_back({"user", user_prompt});
    reply = engine.llm.chat_with_messages(messages, kTemperature, kMaxTokens);
  }
  std::string answer;
  if (reply) {
    // Only the content is moved out; `reply` still holds a value, so the test before the
    // performance line below keeps working.
    answer = std::move(reply->content);
  } else {
    logger::warn("[RAG] LLM请求失败，使用降级策略: " + reply.error());
    // Built from the same data the prompt was made of, so a failed model call still ends in an
    // answer, and that answer is logged like any other.
    answer = query::build_fallback_answer(data);
  }
  const std::uint64_t model_ms = elapsed_ms(model_start);
  const std::uint64_t total_ms = elapsed_ms(start);
  record_answer_intent_log(conn, asked, intent_log_entry(intent), answer, total_ms);
  if (reply) {
    // The layer labels are fixed text, not measurements.
    fmt::print(stderr, "[RAG Performance] total={}ms | intent=layer1 | slot=layer2 | retrieval=layer3 | llm={}ms | records={}\n",
               total_ms, model_ms, r.record_count);
  }
  return {std::move(answer), {}, total_ms};
}

std::expected<RagQueryResponse, std::string> run_rag_query_blocking(const std::string& db_path, const RagEngine& engine,
                                                                    const RagQueryRequest& request) {
  auto conn = open_answer_connection(db_path, "[RAG查询]");
  if (!conn) return std::unexpected(std::move(conn.error()));
  RagQueryResponse answer = answer_question(engine, *conn, request);
  // The value is fixed because answer_question has no error result; a failed connection has
  // already returned above.
  logger::info("[RAG查询] query 返回: true");
  return answer;
}

std::expected<RagQueryResponse, std::string> answer_question_stream(const RagEngine& engine,
                                                                    util::sqlite::Connection& conn,
                                                                    const RagQueryRequest& request,
                                                                    const StreamContext& ctx) {
  // The vector search's model stream is the one failure of a streamed answer;
  // the flow's hook cannot return it, so it is kept here and wins.
  std::optional<std::string> fallback_error;
  // The hooks capture this function's locals and parameters by reference, so they must not be
  // called after it returns.
  query::RagStreamHooks h;
  h.retrieve = [&](query::SceneTag scene, const query::FilledSlots& filled, std::string_view question) {
    return retrieve(engine, conn, scene, filled, question, ctx.cancelled);
  };
  h.vector_fallback = [&](SteadyClock::time_point start) {
    auto r = vector_fallback_stream(request, start, engine, conn, ctx);
    if (r) return std::move(*r);
    fallback_error = std::move(r.error());
    // A placeholder to satisfy the hook's return type; the caller never sees it, because the
    // stored error is returned in its place.
    return RagQueryResponse{};
  };
  h.emit_chunk = [&](std::string_view text) { rag_emit_chunk(ctx, text); };
  // The timing hooks dereference ctx.timing without a test, so it must be set; the emitter may be
  // null, and emit_phase then stays unset.
  h.phase = [&](std::string_view p) { ctx.timing->phase(p); };
  h.phase_with_detail = [&](std::string_view p, std::string_view d) { ctx.timing->phase_with_detail(p, d); };
  h.first_chunk = [&](std::string_view s) { ctx.timing->first_chunk(s); };
  h.finish = [&](std::string_view o) { ctx.timing->finish(o); };
  if (ctx.emitter) h.emit_phase = [&](std::string_view p) { insight::emit_insight_phase(*ctx.emitter, p); };
  h.record_intent_log = [&](std::string_view q, const query::IntentResult& intent, std::string_view a,
                            std::uint64_t ms) { record_answer_intent_log(conn, q, intent_log_entry(intent), a, ms); };
  h.home_city_line = [&] { return home_city_line(conn); };
  h.cancelled = ctx.cancelled;

  RagQueryResponse answer = query::rag_stream(query::RagStreamRequest{
      engine.llm, engine.router, *engine.slot_filler, request.query, request.conversation_history,
      ctx.phases_announced, std::move(h)});
  // Checked after the flow has ended, since the flow itself saw an ordinary response from the
  // fallback hook.
  if (fallback_error) return std::unexpected(std::move(*fallback_error));
  return answer;
}

std::expected<RagQueryResponse, std::string> run_rag_stream_blocking(const std::string& db_path, const RagEngine& engine,
                                                                     const RagQueryRequest& request,
                                                                     const StreamContext& ctx) {
  auto conn = open_answer_connection(db_path, "[RAG流式查询]");
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto answer = answer_question_stream(engine, *conn, request, ctx);
  logger::info(fmt::format("[RAG流式查询] query_stream 返回: {}", answer ? "true" : "false"));
  return answer;
}

}  // namespace kvr::ai::rag_engine
