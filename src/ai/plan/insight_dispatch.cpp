// One insight question from arrival to answer. The dispatch itself holds no
// lock: the settings read and the plan execution run as jobs of the task
// runtime (which take the shared connection there) while the question's
// worker waits for them.
#include "ai/plan/insight_dispatch.h"

#include "ai/plan/dispatch_helpers.h"
#include "ai/plan/insight_align.h"
#include "ai/plan/insight_config.h"
#include "ai/plan/insight_dispatch_stages.h"
#include "ai/plan/insight_response.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "db/connection.h"
#include "lib/rag_query.h"
#include "lib/task_runtime.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <type_traits>
#include <variant>

namespace kvr::ai::plan {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Runs `job` as a job of the task runtime and waits for it. The outer error
// is a job that threw (the exception's text, as a failed blocking task is
// described); the job's own result comes back inside.
template <class Job>
auto run_blocking(Job job) -> std::expected<std::invoke_result_t<Job&>, std::string> {
  using R = std::invoke_result_t<Job&>;
  // Shared ownership keeps the promise alive for the worker, which may still be inside set_value
  // when the waiting thread has its result and leaves this function.
  auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
  auto result = promise->get_future();
  lib::TaskRuntime::shared().spawn([promise, job = std::move(job)]() mutable {
    try {
      promise->set_value(job());
    } catch (const std::exception& e) {
      // Storing the exception's text as a value means result.get() returns an error for a failed
      // job instead of throwing.
      promise->set_value(std::unexpected(std::string(e.what())));
    } catch (...) {
      promise->set_value(std::unexpected(std::string("unknown failure")));
    }
  });
  // Blocks the calling thread until the job has run. Callers test two levels: the outer result for
  // a job that threw, then the job's own result.
  return result.get();
}

// Executes the plan as a runtime job, then presents the answer on the calling thread. The
// request's question and history are moved out on the way, so the caller must not use them
// afterwards.
std::expected<nlohmann::json, std::string> plan_branch(InsightDispatchRequest& request, AlignedPlan aligned,
                                                       const InsightConfig& config,
                                                       const insight::InsightTimingPtr& timing,
                                                       SteadyClock::time_point started,
                                                       const std::shared_ptr<db::DatabaseManager>& database) {
  timing->phase("execute_plan_start");
  if (request.phase_emitter) insight::emit_insight_phase(*request.phase_emitter, "querying");
  // The job gets its own copies: nothing is shared between the threads.
  auto job = run_blocking(
      [envelope = aligned.envelope, plan = aligned.plan, question = request.query, started, database]() mutable {
        return execute_plan_task(std::move(envelope), std::move(plan), std::move(question), started, database);
      });
  // The outer error is an exception from the job, the inner one below is a failure the execution
  // reported itself; the caller sees the same prefix for both.
  if (!job) {
    timing->finish("execute_plan_fail");
    return std::unexpected("计划执行失败: " + job.error());
  }
  auto& outcome = *job;
  if (!outcome) return std::unexpected("计划执行失败: " + outcome.error());
  timing->phase_with_detail("execute_plan_done",
                            fmt::format("exec_ms={} finalize_ms={}", outcome->exec_ms, outcome->finalize_ms));
  // "querying" is announced whenever an emitter exists, "generating" only for a streamed answer.
  if (request.stream && request.phase_emitter) insight::emit_insight_phase(*request.phase_emitter, "generating");

  PresentRequest present;
  present.app = request.app;
  present.phase_emitter = request.phase_emitter;
  // Takes the question as it arrived, not the aligned text in aligned.query. The move is possible
  // because the job above received its own copy.
  present.question = std::move(request.query);
  present.history = std::move(request.conversation_history);
  present.response = std::move(outcome->response);
  present.ai = config.ai;
  present.query_time_ms = outcome->query_time_ms;
  present.dispatch_timing = timing;
  present.emit_stream_chunks = request.stream;
  // Captures a copy of the token, so the callback does not refer back to the request.
  present.cancelled = [cancel = request.cancel] { return cancel.cancelled(); };
  auto answer = insight_present(std::move(present));
  if (!answer) {
    timing->finish("present_fail");
    return answer;
  }
  timing->finish("plan_ok");
  return answer;
}

// Answers through document retrieval when alignment produced no plan to run. It works with the
// text alignment settled on, and moves the history out of the request.
std::expected<nlohmann::json, std::string> retrieval_branch(InsightDispatchRequest& request, DeferToRag deferred,
                                                            const insight::InsightTimingPtr& timing,
                                                            SteadyClock::time_point started) {
  timing->phase("defer_to_rag");
  std::optional<insight::InsightPhaseEmitter> emitter;
  if (request.phase_emitter) {
    // The relabelled emitter is used from here on, so the "searching" event and those of the
    // retrieval carry the "rag" path.
    emitter = request.phase_emitter->with_path("rag");
    insight::emit_insight_phase(*emitter, "searching");
  }
  // The query is copied, not moved, because the answer record at the end still needs it.
  lib::RagQueryRequest rag{deferred.query, std::move(request.conversation_history), std::nullopt};
  auto answer = lib::rag_query_inner(request.app, emitter, std::move(rag), timing, true, request.cancel);
  if (!answer) {
    timing->finish("defer_to_rag_fail");
    return std::unexpected(answer.error());
  }
  // Taken before the sources are converted, so that work is not counted in the reported time.
  const std::uint64_t query_time_ms = ms_since(started);
  timing->finish("defer_to_rag_ok");
  nlohmann::json sources = nlohmann::json::array();
  try {
    sources = lib::build_rag_sources_json(answer->sources);
  } catch (const std::exception&) {
    sources = nlohmann::json::array();  // an unwritable source list is not worth failing the answer
  }
  return build_insight_response_json(
      build_rag_answer_record(std::move(deferred.query), std::move(answer->answer), std::move(sources), query_time_ms));
}

// Returns the clarification as the answer object and, for a streaming request, also sends its text
// as a chunk followed by the done event, so a listener sees the stream end as with a normal
// answer.
nlohmann::json clarify_branch(const InsightDispatchRequest& request, const Clarify& clarify,
                              const insight::InsightTimingPtr& timing, SteadyClock::time_point started) {
  if (request.stream) {
    // The fixed text stands in only when the envelope has no question; an empty string would be
    // sent as it is.
    const std::string text = clarify.envelope.clarifying_question.value_or("请补充您的查询条件。");
    timing->first_chunk("clarify");
    insight::emit_rag_stream_chunk(request.app, text);
    if (request.app) {
      nlohmann::ordered_json done;
      done["query_time_ms"] = ms_since(started);
      done["sources"] = nlohmann::ordered_json::array();
      request.app->emit(insight::kDoneEvent, done);
    }
  }
  timing->finish("clarify");
  return build_clarification_response(clarify.query, clarify.envelope, ms_since(started));
}

}  // namespace

// Runs the stages in a fixed order: runtime configuration, database, settings, alignment, then one
// of three branches. A failure before the branches returns its error text at once, so later stages
// can rely on the configuration and database being there.
std::expected<nlohmann::json, std::string> insight_dispatch(InsightDispatchRequest request) {
  auto timing = insight::InsightTiming::start("insight_dispatch");
  if (auto ready = cloud_ai_config::ensure_runtime_config(request.app); !ready) {
    timing->finish("config_fail");
    // The cause only: never a key or the cloud token it may have echoed.
    return std::unexpected("AI 服务暂不可用（" + redact_service_error(ready.error(), nullptr) + "）");
  }
  timing->phase("ensure_runtime_config");
  // The clock starts after the runtime configuration is ready, so reported query times leave that
  // wait out.
  const auto started = SteadyClock::now();

  auto database = db::database_manager();
  // insight_align dereferences the manager without a test, so a null one has to stop here.
  if (!database) return std::unexpected(std::string("数据库未初始化"));

  // Capturing the shared pointer by value keeps the manager alive while the job runs.
  auto read = run_blocking([database] { return load_insight_config(*database); });
  if (!read) return std::unexpected("后台任务 panicked: " + read.error());
  // Refers into `read`, which lives until this function returns, and therefore through the branch
  // that uses the settings.
  auto& config = *read;
  if (!config) return std::unexpected("读取洞察配置失败: " + config.error());
  timing->phase("load_insight_config");
  if (request.phase_emitter) insight::emit_insight_phase(*request.phase_emitter, "understanding");

  // The previous plan is moved since nothing later needs it; the query is copied and the history
  // only lent, because the branches still use them.
  auto outcome = insight_align(std::move(request.last_query_plan), database, *config, request.query,
                               request.conversation_history, [cancel = request.cancel] { return cancel.cancelled(); });
  if (!outcome) return std::unexpected(outcome.error());
  timing->phase("resolve_query_alignment");

  if (auto* aligned = std::get_if<AlignedPlan>(&*outcome))
    return plan_branch(request, std::move(*aligned), *config, timing, started, database);
  if (auto* deferred = std::get_if<DeferToRag>(&*outcome))
    return retrieval_branch(request, std::move(*deferred), timing, started);
  // With the other two alternatives ruled out, only Clarify remains, so std::get finds it.
  return clarify_branch(request, std::get<Clarify>(*outcome), timing, started);
}

}  // namespace kvr::ai::plan
