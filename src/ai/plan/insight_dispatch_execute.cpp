// The plan execution task: on the one shared connection, the plan runs, its
// template answer is rendered and built into the answer object inside one
// transaction; the intent log is written in a second one, so another command
// may use the connection in between. The intent log is bookkeeping: nothing
// that goes wrong there withholds an answer already computed.
#include "ai/plan/insight_dispatch_stages.h"

#include "ai/plan/dispatch_helpers.h"
#include "ai/plan/executor.h"
#include "ai/plan/insight_response.h"
#include "ai/plan/presentation/template_answers.h"
#include "ai/rag_engine/home_line.h"
#include "db/connection.h"
#include "logger/logger.h"

#include <limits>

namespace kvr::ai::plan {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Locks the shared connection; a lock left poisoned is taken over with a
// warning and stays marked, so each later taking warns again.
db::SharedConnection::Guard take_connection(db::DatabaseManager& database) {
  auto guard = database.connection().lock();
  if (guard.was_poisoned()) logger::warn("[数据库] 连接锁被污染，尝试恢复...");
  return guard;
}

// Rolls back whatever transaction is still open when the scope ends, also
// when a builder throws: the connection is never handed on mid-transaction.
struct RollbackOnExit {
  util::sqlite::Connection& conn;
  ~RollbackOnExit() {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  }
};

// A failure inside the transaction body reads as the database layer's
// invalid-parameter-name error, as callers and the page have always seen it.
std::string body_failure(std::string_view message) { return "Invalid parameter name: " + std::string(message); }

std::string executor_failure(const PlanExecError& error) {
  if (error.kind == PlanExecError::Kind::Validation && error.validation)
    return body_failure("QueryPlan 校验失败: " + error.validation->debug_text());
  return body_failure("执行 QueryPlan 失败: " + error.display());
}

// Step one under the first lock: execute, render, build, commit.
std::expected<nlohmann::json, std::string> execute_and_render(util::sqlite::Connection& conn, const QueryPlan& plan,
                                                              std::string_view question) {
  RollbackOnExit rollback{conn};
  if (auto begin = conn.exec("BEGIN DEFERRED"); !begin) return std::unexpected(begin.error());
  nlohmann::json response;
  {
    auto result = PlanExecutor::execute(conn, plan, true);
    if (!result) return std::unexpected(executor_failure(result.error()));
    response = build_insight_response_json(presentation::render_template_markdown(plan, *result, question));
  }  // the execution result is released here
  if (auto commit = conn.exec("COMMIT"); !commit) return std::unexpected(commit.error());
  return response;
}

std::optional<std::uint64_t> own_query_time(const nlohmann::json& response) {
  if (!response.is_object()) return std::nullopt;
  auto it = response.find("query_time_ms");
  if (it == response.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

nlohmann::json log_executed_plan(util::sqlite::Connection& conn, nlohmann::json response, std::string_view question,
                                const PlanEnvelope& envelope, const QueryPlan& plan,
                                SteadyClock::time_point started) {
  // The intent row is nothing the home city reads: the home city computed for
  // this question stays known for its presentation and the next question.
  rag_engine::write_keeping_home_city(conn, [&] {
    RollbackOnExit rollback{conn};
    if (auto begin = conn.exec("BEGIN DEFERRED"); !begin) {
      logger::warn("[InsightPlan] intent_query_log 写入失败: " + begin.error());
      if (response.is_object()) {
        response["query_time_ms"] = ms_since(started);
        response["query_plan"] = plan_json_value(plan);
      }
      return;
    }
    response = record_intent_query_log(conn, std::move(response), question, envelope, plan, started);
    if (auto commit = conn.exec("COMMIT"); !commit)
      logger::warn("[InsightPlan] intent_query_log 写入失败: " + commit.error());
  });
  return response;
}

std::expected<PlanExecutionOutcome, std::string> execute_plan_task(PlanEnvelope envelope, QueryPlan plan,
                                                                   std::string question,
                                                                   SteadyClock::time_point started,
                                                                   std::shared_ptr<db::DatabaseManager> database) {
  PlanExecutionOutcome outcome;
  const auto t0 = SteadyClock::now();
  {
    auto guard = take_connection(*database);
    auto response = execute_and_render(*guard, plan, question);
    if (!response) return std::unexpected(response.error());
    outcome.response = std::move(*response);
  }
  outcome.exec_ms = ms_since(t0);

  const auto t1 = SteadyClock::now();
  {
    auto guard = take_connection(*database);
    outcome.response = log_executed_plan(*guard, std::move(outcome.response), question, envelope, plan, started);
  }
  outcome.finalize_ms = ms_since(t1);
  outcome.query_time_ms = own_query_time(outcome.response).value_or(ms_since(started));
  return outcome;
}

}  // namespace kvr::ai::plan
