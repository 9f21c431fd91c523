/*
 * Answers the page's questions in two ways: one command reports phases as events while it works,
 * the other gives a single reply. Both first read the call into the same request, so a malformed
 * call fails before any configuration or database work. The streamed command then hands over to
 * rag_query_inner, while the one-reply command calls prepare_rag_engine and runs the engine
 * itself. Both end in the same JSON object.
 */
#include "lib/rag_commands.h"

#include "ai/rag_engine/answer_engine.h"
#include "lib/args.h"
#include "lib/command_registry.h"
#include "lib/rag_query.h"
#include "lib/stream_cancel.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <exception>

namespace kvr::lib {

namespace {

// The page's form of a question; keys stay snake case inside `request`. The
// history is read by the one conversation-history reader (a stored plan that
// does not read fails the request, as it does for the insight commands).
struct RequestArg {
  std::string query;
  std::optional<std::vector<std::string>> ticket_ids;
  // Stays raw JSON at this step, because read_request passes it to a separate reader whose error
  // needs its own wording.
  nlohmann::json conversation_history = nlohmann::json::array();
};

constexpr auto json_record(std::type_identity<RequestArg>) {
  using namespace util::json;
  using R = RequestArg;
  return record<R>("RagQueryRequest", field("query", &R::query), field("ticket_ids", &R::ticket_ids),
                   field_or_default("conversation_history", &R::conversation_history));
}

// Reads in two steps: the argument's shape first, then the history inside it. A history failure is
// reported against `request` with the prefix "conversation_history: ", so the text still names the
// key at fault.
std::expected<RagQueryRequest, std::string> read_request(const CommandCall& call) {
  const Args args(call.name, call.args);
  auto arg = args.required<RequestArg>("request");
  if (!arg) return std::unexpected(std::move(arg.error()));
  RagQueryRequest out;
  out.query = std::move(arg->query);
  out.ticket_ids = std::move(arg->ticket_ids);
  auto history = ai::conversation::read_conversation_history(arg->conversation_history);
  if (!history) return std::unexpected(args.invalid("request", "conversation_history: " + history.error()));
  out.conversation_history = std::move(*history);
  return out;
}

// {"answer", "sources", "query_time_ms"}, in this order.
nlohmann::ordered_json response_json(const ai::query::RagQueryResponse& r) {
  // ordered_json keeps insertion order; plain nlohmann::json sorts its keys and would put
  // query_time_ms before sources.
  nlohmann::ordered_json out;
  out["answer"] = r.answer;
  out["sources"] = nlohmann::ordered_json(build_rag_sources_json(r.sources));
  out["query_time_ms"] = r.query_time_ms;
  return out;
}

CommandResult rag_query_stream(const CommandCall& call) {
  auto request = read_request(call);
  if (!request) return std::unexpected(std::move(request.error()));
  logger::info("[命令] RAG 流式查询: query=" + request->query);
  // cancel_ai_stream reaches this question while it runs, and only this one.
  const RunningQuestion running(call.cancel, call.app);
  // Events go through the running question's handle, not call.app, so `running` must be made first
  // and outlive the answer.
  const AppHandlePtr app = running.app();
  const auto emitter = ai::insight::InsightPhaseEmitter::fresh(app, "rag");
  ai::insight::emit_insight_phase(emitter, "preparing");
  // `false` leaves the "understanding" phase for rag_query_inner to announce. The request is moved
  // away here, so the log line above has to come first.
  auto answer = rag_query_inner(app, emitter, std::move(*request), nullptr, false, call.cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return response_json(*answer);
}

CommandResult rag_query(const CommandCall& call) {
  auto request = read_request(call);
  if (!request) return std::unexpected(std::move(request.error()));
  logger::info("[命令] RAG 查询: query=" + request->query);
  auto prepared = prepare_rag_engine(call.app, nullptr, call.cancel);
  if (!prepared) return std::unexpected(std::move(prepared.error().text));
  std::expected<ai::query::RagQueryResponse, std::string> answer;
  try {
    answer = ai::rag_engine::run_rag_query_blocking(prepared->db_path, prepared->engine, *request);
  } catch (const std::exception& e) {
    logger::error(fmt::format("[RAG查询] blockjob任务失败: {}", e.what()));
    return std::unexpected(fmt::format("RAG 查询任务执行失败: {}", e.what()));
  }
  // A failure the engine returns is worded apart from one it throws: "查询失败" here, "查询任务执行失败" in
  // the catch above.
  if (!answer) {
    logger::error("[RAG查询] 查询失败: " + answer.error());
    return std::unexpected("RAG 查询失败: " + answer.error());
  }
  logger::info(fmt::format("[命令] RAG 查询完成: time_ms={}", answer->query_time_ms));
  return response_json(*answer);
}

}  // namespace

void register_rag_commands(CommandRegistry& registry) {
  registry.add("rag_query_stream", rag_query_stream);
  registry.add("rag_query", rag_query);
}

}  // namespace kvr::lib
