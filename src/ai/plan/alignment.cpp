// The alignment entry: scene tests in a fixed order, the first match decides.
#include "ai/plan/alignment.h"

#include "ai/plan/dw_visit.h"
#include "ai/plan/time_window.h"
#include "ai/query/router.h"
#include "logger/logger.h"
#include "util/regex.h"
#include "util/substring.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace kvr::ai::plan {

namespace {

using util::contains;

void info(const std::string& m) { logger::info(m); }

// Plain substring search with no word boundaries, so a one-character entry also hits inside longer
// words.
template <std::size_t N>
bool any(std::string_view text, const std::array<std::string_view, N>& list) {
  for (auto w : list)
    if (contains(text, w)) return true;
  return false;
}

// Compared with the lowercased question, so Latin letters in these lists must be lower case, as in
// "kvr是什么".
constexpr std::array<std::string_view, 21> kDefinition = {
    "什么是",   "如何定义", "解释一下",   "请解释",   "为什么",   "原理",     "机制",
    "流程",     "怎么使用", "怎么用",     "如何使用", "功能是什么", "有什么功能", "差旅政策",
    "报销政策", "报销标准", "住宿标准",   "机票标准", "系统是什么", "kvr是什么", "你们是什么"};
// One of these words keeps a question away from the early deferral: "报销标准是多少" holds the definition
// word 报销标准, but 多少 sends it on to the scene tests.
constexpr std::array<std::string_view, 19> kData = {"花了", "花费", "金额",   "票据",   "出差",     "行程",     "对比",
                                                    "比较", "统计", "多少",   "几",     "张",       "在哪",     "在哪里",
                                                    "在哪儿", "哪个城市", "什么地方", "航线", "航段"};
constexpr std::array<std::string_view, 8> kLastVisit = {"什么时候", "何时", "哪时候", "上次",
                                                        "最近一次", "最后一次", "最近去了", "上次去"};
constexpr std::array<std::string_view, 5> kFlight = {"坐飞机", "飞机", "机票", "航班", "飞行"};
constexpr std::array<std::string_view, 7> kRouteTransport = {"飞机", "机票", "航班", "飞行", "高铁", "火车", "动车"};
constexpr std::array<std::string_view, 3> kRail = {"高铁", "火车", "动车"};
constexpr std::array<std::string_view, 4> kWhich = {"哪些", "有哪些", "哪几条", "哪几"};
constexpr std::array<std::string_view, 3> kRepeat = {"次", "多次", "重复"};

std::string debug_opt(const std::optional<std::string>& s) { return s ? fmt::format("Some(\"{}\")", *s) : "None"; }

QueryPlan last_visit_plan() {
  QueryPlan plan;
  plan.intent = QueryIntent::trip_timeline;
  plan.metrics = default_spend_metrics();
  return plan;
}

// A minimal repeat count: the number before 次 (one more after 超过 unless
// 以上), else a count word, else 2. Adding to a saturated value stays there.
std::int64_t minimal_count(std::string_view lower) {
  const bool more_than = contains(lower, "超过") && !contains(lower, "以上") && !contains(lower, "及以上");
  // "超过3次" means at least 4, while "超过3次以上" stays at 3. The limit test prevents signed overflow.
  auto bump = [&](std::int64_t v) {
    if (more_than && v < std::numeric_limits<std::int64_t>::max()) ++v;
    return v;
  };
  if (auto m = KVR_REGEX(kAlignRepeatCountRe, R"((\d+)\s*次)").find(lower)) {
    const std::string_view digits = m->str(1);
    std::int64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A number too large for 64 bits fails here and falls through to the count words, then to 2.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
      v = bump(v);
      // Results below 2 become 1: "0次" and "1次" both give 1, while "超过1次" has already been raised
      // to 2.
      return v >= 2 ? v : 1;
    }
  }
  struct CountWord {
    std::string_view word;
    std::int64_t n;
  };
  static constexpr std::array<CountWord, 5> counts = {{{"两次", 2}, {"二次", 2}, {"三次", 3}, {"四次", 4}, {"五次", 5}}};
  for (const auto& c : counts)
    if (contains(lower, c.word)) return bump(c.n);
  // The default is not raised, so 超过 without a readable count still gives 2.
  return 2;
}

// Takes a place keyword from the question's wording, or failing that from the draft, and looks it
// up through the connection. An empty result means the question is not this scene and the next
// step may try; once a keyword is chosen, each branch below answers with a plan or a
// clarification.
std::optional<PlanEnvelope> last_visit_step(std::string_view query, const std::string& lower,
                                            util::sqlite::Connection& conn, const std::optional<PlanDraft>& draft,
                                            double t, double w) {
  const bool is_lv = (contains(lower, "去") || contains(lower, "到")) &&
                     (any(lower, kLastVisit) || (contains(lower, "最近") && contains(lower, "去")));
  const std::optional<std::string> rule_kw = is_lv ? query::extract_destination_place(query) : std::nullopt;
  const double raw_conf = draft ? draft->confidence : 0.0;
  // The clamp keeps a weight above 1 from lifting the confidence past 1. A missing draft counts as
  // 0.
  const double weighted = std::clamp(raw_conf * w, 0.0, 1.0);
  std::optional<std::string> draft_kw;
  if (draft && draft->template_id == "last_visit_place" && draft->place_raw) {
    const std::string_view trimmed = util::text::trim(*draft->place_raw);
    // Two separate gates. Without last-visit wording the draft needs a raw confidence of 0.82,
    // whatever the weight and threshold; with the wording but no place found by rule, the weighted
    // value must reach the threshold. A raw 0.85 at weight 0.7 passes the first gate, but as 0.595
    // it fails the second at threshold 0.6.
    if (!trimmed.empty() && ((!is_lv && raw_conf >= 0.82) || (is_lv && !rule_kw && weighted >= t)))
      draft_kw = std::string(util::text::substr_chars(trimmed, 0, 64));
  }
  // At most one of the two is set: a rule keyword closes both gates for the draft.
  const std::optional<std::string> chosen = rule_kw ? rule_kw : draft_kw;
  if (!chosen) return std::nullopt;
  info(fmt::format("[InsightPlan] plan_draft_merge last_visit is_lv={} rule_kw={} llm_kw={} chosen={} llm_raw_conf={:.2f} "
                   "draft_w={:.2f}",
                   is_lv, debug_opt(rule_kw), debug_opt(draft_kw), *chosen, raw_conf, w));
  const std::string preview(util::text::substr_chars(query, 0, 48));
  auto resolved = resolve_place_candidates(conn, *chosen);
  // A failed lookup does not end the question. The plan goes out with the keyword as chosen and
  // without the resolved_location_keyword mark, so later code can tell the two cases apart.
  if (!resolved) {
    info(fmt::format("[InsightPlan] entity_resolver_failed fallback keyword={}: {}", *chosen, resolved.error()));
    QueryPlan plan = last_visit_plan();
    plan.scopes.extra_filters["location_keyword"] = *chosen;
    info(fmt::format("[InsightPlan] location_last_visit keyword={} query={}", *chosen, preview));
    return plan_envelope(query, 0.92, {fmt::format("location_last_visit:{}", *chosen)}, std::move(plan));
  }
  switch (resolved->status) {
    case PlaceStatus::Resolved: {
      QueryPlan plan = last_visit_plan();
      plan.scopes.extra_filters["location_keyword"] = resolved->raw;
      plan.scopes.extra_filters["resolved_location_keyword"] = "true";
      info(fmt::format("[InsightPlan] location_last_visit_resolved keyword={} query={}", resolved->raw, preview));
      return plan_envelope(query, 0.92, {fmt::format("location_last_visit_resolved:{}", resolved->raw)},
                           std::move(plan));
    }
    // Several places fit, so no plan is made; the candidates become the hints the user can pick
    // from.
    case PlaceStatus::Ambiguous:
      return clarification_envelope(
          query, fmt::format("「{}」在行程活动中可能对应多处地点，请补充或选用下列之一：", resolved->raw),
          resolved->candidates, {fmt::format("place_resolve:ambiguous:{}_candidates", resolved->candidates.size())});
    // An unknown place is reported back with no hints, instead of a plan built on a keyword that
    // matched nothing.
    case PlaceStatus::NotFound:
      return clarification_envelope(
          query,
          fmt::format("在已同步的出差活动数据中，未找到与「{}」相关的到达地或城市。请换个关键词，或确认统计/ETL 已写入行程活动。",
                      resolved->raw),
          {}, {fmt::format("place_resolve:not_found:{}", resolved->raw)});
  }
  return std::nullopt;
}

// The wording rule comes first and ignores the draft. Otherwise the draft must name this template,
// reach the threshold after weighting (equal is enough) and convert to a valid request; failing
// any of these, the question moves on.
std::optional<PlanEnvelope> extremum_step(std::string_view query, const std::string& lower,
                                          const std::optional<PlanDraft>& draft, double t, double w) {
  if (contains(lower, "最远") && any(lower, kFlight))
    return build_extremum_metric_plan(query, t, {"flight", "distance_km", "max", query_departs_from_home(query)},
                                      "l1:extremum_metric");
  if (!draft || draft->template_id != "extremum_metric") return std::nullopt;
  const double weighted = std::clamp(draft->confidence * w, 0.0, 1.0);
  if (weighted < t) return std::nullopt;
  auto request = extremum_spec_from_draft(*draft);
  if (!request) return std::nullopt;
  // When the draft does not state a departure from home, the question's own wording decides.
  if (!draft->depart_from_home) request->depart_from_home = query_departs_from_home(query);
  info(fmt::format("[InsightPlan] plan_draft_merge extremum entity={} metric={} agg={} depart_from_home={} "
                   "llm_raw_conf={:.2f} draft_w={:.2f}",
                   request->entity, request->metric, request->agg, request->depart_from_home, draft->confidence, w));
  return build_extremum_metric_plan(query, t, *request, "draft:extremum_metric");
}

// Needs a word from each of three groups: route or transport, which, and repetition. "今年哪些航线超过3次"
// has 航线, 哪些 and 次, and gives entity flight with min_count 4.
std::optional<PlanEnvelope> route_frequency_step(std::string_view query, const std::string& lower, double t) {
  if (!((contains(lower, "航线") || contains(lower, "航段") || any(lower, kRouteTransport)) && any(lower, kWhich) &&
        any(lower, kRepeat)))
    return std::nullopt;
  const std::int64_t n = minimal_count(lower);
  // Rail words win, so a question naming both 飞机 and 高铁 is counted as train; 航线 alone means
  // flight.
  const std::string entity = any(lower, kRail) ? "train" : "flight";
  const TimeWindowResolution r = resolve_time_window(query);
  // The start must be tested before the confidence, because the later question quotes it in its
  // hint.
  if (!r.start)
    return clarification_envelope(
        query, fmt::format("{} 请补充要查询的日期范围（例如「今年」或「2026-01-01 至 2026-12-31」）。", r.start.error()),
        {"可尝试：今年 / 本月 / 2026年"}, r.notes);
  // Strictly greater: a confidence equal to the threshold goes through without asking.
  if (t > r.confidence)
    return clarification_envelope(query, "为更准确回答，请确认要查询的日期范围？",
                                  {fmt::format("推测范围：{} 至 {}", *r.start, r.end.value_or(""))}, r.notes);
  QueryPlan plan;
  plan.intent = QueryIntent::trip_timeline;
  // A start alone is enough in this scene; a missing end is stored as an empty string.
  plan.time.absolute_range = AbsoluteDateRange{*r.start, r.end.value_or("")};
  plan.time.role = infer_time_role(query, QueryIntent::trip_timeline);
  plan.scopes.ticket_types = {entity};
  plan.scopes.extra_filters["route_frequency"] = {{"entity", entity}, {"min_count", n}};
  std::vector<std::string> notes = r.notes;
  notes.push_back(fmt::format("l1:route_frequency:{}:min{}", entity, n));
  // The default window is noted and lowers the confidence from 0.95 to 0.88, as the user did not
  // choose that range.
  if (r.used_default_window) notes.push_back(default_window_note());
  return plan_envelope(query, r.used_default_window ? 0.88 : 0.95, std::move(notes), std::move(plan));
}

// Unlike the steps above, this one has no way to pass the question on: the caller has already
// settled the scene by its prefix. Requests for all trips leave first, since they have no range to
// resolve.
PlanEnvelope trip_review_step(std::string_view query, double t) {
  if (query::is_trip_review_all_request(query)) return build_all_time_plan(query, QueryIntent::trip_timeline, "timeline_review");
  const TimeWindowResolution r = resolve_time_window(query);
  // Gives both dates or a ready clarification, which is returned as it stands. From here on the
  // range is complete.
  auto range = require_date_range(query, r.start, r.end, r.notes, "行程回顾：2026-06-01 至 2026-06-30", "可尝试：当月 / 上月 / 全部");
  if (!range) return std::move(range.error());
  if (t > r.confidence)
    return clarification_envelope(query, "请确认行程回顾的日期范围？",
                                  {fmt::format("推测范围：{} 至 {}", range->first, range->second)}, r.notes);
  QueryPlan plan;
  plan.intent = QueryIntent::trip_timeline;
  plan.time.absolute_range = AbsoluteDateRange{range->first, range->second};
  plan.time.role = infer_time_role(query, QueryIntent::trip_timeline);
  std::vector<std::string> notes = r.notes;
  notes.emplace_back("timeline_review:wizard_query");
  if (r.used_default_window) notes.push_back(default_window_note());
  return plan_envelope(query, r.used_default_window ? 0.88 : 0.98, std::move(notes), std::move(plan));
}

}  // namespace

PlanEnvelope align_query_plan(std::string_view query, util::sqlite::Connection& conn,
                              const std::optional<PlanDraft>& draft, double threshold, double weight) {
  // Only the word tests use the lowercased copy. Builders and source_query get the question as
  // typed.
  const std::string lower = util::text::to_lower(query);
  const double t = threshold;

  // Defers only when a definition word stands alone: a relative time word or a data word suggests
  // the user wants their own records.
  if (!query::has_relative_time_word(query) && !any(lower, kData) && any(lower, kDefinition)) {
    info(fmt::format("[InsightPlan] defer_to_general_rag (显式规则) query_len={}", query.size()));
    PlanEnvelope env;
    env.source_query = std::string(query);
    env.alignment_notes = {"rag:explicit_rule_triggered"};
    env.defer_to_general_rag = true;
    return env;
  }
  // These three steps return empty to pass the question on. A question that fits several is
  // settled by the first, so changing their order changes answers.
  if (auto env = last_visit_step(query, lower, conn, draft, t, weight)) return std::move(*env);
  if (auto env = extremum_step(query, lower, draft, t, weight)) return std::move(*env);
  if (auto env = route_frequency_step(query, lower, t)) return std::move(*env);
  // Tested before the 异常扫描 prefix below, so a request for everything gets the all-time plan and is
  // not asked for a range.
  if (query::is_anomaly_scan_all_request(query))
    return build_all_time_plan(query, QueryIntent::anomaly_scan, "anomaly_scan");

  // The trimmed text serves only the prefix tests, so leading blanks do not hide a scene name; the
  // builders still receive the full question.
  const std::string_view stripped = query::strip_trailing_fullwidth_note(util::text::trim(query));
  if (stripped.starts_with("行程分布")) return build_trip_distribution_plan(query, t);
  if (stripped.starts_with("行程回顾")) return trip_review_step(query, t);
  if (stripped.starts_with("异常扫描")) return build_anomaly_scan_plan(query, t);
  // The scenes from here to the long-trip test take no threshold, so it cannot make them ask back.
  if (query::is_explicit_vs_comparison(query)) return build_compare_plan(query);
  if (query::is_hotel_history_question(query)) return build_hotel_history_plan(query);
  if (auto c = query::detect_folio_invoice_condition(query)) return build_hotel_compliance_plan(query, *c);
  if (query::is_long_trip_question(query))
    return build_all_time_plan(query, QueryIntent::trip_timeline, "long_continuous_trip");
  // Decided before the router is asked, so the router's keywords cannot send such a question to
  // another scene.
  if (is_place_visit_in_period_question(query)) return build_ticket_list_plan(query, QueryIntent::trip_timeline, t);

  // A route without a case here would drop out of the switch and end in the deferral below, as
  // Fallback does.
  switch (QueryRouter::route(query)) {
    case QueryRoute::Timeline: return build_ticket_list_plan(query, QueryIntent::trip_timeline, t);
    case QueryRoute::Aggregate: return build_aggregate_plan(query, t);
    case QueryRoute::TripDistribution: return build_trip_distribution_plan(query, t);
    case QueryRoute::Comparison: return build_compare_plan(query);
    case QueryRoute::Anomaly: return build_ticket_list_plan(query, QueryIntent::anomaly_scan, t);
    case QueryRoute::TicketList: return build_ticket_list_plan(query, QueryIntent::list_tickets, t);
    case QueryRoute::Fallback: break;
  }
  info(fmt::format("[InsightPlan] defer_to_general_rag (QueryRouter fallback) query_len={}", query.size()));
  PlanEnvelope env = default_plan_envelope();
  env.source_query = std::string(query);
  // The note tells this deferral from the early one, which carries rag:explicit_rule_triggered.
  env.alignment_notes = {"rag:query_router_fallback"};
  env.defer_to_general_rag = true;
  return env;
}

}  // namespace kvr::ai::plan
