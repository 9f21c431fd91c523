/*
 * Prepares the engine for both question commands and carries a streamed question through to its
 * closing event. Preparation stops at the first step that fails and names that step as a stage;
 * rag_query_inner uses the stage to choose what the page is told. Errors also go back to the
 * caller as text, and no state is kept here between questions.
 */
#include "lib/rag_query.h"

#include "ai/rag_engine/answer_engine.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "db/connection.h"
#include "lib/data_dir.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <exception>

namespace kvr::lib {

namespace {

using ai::insight::kDoneEvent;

// Closes the stream with the same event as a good answer. Empty sources and a time of 0 keep the
// payload's shape, so a listener tells failure by the `error` key. Without an app handle nothing
// is sent.
void push_done_error(const AppHandlePtr& app, std::string_view error) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["sources"] = nlohmann::ordered_json::array();
  payload["query_time_ms"] = 0;
  payload["error"] = error;
  app->emit(kDoneEvent, payload);
}

// Carries the sources and the time but not the answer's text, which goes back in rag_query_inner's
// return value.
void push_done(const AppHandlePtr& app, const ai::query::RagQueryResponse& answer) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["sources"] = nlohmann::ordered_json(build_rag_sources_json(answer.sources));
  payload["query_time_ms"] = answer.query_time_ms;
  app->emit(kDoneEvent, payload);
}

}  // namespace

nlohmann::json build_rag_sources_json(const std::vector<ai::query::RagSource>& sources) {
  // Starting from an explicit array makes an empty source list come out as [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : sources)
    out.push_back({{"ticket_record_id", s.ticket_record_id}, {"ticket_type", s.ticket_type}, {"summary", s.summary}});
  return out;
}

std::expected<PreparedRagEngine, RagPrepareError> prepare_rag_engine(const AppHandlePtr& app,
                                                                     const std::function<void()>& before_database,
                                                                     const CancelToken& cancel) {
  using Stage = RagPrepareError::Stage;
  if (auto ready = cloud_ai_config::ensure_runtime_config(app); !ready)
    return std::unexpected(RagPrepareError{Stage::cloud, "AI 服务暂不可用（" + ready.error() + "）"});
  // Runs once the cloud step has passed and before the database is touched, so a caller can
  // announce the next step; an empty function is skipped.
  if (before_database) before_database();
  auto manager = db::database_manager();
  if (!manager) return std::unexpected(RagPrepareError{Stage::database, "数据库未初始化"});
  // Declared outside the transaction so that the settings outlive it; the steps below work on this
  // copy.
  ai::AiConfig config;
  // The lock is held for this read only, never while the answer runs.
  auto loaded = db::run_in_transaction(*manager, [&](util::sqlite::Connection& conn) -> std::expected<void, std::string> {
    config = ai::load_ai_config(conn);
    return {};
  });
  if (!loaded) return std::unexpected(RagPrepareError{Stage::config, "加载 AI 配置失败: " + loaded.error()});
  if (config.llm_api_key.empty())
    return std::unexpected(RagPrepareError{Stage::no_key, "AI 服务暂不可用（云端配置未就绪）"});
  // The lambda holds its own copy of the token, so the engine does not depend on the caller's
  // reference staying valid.
  auto engine = ai::rag_engine::RagEngine::create(config, [cancel] { return cancel.cancelled(); });
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(RagPrepareError{Stage::data_dir, dir.error()});
  // The engine's runs get a path, not this connection: a data folder /home/u/kvr gives
  // /home/u/kvr/kvr.db.
  return PreparedRagEngine{std::move(engine), (*dir / "kvr.db").string()};
}

std::expected<ai::query::RagQueryResponse, std::string> rag_query_inner(
    const AppHandlePtr& app, const std::optional<ai::insight::InsightPhaseEmitter>& emitter, RagQueryRequest request,
    ai::insight::InsightTimingPtr caller_timing, bool phases_announced, const CancelToken& cancel) {
  using Stage = RagPrepareError::Stage;
  auto timing = ai::insight::InsightTiming::start("rag_query_inner");
  timing->phase("ensure_runtime_config_start");
  // Capturing by reference is fine here, since prepare_rag_engine calls the hook before it returns
  // and does not keep it.
  auto prepared = prepare_rag_engine(app, [&] {
    timing->phase("load_ai_config");
    if (!phases_announced && emitter) ai::insight::emit_insight_phase(*emitter, "understanding");
  }, cancel);
  if (!prepared) {
    const RagPrepareError& e = prepared.error();
    // The cloud and no_key stages also send the closing event; other stages reach the caller
    // through the returned text alone.
    if (e.stage == Stage::cloud) {
      push_done_error(app, e.text);
      timing->finish("config_error");
    } else if (e.stage == Stage::no_key) {
      push_done_error(app, e.text);
    }
    return std::unexpected(e.text);
  }

  timing->phase("spawn_blocking_query_stream");
  const ai::rag_engine::StreamContext ctx{app, timing, std::move(caller_timing), emitter, phases_announced,
                                          [cancel] { return cancel.cancelled(); }};
  std::expected<ai::query::RagQueryResponse, std::string> answer;
  try {
    answer = ai::rag_engine::run_rag_stream_blocking(prepared->db_path, prepared->engine, request, ctx);
  } catch (const std::exception& ex) {
    // The answer flow died instead of answering.
    timing->finish("spawn_error");
    logger::error(fmt::format("[RAG流式查询] blockjob任务失败: {}", ex.what()));
    const std::string t = fmt::format("RAG流式查询任务失败: {}", ex.what());
    push_done_error(app, t);
    return std::unexpected(t);
  }
  if (!answer) {
    // The event carries the engine's bare text and the return value adds a prefix: "timeout" is
    // sent as "timeout" and returned as "RAG流式查询失败: timeout".
    timing->finish("query_error");
    logger::error("[RAG流式查询] 查询失败: " + answer.error());
    push_done_error(app, answer.error());
    return std::unexpected("RAG流式查询失败: " + answer.error());
  }
  // Sent after the engine has returned, when the sources and the total time are known.
  push_done(app, *answer);
  logger::info(fmt::format("[命令] RAG 流式查询完成: time_ms={}", answer->query_time_ms));
  timing->finish("ok");
  return answer;
}

}  // namespace kvr::lib
