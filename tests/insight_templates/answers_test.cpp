// The template answers of executed plans, driven through render_template_markdown
// with executor results built by hand; periods and amounts vary so that every
// year and figure shown must come from the result.
#include "ai/plan/executor.h"
#include "ai/plan/insight_response.h"
#include "ai/plan/presentation/template_answers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvr::ai::plan::presentation {
namespace {

// Builds executor results by hand, renders them, and compares the answer's content text, summary
// line, tables and structured payload with literal expectations. result_of wraps a payload in
// fixed debug data, render turns it into a response and also serializes it, and period and rule
// fill in repeated fields. Each call to render passes an empty QueryPlan, so the kind of answer
// follows from the payload type. Interpretation and provenance are tested by direct calls instead,
// because they depend on the plan and the debug data. The tests share no state.
PlanExecutionResult result_of(PlanExecutionPayload payload) {
  PlanExecutionResult r;
  r.debug.metric_ids = {"trip_count"};
  // The 7 differs from the 41 tickets in the statistics payload, so the provenance check there
  // fails if row counts are taken from the payload instead of the debug data.
  r.debug.row_counts = nlohmann::json{{"total_tickets", 7}};
  r.payload = std::move(payload);
  return r;
}

// answer() returns a reference into the stored response, so the Rendered object must outlive it.
// std::get throws if the body holds something other than an InsightAnswer, which ends the test at
// once.
struct Rendered {
  InsightResponse response;
  const InsightAnswer& answer() const { return std::get<InsightAnswer>(response.body); }
};

// The JSON check is a non-fatal EXPECT because an ASSERT cannot be used in a function that returns
// a value. After a failure the response is still returned and the caller's own checks run.
Rendered render(const QueryPlan& plan, PlanExecutionPayload payload, std::string_view question = "问题") {
  Rendered r{render_template_markdown(plan, result_of(std::move(payload)), question)};
  // The payload always matches the kind: the writer would throw otherwise.
  EXPECT_NO_THROW(build_insight_response_json(r.response));
  return r;
}

// Sets the date range and nothing else. The time role and the metrics keep their defaults until
// the caller fills them in.
QueryPlan dated_plan(std::string start, std::string end) {
  QueryPlan plan;
  plan.time.absolute_range = AbsoluteDateRange{std::move(start), std::move(end)};
  return plan;
}

// The time role is settled in three steps: a role set on the plan wins, otherwise the metric
// supplies one, otherwise it is "unspecified". A plan without dates shows 未指定 at both ends.
TEST(AnswerRecord, InterpretationAndProvenance) {
  QueryPlan plan;
  plan.metrics = {"hotel_nights"};
  Interpretation i = build_interpretation(plan, "摘要");
  EXPECT_EQ(i.summary_line, "摘要");
  EXPECT_EQ(i.time_range_effective.start_date, "未指定");
  EXPECT_EQ(i.time_range_effective.end_date, "未指定");
  EXPECT_EQ(i.time_range_effective.time_role, "hotel_stay");
  EXPECT_EQ(i.metrics_used, plan.metrics);

  // An unknown metric and an empty metric list must both end in the fallback role; neither may
  // throw.
  plan.metrics = {"no_such_metric"};
  EXPECT_EQ(build_interpretation(plan, "").time_range_effective.time_role, "unspecified");
  plan.metrics.clear();
  EXPECT_EQ(build_interpretation(plan, "").time_range_effective.time_role, "unspecified");
  QueryPlan dated = dated_plan("2034-01-01", "2034-06-30");
  // hotel_nights gave hotel_stay above. With a role on the plan the same metric must no longer
  // decide, so travel_departure is expected.
  dated.time.role = TimeRole::travel_departure;
  dated.metrics = {"hotel_nights"};
  i = build_interpretation(dated, "");
  EXPECT_EQ(i.time_range_effective.start_date, "2034-01-01");
  EXPECT_EQ(i.time_range_effective.end_date, "2034-06-30");
  EXPECT_EQ(i.time_range_effective.time_role, "travel_departure");

  // The explanation is only a filler payload. Ids, row counts, call count and follow-up flag are
  // expected to come from debug.
  PlanExecutionResult r = result_of(MetricExplanation{});
  r.debug.nl2sql_call_count = 2;
  r.debug.entity_followup_used = true;
  Provenance p = copy_provenance(r);
  EXPECT_EQ(p.plan_version, "1.0");
  EXPECT_EQ(p.metric_ids, std::vector<std::string>{"trip_count"});
  EXPECT_EQ(p.row_counts, r.debug.row_counts);
  EXPECT_FALSE(p.sql_fingerprint);
  EXPECT_EQ(p.nl2sql_call_count, 2u);
  EXPECT_TRUE(p.entity_followup_used);
}

// The content is compared as one string, so line order, blank lines and omitted lines all count.
// The train count is 0 and gets no summary line, yet the train still appears in the cost shares
// with 0%.
TEST(StatisticsAnswer, LinesInsightAndPayload) {
  TripAggregate t;
  t.total_trips = 3;
  t.total_tickets = 41;
  t.total_amount = 1000;
  t.hotel_nights = 4;
  // The shares are cut, not rounded: 299.99 of 1000 is 29.999% and prints as 29%. They divide by
  // total_amount and not by the sum of the parts, which is 1009.50 here and would bring the flight
  // share down from 60% to 59%.
  t.hotel_amount = 299.99;
  t.flight_count = 2;
  t.flight_amount = 600.01;
  t.train_count = 0;
  t.ride_count = 5;
  t.ride_amount = 99.5;
  t.toll_count = 1;
  t.toll_amount = 10;
  // Twelve cities with falling counts, 城0 with 12 down to 城11 with 1, are two more than the text
  // shows.
  for (int i = 0; i < 12; ++i) t.city_distribution.push_back({fmt::format("城{}", i), 12 - i});
  Rendered r = render(QueryPlan{}, t, "今年出差情况");
  const InsightAnswer& a = r.answer();
  EXPECT_EQ(r.response.kind, ResponseKind::statistics);
  std::string rows;
  // The table in the text stops after ten rows, the last being 城9 with 3 trips. The structured
  // payload below must still hold all twelve.
  for (int i = 0; i < 10; ++i) rows += fmt::format("\n| 城{} | {} |", i, 12 - i);
  EXPECT_EQ(a.content, "查询期间您共有 3 次出差行程，涉及 41 张票据，总金额为 ¥1000.00。\n\n**概要信息**\n"
                       "- 总出差次数：3 次\n- 总票据数：41 张\n- 总金额：¥1000.00\n- 酒店住宿：4 晚，金额 ¥299.99\n"
                       "- 机票：2 张，金额 ¥600.01\n- 网约车：5 次，金额 ¥99.50\n\n**城市分布**\n| 城市 | 出差次数 |\n|------|----------|" +
                           rows +
                           "\n\n**洞察**\n从费用结构来看，酒店住宿占总费用的 29%，机票占 60%，火车占 0%。建议关注高频出差城市的住宿成本优化机会。");
  EXPECT_EQ(a.interpretation.summary_line, "查询区间内共 41 张票据，总金额 ¥1000.00");
  ASSERT_EQ(a.tables.size(), 1u);
  // The separate table is a shorter one: trips, tickets and total only, without the hotel, flight
  // and ride lines of the text.
  EXPECT_EQ(a.tables[0].markdown, "| 指标 | 值 |\n|------|-----|\n| 总出差次数 | 3 |\n| 总票据数 | 41 |\n| 总金额 | ¥1000.00 |");
  EXPECT_EQ(std::get<StatisticsStructured>(a.structured).city_distribution.size(), 12u);
  EXPECT_EQ(a.query, "今年出差情况");
  EXPECT_EQ(a.provenance.row_counts, (nlohmann::json{{"total_tickets", 7}}));

  // With no trips but two tickets the opening sentence drops its trip clause. With a total of 0
  // there is nothing to divide by, so the shares give way to a hint about the query range.
  TripAggregate none;
  none.total_tickets = 2;
  // A negative count must hide the hotel line just as 0 does, so the condition has to be "greater
  // than zero" and not "not zero".
  none.hotel_nights = -1;
  // The content is copied into a string because the temporary Rendered is destroyed at the end of
  // this statement.
  const std::string empty = render(QueryPlan{}, none).answer().content;
  EXPECT_TRUE(empty.starts_with("查询期间共 2 张票据，总金额为 ¥0.00。"));
  EXPECT_TRUE(empty.contains("- 总出差次数：0 次"));
  EXPECT_FALSE(empty.contains("酒店住宿"));
  EXPECT_TRUE(empty.ends_with("当前查询期间暂无费用数据，建议调整查询时间范围或检查数据同步状态。"));
}

// The label 住宿晚数 goes into the heading and again into the sample question 本月住宿晚数. The metric id
// hotel_nights must not show up in the text.
TEST(ExplainMetricAnswer, LabelTwiceAndPayload) {
  Rendered r = render(QueryPlan{}, MetricExplanation{"hotel_nights", "住宿晚数", "入住的晚数之和", "hotel_stay"});
  EXPECT_EQ(r.response.kind, ResponseKind::explain_metric);
  EXPECT_EQ(r.answer().content, "**指标说明：住宿晚数**\n\n入住的晚数之和\n\n默认时间语义：hotel_stay\n\n"
                                "如需查询此指标，请使用类似\"本月住宿晚数\"的问法。");
  EXPECT_EQ(r.answer().interpretation.summary_line, "指标说明：住宿晚数");
  EXPECT_TRUE(r.answer().tables.empty());
}

// Covers the fields that the comparison cases share. Amounts and counts per ticket type stay at
// their defaults unless the test sets them afterwards.
PeriodSummary period(std::string start, std::string end, std::int64_t trips, std::int64_t tickets, double amount,
                     std::int64_t nights = 0) {
  PeriodSummary p;
  p.start_date = std::move(start);
  p.end_date = std::move(end);
  p.total_trips = trips;
  p.total_tickets = tickets;
  p.total_amount = amount;
  p.hotel_nights = nights;
  return p;
}

// Covers the three outcomes for the total: lower, equal, and higher from a base of zero. Each one
// has its own closing insight.
TEST(ComparisonAnswer, DecreaseIncreaseAndEven) {
  ComparisonResult c;
  c.period_a = period("2036-01-01", "2036-01-31", 4, 20, 8000, 6);
  c.period_a.hotel_amount = 2400;
  c.period_a.train_count = 3;
  c.period_a.train_amount = 1500.5;
  // Period B has no hotel nights, so its summary has no hotel line, while the detail table still
  // shows 0 晚 because period A has 6.
  c.period_b = period("2036-02-01", "2036-02-29", 1, 8, 7879.5);
  // The changes are B minus A and are entered by hand, so they must agree with the two periods: 1
  // - 4 = -3, 8 - 20 = -12, 7879.5 - 8000 = -120.5. The percentage is 120.5 / 8000 = 1.506%, shown
  // as 1.5%.
  c.trip_count_change = -3;
  c.ticket_count_change = -12;
  c.total_amount_change = -120.5;
  c.hotel_nights_change = -6;
  // The city change is expected in the structured payload only; the text does not mention 成都.
  c.city_changes = {{"成都", 2, 0}};
  Rendered r = render(QueryPlan{}, c);
  EXPECT_EQ(r.response.kind, ResponseKind::comparison);
  EXPECT_EQ(r.answer().content,
            "周期对比显示，周期 B 相较于周期 A 总费用减少1.5%，出差次数变化 -3 次。\n"
            "\n**周期 A 概要（2036-01-01 至 2036-01-31）**\n- 出差次数：4 次\n- 票据数：20 张\n- 总金额：¥8000.00\n"
            "- 酒店住宿：6 晚，金额 ¥2400.00\n- 火车票：3 张，金额 ¥1500.50\n"
            "\n**周期 B 概要（2036-02-01 至 2036-02-29）**\n- 出差次数：1 次\n- 票据数：8 张\n- 总金额：¥7879.50\n"
            "\n**对比明细**\n| 指标 | 周期 A | 周期 B | 变化 |\n|------|--------|--------|------|\n"
            "| 出差次数 | 4 | 1 | -3 |\n| 票据数 | 20 | 8 | -12 |\n| 总金额 | ¥8000.00 | ¥7879.50 | -120.50 |\n"
            "| 酒店住宿 | 6 晚 | 0 晚 | -6 晚 |\n"
            "\n**洞察**\n周期 B 的总费用较周期 A 减少了 1.5%，节省了约 ¥120.50。费用控制效果良好，可关注成本优化的具体措施。");
  // The summary line names each period by its end date, unlike the section headings, which give
  // both dates.
  EXPECT_EQ(r.answer().interpretation.summary_line, "周期对比：2036-01-31 ¥8000.00 vs 2036-02-29 ¥7879.50（减少 1.5%）");
  // This table is not a copy of the one in the text: the change in the total is worded as 减少
  // ¥120.50 instead of -120.50, there is no hotel row, and the separator row differs in length.
  EXPECT_EQ(r.answer().tables[0].markdown,
            "| 指标 | 周期 A | 周期 B | 变化 |\n|------|-------|-------|------|\n| 出差次数 | 4 | 1 | -3 |\n"
            "| 票据数 | 20 | 8 | -12 |\n| 总金额 | ¥8000.00 | ¥7879.50 | 减少 ¥120.50 |");
  const auto& payload = std::get<ComparisonStructured>(r.answer().structured);
  EXPECT_EQ(payload.period_a.train_amount, 1500.5);
  EXPECT_EQ(payload.city_changes, c.city_changes);

  // The change fields stay at zero. The opening sentence and the short table then use the wording
  // for a decrease, the detail table prints +0.00, and only the insight has a form of its own for
  // equal totals.
  ComparisonResult even;
  even.period_a = period("a1", "a2", 1, 1, 500);
  even.period_b = period("b1", "b2", 1, 1, 500);
  // Kept in a named variable because e below refers into it.
  const Rendered even_rendered = render(QueryPlan{}, even);
  const InsightAnswer& e = even_rendered.answer();
  EXPECT_TRUE(e.content.starts_with("周期对比显示，周期 B 相较于周期 A 总费用减少0.0%，出差次数变化 0 次。"));
  EXPECT_TRUE(e.content.contains("| 总金额 | ¥500.00 | ¥500.00 | +0.00 |"));
  EXPECT_TRUE(e.content.ends_with("两个周期的总费用基本持平，出差规模保持稳定。"));
  EXPECT_TRUE(e.tables[0].markdown.ends_with("| 出差次数 | 1 | 1 | +0 |\n| 票据数 | 1 | 1 | +0 |\n| 总金额 | ¥500.00 | ¥500.00 | 减少 ¥0.00 |"));

  // A base total of 0 allows no percentage, so 0.0% is printed. The wording still has to say
  // "increased", which must therefore follow from the absolute change of 3333.33 and not from the
  // percentage.
  ComparisonResult from_zero;
  from_zero.period_a = period("a1", "a2", 0, 0, 0);
  from_zero.period_b = period("b1", "b2", 2, 5, 3333.33);
  from_zero.total_amount_change = 3333.33;
  from_zero.trip_count_change = 2;
  EXPECT_TRUE(render(QueryPlan{}, from_zero)
                  .answer()
                  .content.ends_with("周期 B 的总费用较周期 A 增加了 0.0%，增加了约 ¥3333.33。建议分析费用增长的主要原因，"
                                     "是否存在出差频次增加或单次成本上升的情况。"));
}

// The display name is the id with a prefix, so the expected tables show that the name is printed
// and not the bare id. The category is left unset, because the answer derives it from the rule id.
RuleFinding rule(std::string id, FindingSeverity severity, std::string description = "说明") {
  RuleFinding f;
  f.rule_id = std::move(id);
  // Reads f.rule_id because id has already been moved from.
  f.name_zh = "规则" + f.rule_id;
  f.severity = severity;
  f.description = std::move(description);
  return f;
}

// With all_time set, the text speaks of 全部票据 and prints no dates, while the payload keeps the
// start date. The text lists five categories, the separate table only the first three.
TEST(AuditSummary, NoFindings) {
  AnomalyScanOutcome scan;
  scan.start_date = "2041-01-01";
  scan.end_date = "2041-12-31";
  scan.scanned_ticket_count = 412;
  scan.all_time = true;
  Rendered r = render(QueryPlan{}, scan);
  EXPECT_EQ(r.response.kind, ResponseKind::anomaly);
  EXPECT_EQ(r.answer().content,
            "## 🚨 审计摘要\n\n本次对**全部票据**未发现明显异常。已扫描 **412** 张票据，数据质量良好。\n"
            "\n## 📋 分类汇总\n\n| 类别 | 数量 |\n|------|------|\n| 合规风险 | 0 |\n| 行程完整性 | 0 |\n| 金额异常 | 0 |\n"
            "| 时间轴 | 0 |\n| 数据质量 | 0 |\n\n## ✅ 处理建议\n\n1. 继续保持规范的票据归档习惯。\n2. 可定期使用「全部票据」扫描做质量验收。");
  EXPECT_EQ(r.answer().interpretation.summary_line, "异常扫描：0 项问题（扫描 412 张票据）");
  EXPECT_EQ(r.answer().tables[0].markdown, "| 类别 | 数量 |\n|------|------|\n| 合规风险 | 0 |\n| 行程完整性 | 0 |\n| 金额异常 | 0 |");
  const auto& p = std::get<AnomalyStructured>(r.answer().structured);
  EXPECT_TRUE(p.all_time);
  EXPECT_EQ(p.start_date, "2041-01-01");
}

TEST(AuditSummary, RuleFindingsPriorityCountsAndAdvice) {
  AnomalyScanOutcome scan;
  scan.scanned_ticket_count = 90;
  // The nine findings are one missing folio (completeness), six duplicates (compliance), one
  // amount mismatch and one data quality error, which gives the counts 6, 1, 1, 0 and 1 in the
  // opening line.
  scan.report.findings = {rule("hotel_no_folio", FindingSeverity::error, "缺水单")};
  for (int i = 0; i < 6; ++i)
    scan.report.findings.push_back(rule("duplicate_invoice", FindingSeverity::warning, fmt::format("重复{}", i)));
  scan.report.findings.push_back(rule("folio_gt_invoice", FindingSeverity::info));
  // This error comes last on purpose of order: the priority table takes the first five errors and
  // warnings as listed, without sorting by severity, so four duplicates are shown and this finding
  // is not.
  scan.report.findings.push_back(rule("missing_critical_fields", FindingSeverity::error));
  // When rule findings exist, the heuristic groups are ignored: the payload must report no
  // duplicates, and the total stays at 9.
  scan.report.duplicate_groups = {{"可能的重复票据（2张）", {"a", "b"}}};
  Rendered r = render(QueryPlan{}, scan);
  const std::string& c = r.answer().content;
  EXPECT_TRUE(c.starts_with("## 🚨 审计摘要\n\n共发现 **9** 项异常（合规 6 · 完整性 1 · 金额 1 · 时间轴 0 · 数据质量 1），已扫描 **90** 张票据。\n"
                            "\n## 🔴 优先处理\n\n| 规则 | 级别 | 说明 |\n|------|------|------|\n"
                            "| 规则hotel_no_folio | 严重 | 缺水单 |\n| 规则duplicate_invoice | 需核实 | 重复0 |\n"
                            "| 规则duplicate_invoice | 需核实 | 重复1 |\n| 规则duplicate_invoice | 需核实 | 重复2 |\n"
                            "| 规则duplicate_invoice | 需核实 | 重复3 |\n\n## 📋 分类汇总"));
  EXPECT_TRUE(c.ends_with("\n## ✅ 处理建议\n\n1. 优先核查重复发票与时段冲突项，避免重复报销。\n2. 补充缺失的返程票、酒店水单或网约车行程单。\n"
                          "3. 核实金额偏离较大的票据，确认水单与发票一致。\n4. 明细见下方异常面板，可按类别切换查看。"));
  const auto& p = std::get<AnomalyStructured>(r.answer().structured);
  ASSERT_EQ(p.findings.size(), 9u);
  EXPECT_EQ(p.findings[0].finding_id, "hotel_no_folio_0");
  // The suffix is the position in the whole list, not a count per rule. The first duplicate is
  // therefore number 1, after the folio finding at 0.
  EXPECT_EQ(p.findings[1].finding_id, "duplicate_invoice_1");
  EXPECT_EQ(p.findings[8].category, FindingCategory::data_quality);
  EXPECT_TRUE(p.duplicates.empty());
  EXPECT_EQ(p.duplicate_count, 0u);
  EXPECT_EQ(p.rule_finding_count, 9u);
  EXPECT_EQ(p.summary.error_count, 2u);
  EXPECT_EQ(p.summary.warning_count, 6u);

  AnomalyScanOutcome amounts;
  // Rule ids are matched with their case. hotel_no_folio counted as completeness above, whereas
  // this spelling lands in compliance.
  amounts.report.findings = {rule("Hotel_No_Folio", FindingSeverity::info)};
  EXPECT_EQ(std::get<AnomalyStructured>(render(QueryPlan{}, amounts).answer().structured).findings[0].category,
            FindingCategory::compliance);
}

// Without rule findings the heuristic results are turned into findings: duplicates first, then
// gaps, then amounts, with each group numbered from 0.
TEST(AuditSummary, LegacyFindingsFromHeuristics) {
  AnomalyScanOutcome scan;
  scan.scanned_ticket_count = 5;
  scan.report.duplicate_groups = {{"d0", {"a", "b"}}, {"d1", {"c", "d"}}};
  DateGap gap;
  gap.before_date = "2038-04-01";
  gap.after_date = "2038-04-20";
  gap.gap_days = 19;
  gap.before_ticket_id = "x";
  // Both sides name the same ticket, so the finding must list the id once.
  gap.after_ticket_id = "x";
  // Only the earlier side gets a type and a route. The later side has to fall back to a bare 票据
  // with its date.
  gap.before_line_type = "flight";
  gap.before_origin_city = "上海";
  gap.before_dest_city = "北京";
  scan.report.date_gaps = {gap};
  // The last number is the deviation in percent. 100.5 prints as 100% and is a warning, while
  // exactly 100 is only info, so the limit itself does not count as exceeded.
  scan.report.amount_deviations = {{"m1", 98765.5, 1000, 100.5}, {"m2", 1, 1, 100}, {"m3", 1, 1, -50}};
  Rendered r = render(QueryPlan{}, scan);
  const auto& p = std::get<AnomalyStructured>(r.answer().structured);
  std::vector<std::string> ids;
  for (const auto& f : p.findings) ids.push_back(f.finding_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy_dup_0", "legacy_dup_1", "legacy_gap_0", "legacy_amount_0",
                                           "legacy_amount_1", "legacy_amount_2"}));
  const AnomalyFinding& g = p.findings[2];
  EXPECT_EQ(g.ticket_ids, std::vector<std::string>{"x"});
  EXPECT_EQ(g.category, FindingCategory::timeline);
  EXPECT_EQ(g.description, "相邻行程间隔 19 天：航班·上海→北京（2038-04-01） → 票据（2038-04-20）");
  ASSERT_TRUE(g.metadata);
  // Unset values stay in the metadata as null instead of being left out, so the number of keys
  // does not depend on what the gap knows.
  EXPECT_EQ(g.metadata->size(), 16u);
  EXPECT_TRUE((*g.metadata)["before_amount"].is_null());
  EXPECT_EQ((*g.metadata)["before_trip_brief"], "航班·上海→北京（2038-04-01）");
  EXPECT_EQ(p.findings[3].description, "金额 ¥98765.50 偏离同类均值 100%");
  EXPECT_EQ(p.findings[3].severity, FindingSeverity::warning);
  EXPECT_EQ(p.findings[4].severity, FindingSeverity::info);
  EXPECT_EQ(p.duplicate_count, 2u);
  EXPECT_EQ(p.date_gap_count, 1u);
  EXPECT_EQ(p.amount_anomaly_count, 3u);
  // Amount findings only among the advice items: 3 and 4 keep their numbers.
  AnomalyScanOutcome only_amounts;
  only_amounts.report.amount_deviations = {{"m", 1, 1, 1}};
  EXPECT_TRUE(render(QueryPlan{}, only_amounts)
                  .answer()
                  .content.ends_with("## ✅ 处理建议\n\n3. 核实金额偏离较大的票据，确认水单与发票一致。\n4. 明细见下方异常面板，可按类别切换查看。"));
}

TEST(TripDistribution, SectionsChainsAndNewCities) {
  TripDistributionStats s;
  s.start_date = "2039-05-01";
  s.end_date = "2039-07-31";
  s.total_trips = 14;
  s.total_amount = 45678.9;
  s.hotel_nights = 21;
  s.transport_leg_count = 30;
  // Twelve cities against the eight that the text lists; the payload keeps them all.
  for (int i = 0; i < 12; ++i) s.city_rows.push_back({fmt::format("城{}", i), 12 - i, 100.0 * i});
  // A mode without a label of its own, here ferry, is printed under its raw name, and a row with
  // zero legs is still listed.
  s.transport_mode_rows = {{"train", 20, 3000}, {"flight", 8, 9000.5}, {"ride_trip", 2, 40}, {"ferry", 0, 0}};
  s.hotel_by_city = {{"成都", 3, 5, 2500}};
  // Brands are found inside the hotel names. HAMPTON joins 希尔顿: 2 + 1 stays, 3 + 1 nights, 1200 +
  // 300 = 1500. A name that contains both 万豪 and 洲际 is counted once, under 万豪. 无名客栈 matches no
  // chain and is missing from the brand list.
  s.hotel_rows = {{"成都希尔顿欢朋酒店", "成都", 2, 3, 1200},
                  {"万豪洲际联名", "上海", 1, 3, 900},
                  {"HAMPTON by 杭州", "杭州", 1, 1, 300},
                  {"Holiday Inn Express 北京", "北京", 1, 2, 800},
                  {"无名客栈", "丽江", 1, 1, 100}};
  // 城1 is marked in the text. 城11 lies beyond the eight listed cities, so its mark is visible only
  // in the payload. The third name matches no row but still counts towards the 3.
  s.new_cities = {"城1", "城11", "不在行里"};
  Rendered r = render(QueryPlan{}, s);
  EXPECT_EQ(r.response.kind, ResponseKind::trip_distribution);
  std::string cities;
  for (int i = 0; i < 8; ++i) cities += fmt::format("\n- 城{}：{} 次{}", i, 12 - i, i == 1 ? "（近12月首次）" : "");
  EXPECT_EQ(r.answer().content,
            "统计区间 2039-05-01 至 2039-07-31：共 14 次出差，总花费 ¥45678.90，酒店 21 晚，交通 30 段。\n\n## 📍 城市分布" +
                cities +
                "\n\n## 🚄 交通方式分布\n- 高铁/火车：20 段，金额 ¥3000.00\n- 航班：8 段，金额 ¥9000.50\n- 网约车：2 段，金额 ¥40.00\n"
                "- ferry：0 段，金额 ¥0.00\n\n## 🏨 酒店分布\n- 成都：3 次入住，5 晚，金额 ¥2500.00\n\n### 连锁品牌\n"
                "- 希尔顿：3 次，4 晚，金额 ¥1500.00\n- 万豪：1 次，3 晚，金额 ¥900.00\n- 洲际：1 次，2 晚，金额 ¥800.00\n"
                "\n本期相对近 12 个月首次出现的出差城市共 3 个。");
  EXPECT_EQ(r.answer().interpretation.summary_line, "行程分布：2039-05-01 至 2039-07-31（14 次出差）");
  const auto& p = std::get<TripDistributionStructured>(r.answer().structured);
  EXPECT_EQ(p.city_rows.size(), 12u);
  EXPECT_TRUE(p.city_rows[11].is_new);
  EXPECT_FALSE(p.city_rows[0].is_new);
  EXPECT_EQ(p.hotel_brand_rows[1].chain_name, "万豪");
  // A hotel without a chain stays in the payload rows, with the chain name empty.
  EXPECT_FALSE(p.hotel_brand_rows[4].chain_name);
  EXPECT_EQ(p.new_city_count, 3);
  EXPECT_TRUE(r.answer().tables.empty());

  // With no data each of the three headings stays and gets a sentence of its own, while the brand
  // section and the line about new cities disappear.
  TripDistributionStats empty;
  empty.start_date = "a";
  empty.end_date = "b";
  EXPECT_EQ(render(QueryPlan{}, empty).answer().content,
            "统计区间 a 至 b：共 0 次出差，总花费 ¥0.00，酒店 0 晚，交通 0 段。\n\n## 📍 城市分布\n该区间暂无出差目的地城市记录。\n\n"
            "## 🚄 交通方式分布\n该区间暂无交通记录。\n\n## 🏨 酒店分布\n该区间暂无酒店住宿记录。");
}

}  // namespace
}  // namespace kvr::ai::plan::presentation
