// The stages of one insight question behind insight_dispatch: the plan
// execution task (on the shared connection, two transactions), and the
// presentation of the executed plan's answer (template, hybrid narrative or
// model answer, streamed to the page). Used by the dispatch and its tests.
#pragma once

#include "ai/llm_client/llm_client.h"
#include "ai/ai_config.h"
#include "ai/conversation/conversation_message.h"
#include "ai/insight/insight_timing.h"
#include "ai/insight/phase_events.h"
#include "ai/plan/envelope.h"
#include "ai/plan/plan_records.h"
#include "lib/app_handle.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::db {
class DatabaseManager;
}

namespace kvr::ai::plan {

// What the plan execution task hands back to the dispatch.
struct PlanExecutionOutcome {
  nlohmann::json response;        // the answer object, with "query_time_ms" and "query_plan"
  std::uint64_t query_time_ms = 0;  // the response's own member when it has one
  std::uint64_t exec_ms = 0;        // first lock: execute, render, build, commit
  std::uint64_t finalize_ms = 0;    // second lock: the intent log
};

// Executes the plan (warehouse layer on), renders the template answer and
// writes the intent log, on the shared connection; blocking. Executor errors
// come back as "Invalid parameter name: " + "QueryPlan 校验失败: " / "执行
// QueryPlan 失败: " + the executor's text; a failed BEGIN or COMMIT of the
// execution transaction is the database's text. The intent log never fails
// the task: its failed insert, BEGIN or COMMIT is logged at WARN and the
// answer still comes back. Exceptions of the called builders propagate (the
// lock is then left poisoned).
std::expected<PlanExecutionOutcome, std::string> execute_plan_task(PlanEnvelope envelope, QueryPlan plan,
                                                                   std::string question,
                                                                   std::chrono::steady_clock::time_point started,
                                                                   std::shared_ptr<db::DatabaseManager> database);

// The intent log of an executed plan in its own transaction on `conn` (the
// caller holds the lock). Answers the response with "query_time_ms" and
// "query_plan" set; a failed BEGIN, insert or COMMIT is logged at WARN
// ("[InsightPlan] intent_query_log 写入失败: ...") and never withholds it.
nlohmann::json log_executed_plan(util::sqlite::Connection& conn, nlohmann::json response, std::string_view question,
                                 const PlanEnvelope& envelope, const QueryPlan& plan,
                                 std::chrono::steady_clock::time_point started);

// Everything the presentation of one answer needs; moved in.
struct PresentRequest {
  lib::AppHandlePtr app;
  std::optional<insight::InsightPhaseEmitter> phase_emitter;  // passed along, unused
  std::string question;
  std::vector<conversation::ConversationMessage> history;
  nlohmann::json response;  // the executed plan's answer object
  AiConfig ai;
  std::uint64_t query_time_ms = 0;
  insight::InsightTimingPtr dispatch_timing;  // may be null
  bool emit_stream_chunks = false;
  llm_client::CancelCheck cancelled;  // the question's cancel; once true, nothing more is sent
};

// Chooses the template, hybrid or model route and closes every answer it
// streams with one "rag-stream-done". Returns the response (an empty
// "content" after a model answer, the final text after a hybrid one). Never
// fails today: model errors end in the template fallback.
std::expected<nlohmann::json, std::string> insight_present(PresentRequest request);

// The narrative of a "timeline" or "tickets" answer written by the model,
// with the detail tables rendered from the payload attached after it; the
// template narrative streamed line by line when the model cannot be used.
nlohmann::json insight_hybrid_present(PresentRequest request);

// A model error or other outside text cut down to its cause: the chat and
// embedding keys of `ai`, the cloud access token, bearer values and
// key-looking words replaced by "***".
std::string redact_service_error(std::string_view text, const AiConfig* ai);

}  // namespace kvr::ai::plan
