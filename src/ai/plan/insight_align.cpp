/*
 * Turns one question into a plan to run, a hand-over to retrieval or a request for clarification.
 * The original query feeds the draft extraction and the rewrite, while the rewritten, then
 * completed text feeds the later steps. A follow-up whose inherited plan validates returns early
 * and does not reach the database rules. Otherwise the question is completed from the
 * conversation, aligned inside one transaction by run_alignment_rules, and the resulting plan
 * inherits from the previous one. Exceptions thrown by the rules come back as error texts, whose
 * prefix decides how insight_align words the final error.
 */
#include "ai/plan/insight_align.h"

#include "ai/insight/insight_timing.h"
#include "ai/llm_client/llm_client.h"
#include "ai/plan/alignment.h"
#include "ai/plan/insight_config.h"
#include "ai/plan/executor.h"
#include "ai/plan/plan_extract.h"
#include "ai/query/rewriter.h"
#include "ai/query/word_tests.h"
#include "db/connection.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <exception>
#include <functional>

namespace kvr::ai::plan {

namespace {

using conversation::ConversationMessage;

// These labels end up inside the completed question, so changing one changes the text the
// alignment rules receive. The final empty return covers a value outside the enumerators.
std::string_view intent_label(QueryIntent intent) {
  switch (intent) {
    case QueryIntent::aggregate: return "汇总统计";
    case QueryIntent::compare: return "双时段分析";
    case QueryIntent::list_tickets: return "票据列表";
    case QueryIntent::trip_timeline: return "行程回顾";
    case QueryIntent::trip_distribution: return "行程分布";
    case QueryIntent::anomaly_scan: return "异常扫描";
    case QueryIntent::explain_metric: return "指标解释";
  }
  return "";
}

// Serves the shortcut's log line only, unlike intent_label, whose text becomes part of a question.
std::string_view intent_variant_name(QueryIntent intent) {
  switch (intent) {
    case QueryIntent::aggregate: return "Aggregate";
    case QueryIntent::compare: return "Compare";
    case QueryIntent::list_tickets: return "ListTickets";
    case QueryIntent::trip_timeline: return "TripTimeline";
    case QueryIntent::trip_distribution: return "TripDistribution";
    case QueryIntent::anomaly_scan: return "AnomalyScan";
    case QueryIntent::explain_metric: return "ExplainMetric";
  }
  return "";
}

// The previous answer's plan: the page's argument, else the newest message
// spoken by exactly "assistant" that carries one.
std::optional<QueryPlan> find_previous_plan(const std::optional<QueryPlan>& last,
                                            const std::vector<ConversationMessage>& history) {
  if (last) return last;
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "assistant" && it->query_plan) return it->query_plan;
  return std::nullopt;
}

// The plan here has not been through the alignment rules: the confidence is a fixed 0.9, and the
// note records that it came from the shortcut.
PlanEnvelope shortcut_envelope(const std::string& query, QueryPlan plan) {
  PlanEnvelope env;
  env.version = std::string(kPlanVersion);
  env.source_query = query;
  env.confidence = 0.9;
  env.alignment_notes = {"inherit:follow_up_shortcut"};
  env.plan = std::move(plan);
  return env;
}

// The inherited copy of the previous plan when the question is a follow-up
// and the copy can run; none otherwise.
std::optional<QueryPlan> follow_up_candidate(const std::string& query, const QueryPlan& previous) {
  // A request to scan for all anomalies must not inherit the earlier plan's limits, so it is ruled
  // out before the follow-up kind is looked at.
  if (query::is_anomaly_scan_all_request(query)) return std::nullopt;
  const auto kind = query::classify_follow_up_request(query);
  if (!kind) return std::nullopt;
  // Starting from a full copy means whatever the inherit functions leave alone keeps its previous
  // value.
  QueryPlan candidate = previous;
  candidate.version = std::string(kPlanVersion);
  if (*kind == query::FollowUpKind::DrillDownList)
    inherit_compare_period(query, candidate, previous);
  else
    inherit_previous_plan(query, candidate, previous);
  // An inherited plan that cannot pass validation is no error: the caller falls through to the
  // full alignment.
  if (!validate_query_plan(candidate)) return std::nullopt;
  return candidate;
}

// A time range the conversation already named, newest first: a user message,
// then an assistant message, then the previous plan's first text span or
// its absolute range.
std::optional<std::string> inherited_time_range(const std::vector<ConversationMessage>& history,
                                                const std::optional<QueryPlan>& previous) {
  // Role is the outer loop, so an older user message beats a newer assistant one: if the user
  // named March and the assistant later answered about April, March is inherited.
  for (std::string_view role : {"user", "assistant"}) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->role != role) continue;
      if (auto range = query::extract_explicit_date_range(it->content)) return range;
    }
  }
  if (!previous) return std::nullopt;
  const auto& spans = previous->time.raw_text_spans;
  // Only the first span counts. When it is empty the absolute range is tried, even if later spans
  // hold text.
  if (!spans.empty() && !spans.front().empty()) return spans.front();
  if (const auto& r = previous->time.absolute_range) return fmt::format("{}至{}", r->start_date, r->end_date);
  return std::nullopt;
}

// Keeps insertion order and drops an exact repeat, so no part shows up twice in the completed
// question.
void add_part(std::vector<std::string>& parts, std::string part) {
  for (const auto& p : parts)
    if (p == part) return;
  parts.push_back(std::move(part));
}

void add_plan_parts(std::vector<std::string>& parts, const std::string& question, const QueryPlan& previous) {
  if (!previous.metrics.empty()) add_part(parts, "继承指标：" + fmt::format("{}", fmt::join(previous.metrics, ",")));
  add_part(parts, "继承场景：" + std::string(intent_label(previous.intent)));
  // A question that is no follow-up yields an empty optional, which compares unequal to
  // DrillDownList and so adds no marker.
  if (query::classify_follow_up_request(question) == query::FollowUpKind::DrillDownList)
    add_part(parts, "下钻：明细列表");
}

std::string preview(std::string_view text, std::size_t chars) {
  return std::string(util::text::substr_chars(text, 0, chars));
}

}  // namespace

// Only the question text is extended; the previous plan is read, not changed. With a range X, a
// previous aggregate plan and metrics a and b, the result is the question plus
// "（时间范围：X；继承指标：a,b；继承场景：汇总统计）".
std::string complete_question_from_context(const std::string& question, const std::vector<ConversationMessage>& history,
                                           const std::optional<QueryPlan>& previous) {
  if (query::is_standalone_scene_query(question)) return question;
  std::vector<std::string> parts;
  // Even without history, or when the question does not lean on it, the previous plan's metrics
  // and scene are appended, but no time range is.
  if (history.empty() || !query::is_context_dependent_query(question)) {
    if (previous) add_plan_parts(parts, question, *previous);
  } else if (auto range = inherited_time_range(history, previous)) {
    add_part(parts, "时间范围：" + *range);
    if (previous) add_plan_parts(parts, question, *previous);
  } else if (query::has_anaphora_marker(question)) {
    // "那些…" with no time anywhere: guessing the scene would mislead.
    return question;
  } else if (previous) {
    // Reached when the question depends on context, no time was found and it has no anaphora
    // marker; the scene is then inherited without a range.
    add_plan_parts(parts, question, *previous);
  }
  if (parts.empty()) return question;
  std::string completed = question + "（" + fmt::format("{}", fmt::join(parts, "；")) + "）";
  logger::info(fmt::format("[ConversationContext] 继承前序上下文: '{}' -> '{}'", question, completed));
  return completed;
}

// The rules' result leaves through the captured envelope, because the transaction callback itself
// can only report success or an error text.
std::expected<PlanEnvelope, std::string> run_alignment_rules(
    db::DatabaseManager& database, const std::function<PlanEnvelope(util::sqlite::Connection&)>& rules) {
  PlanEnvelope envelope;
  try {
    auto done = db::run_in_transaction(database, [&](util::sqlite::Connection& conn) -> std::expected<void, std::string> {
      try {
        envelope = rules(conn);
      } catch (...) {
        // Leave autocommit behind for the next holder; the lock stays poisoned.
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        // Rethrowing is needed: swallowing the fault here would let the callback report success
        // and return an empty envelope as if the rules had finished.
        throw;
      }
      return {};
    });
    if (!done) return std::unexpected(done.error());
  } catch (const std::exception& e) {
    // insight_align tests for this exact prefix, so the wording must change in both places
    // together.
    return std::unexpected(std::string("后台任务 panicked: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("后台任务 panicked: unknown fault"));
  }
  return envelope;
}

std::expected<PlanEnvelope, std::string> align_with_database(std::string question, std::optional<PlanDraft> draft,
                                                             db::DatabaseManager& database, double clarify_threshold,
                                                             double llm_plan_draft_weight) {
  // Capturing by reference holds because run_alignment_rules returns only after the rules have
  // run.
  return run_alignment_rules(database, [&](util::sqlite::Connection& conn) {
    return align_query_plan(question, conn, draft, clarify_threshold, llm_plan_draft_weight);
  });
}

std::expected<AlignmentOutcome, std::string> insight_align(std::optional<QueryPlan> last_query_plan,
                                                           std::shared_ptr<db::DatabaseManager> database,
                                                           const InsightConfig& config, std::string query,
                                                           const std::vector<ConversationMessage>& history,
                                                           const llm_client::CancelCheck& cancelled) {
  const auto timing = insight::InsightTiming::start("insight_align");
  const std::optional<QueryPlan> previous = find_previous_plan(last_query_plan, history);

  // Drafted from the original query, before any rewrite. The shortcut below ignores the draft;
  // only the database step uses it.
  const std::optional<PlanDraft> draft = extract_plan_draft(config, query, history, cancelled);
  timing->phase(draft ? "plan_draft" : "plan_draft_skip");

  std::string working = query;
  // A blank key means no client is built and the question goes on unrewritten.
  if (!util::text::trim(config.ai.llm_api_key).empty()) {
    llm_client::LlmClient client(config.ai);
    client.set_cancel_check(cancelled);
    std::string rewritten = query::QueryRewriter(client).rewrite_query(query, history);
    if (rewritten != query) {
      logger::info(fmt::format("[InsightPlan] 查询改写: '{}' -> '{}'", query, rewritten));
      working = std::move(rewritten);
    }
  }
  timing->phase("rewrite_query");

  if (previous) {
    if (auto candidate = follow_up_candidate(working, *previous)) {
      logger::info(fmt::format("[InsightPlan] 追问继承短路: query='{}' intent={}", working,
                               intent_variant_name(candidate->intent)));
      timing->finish("follow_up_inherit");
      // Copied before the candidate is moved into the envelope, so both members of the result hold
      // the same plan.
      QueryPlan plan = *candidate;
      return AlignedPlan{shortcut_envelope(working, std::move(*candidate)), std::move(plan), working};
    }
  }

  // Works on the rewritten text, and only after the shortcut declined, so the appended parts
  // cannot influence the follow-up classification above.
  const std::string completed = complete_question_from_context(working, history, previous);
  if (completed != working) {
    logger::info(fmt::format("[InsightPlan] 对话上下文补全: '{}' -> '{}'", working, completed));
    working = completed;
  }
  timing->phase("enrich_context");

  auto aligned = align_with_database(working, draft, *database, config.clarify_threshold, config.llm_plan_draft_weight);
  if (!aligned) {
    // A fault already carries its own prefix and passes unchanged; other database errors get the
    // alignment prefix.
    if (aligned.error().starts_with("后台任务 panicked: ")) return std::unexpected(aligned.error());
    return std::unexpected("语义对齐失败: " + aligned.error());
  }
  timing->phase("align_db");
  PlanEnvelope envelope = std::move(*aligned);

  // Works on the plan inside the envelope, so it must come before the copy taken for AlignedPlan
  // at the end, or the two would differ.
  if (previous && envelope.plan) {
    for (auto& marker : apply_plan_inheritance(working, *envelope.plan, *previous))
      envelope.alignment_notes.push_back(std::move(marker));
  }

  // Logs the query as it arrived, not the working text, cut to 48 characters.
  logger::info(fmt::format("[InsightPlan] clarify_threshold={} llm_plan_extract={} draft_weight={:.2f} query_preview={}…",
                           config.clarify_threshold, config.use_llm_plan_extract, config.llm_plan_draft_weight,
                           preview(query, 48)));

  // The order decides mixed cases: an envelope with both flags set goes to retrieval, and a
  // missing plan is an error only when neither flag is set.
  if (envelope.defer_to_general_rag) {
    timing->finish("defer_to_rag");
    return DeferToRag{std::move(working)};
  }
  if (envelope.needs_clarification) {
    timing->finish("clarify");
    return Clarify{std::move(envelope), std::move(working)};
  }
  if (!envelope.plan) return std::unexpected(std::string("内部错误：语义对齐未产生 QueryPlan"));
  timing->finish("plan");
  // The copy must precede the move of the envelope that owns the plan.
  QueryPlan plan = *envelope.plan;
  return AlignedPlan{std::move(envelope), std::move(plan), std::move(working)};
}

}  // namespace kvr::ai::plan
