/*
 * Feeds Chinese travel questions to the alignment code and checks what comes back: a plan, a
 * clarifying question with hints, or a hand-over to general RAG. Some tests go through
 * align_query_plan with an in-memory database, others call the router, the single builders, the
 * time-window resolver, the draft reader or the follow-up inheritance directly. Relative dates
 * come from the static util::Clock, so a test that expects concrete dates pins today before it
 * asks. Confidence is set against the caller's threshold, and several tests repeat a question with
 * a higher threshold to turn a plan into a clarification.
 */
#include "ai/plan/alignment.h"
#include "ai/plan/compare_parse.h"
#include "ai/plan/dw_cluster.h"
#include "ai/plan/metric_catalogue.h"
#include "ai/plan/time_window.h"
#include "db/migrations.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kvr::ai::plan {
namespace {

using namespace std::chrono;

void set_today(int y, unsigned m, unsigned d) {
  // Noon is twelve hours from either midnight, so a shift to a local zone of less than that leaves
  // the calendar date as given.
  util::Clock::set(sys_days{year{y} / month{m} / day{d}} + hours(12));
}

// GoogleTest builds a new fixture object for each test, so rows inserted by one test are gone in
// the next. The clock is static and outlives the fixture, which is why it needs the reset in
// TearDown.
class AlignmentTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the tests can use conn_ without
  // checking that it opened and migrated.
  void SetUp() override {
    auto c = util::sqlite::Connection::open_memory();
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    ASSERT_TRUE(db::migrations(conn_));
  }
  // Clearing the override puts the clock back for later tests; without it a pinned day would leak
  // into tests that never call set_today.
  void TearDown() override { util::Clock::set(std::nullopt); }
  // The defaults are a threshold of 0.72 and no draft, so most tests see keyword rules alone. The
  // last argument stays fixed at 1.0 for all of them.
  PlanEnvelope align(std::string_view q, double t = 0.72, const std::optional<PlanDraft>& draft = std::nullopt) {
    return align_query_plan(q, conn_, draft, t, 1.0);
  }
  util::sqlite::Connection conn_;
};

// Flattens a time into one string such as "2025-03-01..2025-03-31", so a table row can hold the
// expected range as text and a missing range compares as "none" instead of dereferencing an empty
// optional.
std::string range_of(const TimeSpec& t) {
  return t.absolute_range ? t.absolute_range->start_date + ".." + t.absolute_range->end_date : "none";
}

// Pins which scene answers each question. The first note names the rule that fired, so a question
// that reaches the right intent through another rule still fails.
TEST_F(AlignmentTest, WorkedQuestionsGiveTheirScene) {
  set_today(2025, 5, 16);
  struct Case {
    const char* question;
    double threshold;
    const char* first_note;  // nullptr: no notes
    std::optional<QueryIntent> intent;  // nullopt: no plan
    bool defer;
  };
  // Rows with defer set to true expect no plan at all, and the others expect a plan with the given
  // intent. The scan row ends in a wizard note in brackets, which must not keep the scene from
  // being recognised.
  const std::vector<Case> cases = {
      {"差旅政策是什么", 0.72, "rag:explicit_rule_triggered", std::nullopt, true},
      {"kvr是什么", 0.72, "rag:explicit_rule_triggered", std::nullopt, true},
      {"今天天气怎么样", 0.72, "rag:query_router_fallback", std::nullopt, true},
      {"行程分布：全部", 0.72, "trip_distribution:wizard_query", QueryIntent::trip_distribution, false},
      {"行程回顾：全部", 0.72, "timeline_review:wizard_query", QueryIntent::trip_timeline, false},
      {"行程回顾：2026-06-01 至 2026-06-30", 0.72, "timeline_review:wizard_query", QueryIntent::trip_timeline, false},
      {"异常扫描：全部（来自向导）", 0.72, "anomaly_scan:wizard_query", QueryIntent::anomaly_scan, false},
      {"我住过哪些酒店", 0.72, "hotel_history:city_stays", QueryIntent::list_tickets, false},
      {"哪些水单没有发票", 0.72, "hotel_compliance:missing_invoice", QueryIntent::list_tickets, false},
      {"出差超过10天没回家", 0.72, "long_continuous_trip:wizard_query", QueryIntent::trip_timeline, false},
      {"比较一下差旅花费", 0.72, "compare:product_default_rolling_windows 用户未指定时间，采用近30天对比再前30天",
       QueryIntent::compare, false},
      {"出差花了多少", 0.72, "aggregate:default_last_30_days_explicit_in_interpretation", QueryIntent::aggregate, false},
  };
  for (const auto& c : cases) {
    const PlanEnvelope env = align(c.question, c.threshold);
    SCOPED_TRACE(c.question);
    EXPECT_EQ(env.defer_to_general_rag, c.defer);
    // This has to be a fatal assertion, because front() on an empty vector is undefined.
    ASSERT_FALSE(env.alignment_notes.empty());
    EXPECT_EQ(env.alignment_notes.front(), c.first_note);
    EXPECT_EQ(env.plan.has_value(), c.intent.has_value());
    // A mismatch in presence is already reported one line earlier; testing both optionals here
    // keeps that mismatch from dereferencing an empty one.
    if (c.intent && env.plan) EXPECT_EQ(env.plan->intent, *c.intent);
  }
  // Near misses of the explicit rule: 差旅政策是什么 triggers it in the table, but neither 出差政策 in its
  // place nor a year in front of 差旅政策 may do so. Only the first note is checked, so the route they
  // take instead stays open.
  EXPECT_NE(align("出差政策是什么").alignment_notes.front(), "rag:explicit_rule_triggered");
  EXPECT_NE(align("去年的差旅政策").alignment_notes.front(), "rag:explicit_rule_triggered");
}

// Compares the whole serialized plan, so an added, dropped, renamed or reordered field fails here
// even when the intent and dates stay right. A deliberate change to the plan format means editing
// these texts.
TEST_F(AlignmentTest, ExactPlansOfWorkedQuestions) {
  // The default window goes back 30 days from today with both ends included: 31 March minus 30
  // days is 1 March, which covers 31 calendar days. On this date it happens to equal the whole
  // month.
  set_today(2026, 3, 31);
  const PlanEnvelope far = align("最远的航班");
  ASSERT_TRUE(far.plan);
  EXPECT_EQ(plan_json_text(*far.plan),
            R"({"version":"1.0","intent":"trip_timeline","scopes":{"scope_mode":"all_tickets","cluster_filter":{"city":null,"cluster_ids":[]},"ticket_types":["flight"],"city":null,"reimbursement_status":null,"extra_filters":{"extremum_metric":{"agg":"max","depart_from_home":false,"entity":"flight","metric":"distance_km"}}},"time":{"role":"travel_departure","absolute_range":{"start_date":"2026-03-01","end_date":"2026-03-31"},"raw_text_spans":[]},"comparison":null,"metrics":[],"dimensions":[],"limits":{"max_rows":null}})");
  EXPECT_EQ(far.confidence, 0.88);
  // The notes are ordered: first the window, then the rule with its entity, metric and aggregate,
  // and last the sentence telling the user that a default range was used.
  EXPECT_EQ(far.alignment_notes,
            (std::vector<std::string>{"default_30d", "l1:extremum_metric:flight:distance_km:max",
                                      "未识别到明确时间条件，已采用产品默认最近 30 天"}));

  // A question about missing invoices is not tied to a period. The plan says so with a null range
  // plus the span "all_time", a pair that follow-up inheritance later relies on, and it caps the
  // list at 200 rows.
  const PlanEnvelope hotels = align("哪些水单没有发票");
  EXPECT_EQ(plan_json_text(*hotels.plan),
            R"({"version":"1.0","intent":"list_tickets","scopes":{"scope_mode":"all_tickets","cluster_filter":{"city":null,"cluster_ids":[]},"ticket_types":["hotel_folio"],"city":null,"reimbursement_status":null,"extra_filters":{"hotel_compliance":"missing_invoice"}},"time":{"role":"hotel_stay","absolute_range":null,"raw_text_spans":["all_time"]},"comparison":null,"metrics":[],"dimensions":[],"limits":{"max_rows":200}})");
  EXPECT_EQ(hotels.confidence, 0.95);

  // A month without a year is read in today's year. The dates equal the default window of the
  // first question, but the span "3月份" and the absence of any default-window note show that they
  // came from the text.
  const PlanEnvelope march = align("3月份出差花了多少");
  ASSERT_TRUE(march.plan);
  EXPECT_EQ(plan_json_text(*march.plan),
            R"({"version":"1.0","intent":"aggregate","scopes":{"scope_mode":"trip_cluster","cluster_filter":{"city":null,"cluster_ids":[]},"ticket_types":[],"city":null,"reimbursement_status":null,"extra_filters":{}},"time":{"role":"travel_departure","absolute_range":{"start_date":"2026-03-01","end_date":"2026-03-31"},"raw_text_spans":["3月份"]},"comparison":null,"metrics":["trip_spend_total"],"dimensions":[],"limits":{"max_rows":null}})");
  EXPECT_EQ(march.alignment_notes, (std::vector<std::string>{"aggregate:trip_cluster_scope"}));
  EXPECT_EQ(march.confidence, 0.9);
}

// Checks how the wording becomes an inclusive lower bound. 超过3次 is strict and gives 4, while 3次以上
// includes the number and gives 3. A count of 0 is raised to 1, and 重复 without a number means 2.
TEST_F(AlignmentTest, RouteFrequencyCounts) {
  struct Case {
    const char* question;
    const char* entity;
    std::int64_t min_count;
  };
  // The last row asks for more than INT64_MAX; adding one would overflow, so the bound has to stay
  // at INT64_MAX. The train row also covers a number written as a Chinese numeral.
  for (const Case& c : {Case{"哪些航线坐过超过3次", "flight", 4}, Case{"哪些航线坐过3次以上", "flight", 3},
                        Case{"哪几条航线飞过0次", "flight", 1}, Case{"哪些高铁线路坐了五次", "train", 5},
                        Case{"哪些航线重复坐过", "flight", 2},
                        Case{"哪些航线坐过超过9223372036854775807次", "flight", INT64_MAX}}) {
    const PlanEnvelope env = align(c.question);
    ASSERT_TRUE(env.plan) << c.question;
    EXPECT_EQ(env.plan->intent, QueryIntent::trip_timeline);
    const auto& rf = env.plan->scopes.extra_filters["route_frequency"];
    EXPECT_EQ(rf["entity"], c.entity) << c.question;
    // Read as a 64-bit value, since the INT64_MAX row would not survive a narrower type.
    EXPECT_EQ(rf["min_count"].get<std::int64_t>(), c.min_count) << c.question;
    EXPECT_EQ(env.confidence, 0.88);
    // No question in the table names a time, so the window is a guess and the last note has to
    // tell the user so.
    EXPECT_EQ(env.alignment_notes.back(), default_window_note());
  }
  // A stricter threshold asks to confirm the guessed window instead.
  const PlanEnvelope strict = align("哪些航线重复坐过", 0.9);
  // The same question scores 0.88 in the table. Against a threshold of 0.9 that is too low, so the
  // result becomes a clarification and its confidence drops to 0.4.
  EXPECT_TRUE(strict.needs_clarification);
  EXPECT_EQ(strict.confidence, 0.4);
}

// Checks both periods of a comparison along with the rule that found them. Two named months keep
// the order of the question, so 2024年2月和2023年2月 puts 2024 in period_a. Current against last month,
// explicit date ranges and the rolling default put the earlier period in period_a.
TEST_F(AlignmentTest, ComparisonPeriods) {
  struct Case {
    const char* question;
    int y;
    unsigned m, d;
    const char* a;
    const char* b;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"2024年3月和2025年3月对比", 2025, 5, 16, "2024-03-01..2024-03-31", "2025-03-01..2025-03-31",
       "comparison:two_months_in_query"},
      {"3月 vs 4月", 2025, 5, 16, "2025-03-01..2025-03-31", "2025-04-01..2025-04-30", "comparison:two_months_in_query"},
      {"2024年2月和2023年2月", 2025, 5, 16, "2024-02-01..2024-02-29", "2023-02-01..2023-02-28",
       "comparison:two_months_in_query"},
      // An explicit year carries to the month after it, and across years.
      {"2024年3月和4月", 2025, 5, 16, "2024-03-01..2024-03-31", "2024-04-01..2024-04-30", "comparison:two_months_in_query"},
      {"2024年12月和2025年1月", 2025, 5, 16, "2024-12-01..2024-12-31", "2025-01-01..2025-01-31",
       "comparison:two_months_in_query"},
      {"12月和1月对比", 2025, 5, 16, "2025-12-01..2025-12-31", "2025-01-01..2025-01-31", "comparison:two_months_in_query"},
      // A year named by its distance counts from today's and carries on the same way.
      {"今年3月和去年3月比", 2026, 6, 15, "2026-03-01..2026-03-31", "2025-03-01..2025-03-31",
       "comparison:two_months_in_query"},
      {"去年11月和12月对比", 2026, 1, 10, "2025-11-01..2025-11-30", "2025-12-01..2025-12-31",
       "comparison:two_months_in_query"},
      {"本月和上个月", 2025, 1, 10, "2024-12-01..2024-12-31", "2025-01-01..2025-01-31", "comparison:current_vs_last_month"},
      {"本月对比上月", 2024, 3, 15, "2024-02-01..2024-02-29", "2024-03-01..2024-03-31", "comparison:current_vs_last_month"},
      {"或确认使用默认：2025-04-16–2025-05-16 对比 2025-03-17–2025-04-15", 2025, 5, 16, "2025-03-17..2025-04-15",
       "2025-04-16..2025-05-16", "comparison:explicit_date_ranges_confirmed"},
      {"2025-04-16至2025-05-16 对比 2025-03-17至2025-04-15", 2025, 5, 16, "2025-03-17..2025-04-15",
       "2025-04-16..2025-05-16", "comparison:explicit_date_ranges_confirmed"},
      {"比较一下差旅花费", 2025, 5, 16, "2025-03-17..2025-04-15", "2025-04-16..2025-05-16",
       "compare:product_default_rolling_windows 用户未指定时间，采用近30天对比再前30天"},
  };
  // Today differs per row, so the clock is pinned before each build. In January 2025, for example,
  // 上个月 has to reach back to December 2024.
  for (const auto& c : cases) {
    set_today(c.y, c.m, c.d);
    const PlanEnvelope env = build_compare_plan(c.question);
    SCOPED_TRACE(c.question);
    // Both optionals are checked fatally, because the lines below read through the plan into its
    // comparison.
    ASSERT_TRUE(env.plan && env.plan->comparison);
    // For the rolling default on 2025-05-16, period_b starts 30 days back on 04-16 and includes
    // today. Period_a ends the day before, on 04-15, and starts 60 days back on 03-17, so the two
    // never share a day.
    EXPECT_EQ(range_of(env.plan->comparison->period_a), c.a);
    EXPECT_EQ(range_of(env.plan->comparison->period_b), c.b);
    EXPECT_EQ(env.alignment_notes.front(), c.note);
  }
  set_today(2025, 5, 16);
  // Asks whose periods cannot be settled: an impossible month, or a comparison word without two
  // usable periods. They get a clarification, not a silent default, unlike 比较一下差旅花费 in the table.
  for (const char* ask : {"13月和4月", "这个月和上个月对比", "同比变化", "对比一下花费"}) {
    const PlanEnvelope env = build_compare_plan(ask);
    EXPECT_TRUE(env.needs_clarification) << ask;
    // The hint is itself a valid question. The same text appears in the table above and resolves
    // to the offered ranges, so a user can confirm by sending it back; changing its wording or its
    // dash means changing the range reader as well.
    EXPECT_EQ(env.hints, (std::vector<std::string>{"或确认使用默认：2025-04-16–2025-05-16 对比 2025-03-17–2025-04-15"}));
  }
  const auto rolling = build_compare_plan("比较一下差旅花费");
  // The span carries a readable label for a period the user never typed, and the mode is custom
  // because the two windows follow no calendar unit.
  EXPECT_EQ(rolling.plan->comparison->period_b.raw_text_spans,
            (std::vector<std::string>{"默认本期 2025-04-16–2025-05-16"}));
  EXPECT_EQ(rolling.plan->comparison->compare_mode, CompareMode::custom);
  // The router sends a two-period question without a comparison word to the builder.
  EXPECT_EQ(QueryRouter::route("本月和上个月"), QueryRoute::Comparison);
  EXPECT_EQ(QueryRouter::route("3月和5月的花费"), QueryRoute::Comparison);
}

// Exercises date arithmetic where it tends to go wrong: 31-day months, January looking back into
// December, leap February and century years.
TEST_F(AlignmentTest, TimeWindowsAcrossMonthAndYearEnds) {
  set_today(2026, 3, 31);
  auto def = resolve_time_window("出差花了多少");
  EXPECT_EQ(def.start, "2026-03-01");
  EXPECT_EQ(def.end, "2026-03-31");
  EXPECT_TRUE(def.used_default_window);
  EXPECT_EQ(def.notes, (std::vector<std::string>{"default_30d"}));

  set_today(2025, 1, 10);
  // On 10 January the previous month lies in the year before, so the year has to step back
  // together with the month.
  auto last = resolve_time_window("上个月的花费");
  EXPECT_EQ(last.start, "2024-12-01");
  EXPECT_EQ(last.end, "2024-12-31");
  EXPECT_EQ(last.confidence, 0.9);
  // 最近 without a number gives no range. The start then holds an error text and the note says that
  // hints are offered; this differs from the default window, which question one gets for naming no
  // time at all.
  auto none = resolve_time_window("最近去了哪些城市");
  EXPECT_FALSE(none.start);
  EXPECT_EQ(none.start.error(), "未能从问题中解析出日期范围。");
  EXPECT_EQ(none.notes, (std::vector<std::string>{"time:none_with_hints"}));
  // An impossible month is a parse failure with its own prefix, so callers can tell it from a
  // question that has no readable range.
  auto bad = resolve_time_window("13月的票");
  ASSERT_FALSE(bad.start);
  EXPECT_TRUE(bad.start.error().starts_with("时间解析失败："));

  set_today(2024, 3, 1);
  // An empty TimeSpec falls back to the same 30 days. From 1 March 2024, 29 days lead back through
  // leap February to 1 February, and one more gives 31 January.
  EXPECT_EQ(effective_date_range(TimeSpec{}), (std::pair<std::string, std::string>{"2024-01-31", "2024-03-01"}));
  EXPECT_EQ(month_range(2024, 12), (AbsoluteDateRange{"2024-12-01", "2024-12-31"}));
  // 2100 is divisible by 100 but not by 400, so it is not a leap year and February ends on the
  // 28th.
  EXPECT_EQ(month_range(2100, 2).end_date, "2100-02-28");

  // The aggregate's clarification offers the three months it speaks of.
  set_today(2026, 5, 31);
  // Three months before 31 May would be 31 February, so the day is clamped to the last of that
  // month, 2026-02-28.
  const auto ask = build_aggregate_plan("出差花了多少", 0.9);
  ASSERT_TRUE(ask.needs_clarification);
  EXPECT_EQ(ask.clarifying_question, "请指定统计的时间范围；或使用默认最近三个月？");
  EXPECT_EQ(ask.hints, (std::vector<std::string>{"默认：2026-02-28 至 2026-05-31"}));
}

// Checks that single characters are not read as keywords inside other words. 过去 contains 去 and 居住证
// and 住址 contain 住, yet none of them makes the question one about travel or a hotel stay.
TEST(SharedAlignment, TimeRolesAndHomeDeparture) {
  EXPECT_EQ(infer_time_role("过去三个月的开票", QueryIntent::aggregate), TimeRole::invoice_billing);
  EXPECT_EQ(infer_time_role("我去上海", QueryIntent::aggregate), TimeRole::travel_departure);
  EXPECT_EQ(infer_time_role("去过", QueryIntent::aggregate), TimeRole::travel_departure);
  // Without a usable keyword the intent decides: a ticket list falls back to the billing date and
  // a trip timeline to the departure date.
  EXPECT_EQ(infer_time_role("居住证", QueryIntent::list_tickets), TimeRole::invoice_billing);
  EXPECT_EQ(infer_time_role("住址", QueryIntent::trip_timeline), TimeRole::travel_departure);
  EXPECT_EQ(infer_time_role("住在哪", QueryIntent::aggregate), TimeRole::hotel_stay);
  EXPECT_EQ(infer_time_role("住", QueryIntent::aggregate), TimeRole::hotel_stay);
  // 出发 alone is not enough, since the next line has it without a home and must be false; the
  // question has to say that the trip starts from home.
  EXPECT_TRUE(query_departs_from_home("从家出发最远的一次"));
  EXPECT_FALSE(query_departs_from_home("出发后飞到北京最远的一次"));
  EXPECT_FALSE(query_departs_from_home("最远的航班"));
  // Two hotel metrics give no result, while a hotel or an all-types metric next to a flight metric
  // does. An unknown name beside a known one gives none either.
  EXPECT_FALSE(metric_default_time_roles({"hotel_amount", "hotel_nights"}));
  EXPECT_TRUE(metric_default_time_roles({"hotel_amount", "flight_amount"}));
  EXPECT_TRUE(metric_default_time_roles({"total_spend_all_types", "flight_amount"}));
  EXPECT_FALSE(metric_default_time_roles({"flight_amount", "nope"}));
  // The lookup is case-sensitive, so a metric name has to be spelled exactly as in the catalogue.
  EXPECT_FALSE(find_metric("Hotel_amount"));
  // Pins the catalogue's size, so adding or removing a metric has to be matched here.
  EXPECT_EQ(metric_catalogue().size(), 12u);
}

// Covers reading a draft from JSON and turning it into an extremum spec. The reader tolerates a
// missing or unknown field but refuses a repeated field or a bare value.
TEST(PlanDraftReading, RepliesAndSpecs) {
  auto none = read_plan_draft(R"({"template_id":"none"})");
  ASSERT_TRUE(none);
  // A reply without a confidence gets 0.72, the same number that align uses as its default
  // threshold.
  EXPECT_EQ(none->confidence, 0.72);
  EXPECT_FALSE(none->place_raw || none->entity || none->depart_from_home);
  // A plain nlohmann parse keeps one of two equal keys without a word, so the repeat has to be
  // noticed during reading; the error then names the field.
  auto dup = read_plan_draft(R"({"confidence":0.5,"confidence":0.6})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `confidence`")) << dup.error();
  EXPECT_TRUE(read_plan_draft(R"({"template_id":"none","reasoning":"x"})"));
  auto bare = read_plan_draft(R"("x")");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().find("struct PlanDraft"), std::string::npos);
  // The array form is read by position, with the template first and the confidence second; fields
  // after the end of the array may be left out.
  auto array = read_plan_draft(R"(["extremum_metric", 0.9])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->confidence, 0.9);

  // The blanks around the entity are dropped when the spec is built, but case is not folded: "MAX"
  // is refused until normalize_draft_token has lowered it. A metric outside the supported ones
  // gives no spec, whatever the other fields say.
  PlanDraft d{.template_id = "extremum_metric", .entity = " flight ", .metric = "distance_km", .agg = "max"};
  EXPECT_EQ(extremum_spec_from_draft(d), (ExtremumMetricSpec{"flight", "distance_km", "max", false}));
  d.agg = "MAX";
  EXPECT_FALSE(extremum_spec_from_draft(d));
  d.agg = normalize_draft_token(d.agg);
  EXPECT_TRUE(extremum_spec_from_draft(d));
  d.metric = "duration";
  EXPECT_FALSE(extremum_spec_from_draft(d));
  EXPECT_EQ(normalize_draft_token(" Flight "), "flight");
  // Tokens are cut to 32 characters, so 40 letters come back as 32. A token of blanks only becomes
  // empty and counts as absent.
  EXPECT_EQ(normalize_draft_token(std::string(40, 'A'))->size(), 32u);
  EXPECT_FALSE(normalize_draft_token("   "));
}

// The earlier turn for the inheritance tests. It leaves the intent at its default, aggregate, and
// sets the city in both the scope and the cluster filter, so a test can see whether a follow-up
// replaces both.
QueryPlan previous_aggregate() {
  QueryPlan p;
  p.metrics = {"total_spend_all_types"};
  p.dimensions = {"city"};
  p.time = TimeSpec{TimeRole::invoice_billing, AbsoluteDateRange{"2026-06-01", "2026-06-30"}, {"6月"}};
  p.scopes.city = "北京";
  p.scopes.cluster_filter.city = "北京";
  return p;
}

// An earlier comparison of March with April 2025. Its own time stays unset, so a range found in a
// follow-up plan can only come from one of the two periods.
QueryPlan previous_compare() {
  QueryPlan p;
  p.intent = QueryIntent::compare;
  p.comparison = ComparisonSpec{TimeSpec{TimeRole::invoice_billing, AbsoluteDateRange{"2025-03-01", "2025-03-31"}, {}},
                                TimeSpec{TimeRole::invoice_billing, AbsoluteDateRange{"2025-04-01", "2025-04-30"}, {}},
                                CompareMode::two_fixed_ranges};
  return p;
}

// Checks what a follow-up takes over. A bare change of city inherits intent and time from the
// previous plan and swaps the city in both places, but keeps its own row limit of 7.
TEST(FollowUps, InheritanceAndComparePeriods) {
  QueryPlan fresh;
  fresh.intent = QueryIntent::list_tickets;
  fresh.limits.max_rows = 7;
  auto markers = apply_plan_inheritance("那上海呢", fresh, previous_aggregate());
  EXPECT_EQ(markers, (std::vector<std::string>{"inherit:replace_city"}));
  EXPECT_EQ(fresh.intent, QueryIntent::aggregate);
  EXPECT_EQ(fresh.time, previous_aggregate().time);
  EXPECT_EQ(fresh.scopes.city, "上海");
  EXPECT_EQ(fresh.scopes.cluster_filter.city, "上海");
  EXPECT_EQ(fresh.limits.max_rows, 7u);

  // An all-time plan has no absolute range either, so it could be mistaken for one that lacks a
  // time. The "all_time" span blocks the inheritance, and the plan has to stay exactly as it was.
  QueryPlan all_time;
  all_time.time.raw_text_spans = {"all_time"};
  const QueryPlan before = all_time;
  EXPECT_EQ(apply_plan_inheritance("看看明细", all_time, previous_aggregate()),
            (std::vector<std::string>{"inherit:skipped_all_time"}));
  EXPECT_EQ(all_time, before);

  struct Case {
    const char* question;
    const char* range;
    QueryIntent intent;
    std::uint32_t rows;
  };
  // A follow-up picks a period by label (周期A, 上期 and 本期) or by a month that the period covers. 6月
  // lies in neither period, so no range is inherited, yet intent and row limit are still set: 200
  // rows for a ticket list and 50 for a timeline.
  for (const Case& c : {Case{"周期A的票据明细", "2025-03-01..2025-03-31", QueryIntent::list_tickets, 200},
                        Case{"看看4月的行程", "2025-04-01..2025-04-30", QueryIntent::trip_timeline, 50},
                        Case{"上期的明细", "2025-03-01..2025-03-31", QueryIntent::list_tickets, 200},
                        Case{"本期的出差单元", "2025-04-01..2025-04-30", QueryIntent::trip_timeline, 50},
                        Case{"6月的明细", "none", QueryIntent::list_tickets, 200}}) {
    QueryPlan p;
    inherit_compare_period(c.question, p, previous_compare());
    SCOPED_TRACE(c.question);
    EXPECT_EQ(range_of(p.time), c.range);
    EXPECT_EQ(p.intent, c.intent);
    EXPECT_EQ(p.limits.max_rows, c.rows);
    // The follow-up looks at one period, so the comparison must not be carried along with it.
    EXPECT_FALSE(p.comparison);
  }
  QueryPlan april;
  inherit_compare_period("看看4月的行程", april, previous_compare());
  // The span becomes the month the user typed, while the time role still comes from the chosen
  // period.
  EXPECT_EQ(april.time.raw_text_spans, (std::vector<std::string>{"4月"}));
  EXPECT_EQ(april.time.role, TimeRole::invoice_billing);
  EXPECT_EQ(april.scopes.scope_mode, ScopeMode::trip_cluster);

  // Only the month number is compared, with no year. 2024-12-20 to 2025-01-18 therefore covers 12
  // and 1, although the end month is the smaller number, but not 2.
  EXPECT_TRUE(range_covers_month({"2024-12-20", "2025-01-18"}, 12));
  EXPECT_TRUE(range_covers_month({"2024-12-20", "2025-01-18"}, 1));
  EXPECT_FALSE(range_covers_month({"2024-12-20", "2025-01-18"}, 2));
  // The whole number before 月 has to be a valid month. 13月 is neither read as 3月 nor skipped in
  // favour of the later 5月.
  EXPECT_EQ(month_in_query("13月和5月"), std::nullopt);
}

}  // namespace
}  // namespace kvr::ai::plan

namespace kvr::ai::plan {
namespace {

// Pins the router's precedence between keywords. Small wording changes matter: 机票 goes to
// Aggregate but 高铁票 to Timeline, and 行程发票 to TicketList but 行程明细 to Timeline.
TEST(KeywordRouter, RoutesAndInheritedScenes) {
  struct Case {
    const char* question;
    QueryRoute route;
  };
  // The rows with a bracketed note are follow-ups. An inherited scene decides when the question
  // itself names no stronger route, a comparison word beats it, and a drill-down to the detail
  // list wins even next to an inherited scene.
  for (const Case& c : {Case{"这个月的机票", QueryRoute::Aggregate}, Case{"这个月的高铁票", QueryRoute::Timeline},
                        Case{"3月的车票", QueryRoute::Timeline}, Case{"列出机票", QueryRoute::Aggregate},
                        Case{"列出高铁票", QueryRoute::Timeline}, Case{"行程发票", QueryRoute::TicketList},
                        Case{"行程明细", QueryRoute::Timeline}, Case{"出差城市分布", QueryRoute::Aggregate},
                        Case{"去了哪些城市", QueryRoute::Aggregate}, Case{"上次去北京是什么时候", QueryRoute::Timeline},
                        Case{"我在哪个城市", QueryRoute::Fallback}, Case{"酒店住宿有问题吗", QueryRoute::Anomaly},
                        Case{"本月花费（继承场景：行程分布）", QueryRoute::TripDistribution},
                        Case{"对比上月（继承场景：行程分布）", QueryRoute::Comparison},
                        Case{"上海（下钻：明细列表）", QueryRoute::TicketList},
                        Case{"上海（继承场景：其他；下钻：明细列表）", QueryRoute::TicketList}}) {
    EXPECT_EQ(QueryRouter::route(c.question), c.route) << c.question;
  }
  // Months read as one period are one period unless a comparison word sets
  // them against each other; months with a gap, or of two years, compare.
  for (const Case& c : {Case{"去年3月至5月的出差花了多少", QueryRoute::Aggregate},
                        Case{"今年3月和4月的机票花了多少", QueryRoute::Aggregate},
                        Case{"去年12月到今年2月花了多少钱", QueryRoute::Aggregate},
                        Case{"3月和4月的花费", QueryRoute::Aggregate},
                        Case{"今年1-3月的行程", QueryRoute::Timeline},
                        Case{"3月和4月的机票占比", QueryRoute::Aggregate},
                        Case{"3月和4月比一下", QueryRoute::Comparison},
                        Case{"今年3月和去年3月比", QueryRoute::Comparison},
                        Case{"今年3月和4月哪个花得多", QueryRoute::Comparison},
                        Case{"3月到5月相比去年同期", QueryRoute::Comparison},
                        Case{"3月和5月的花费", QueryRoute::Comparison},
                        Case{"今年3月和去年3月的花费", QueryRoute::Comparison},
                        Case{"本月和上个月", QueryRoute::Comparison}}) {
    EXPECT_EQ(QueryRouter::route(c.question), c.route) << c.question;
  }
  // 哪个 here asks for a hotel within one period. In the table, 今年3月和4月哪个花得多 sets the two months
  // against each other, so the word alone must not mean a comparison.
  EXPECT_NE(QueryRouter::route("去年3月到5月哪个酒店最贵"), QueryRoute::Comparison);
  // Both a period and a place are required; the two lines below each take one of them away.
  EXPECT_TRUE(is_place_visit_in_period_question("今年去过杭州吗"));
  EXPECT_FALSE(is_place_visit_in_period_question("去过杭州吗"));
  EXPECT_FALSE(is_place_visit_in_period_question("今年去过吗"));
}

TEST_F(AlignmentTest, ListTimelineWizardAndHotelBuilders) {
  set_today(2026, 3, 31);
  // The confidence of 0.92 equals the threshold and still yields a plan, so only a value below the
  // threshold asks for confirmation.
  const auto recent = build_ticket_list_plan("列出最近的票据", QueryIntent::list_tickets, 0.92);
  ASSERT_TRUE(recent.plan);
  EXPECT_EQ(recent.alignment_notes, (std::vector<std::string>{"list_tickets:implicit_archive_order", "time:none_with_hints",
                                                              "list_tickets:default_30d"}));
  EXPECT_EQ(recent.confidence, 0.92);
  EXPECT_EQ(recent.plan->limits.max_rows, 200u);
  const auto plain = build_ticket_list_plan("上海的票据清单", QueryIntent::list_tickets, 0.72);
  EXPECT_EQ(plain.alignment_notes, (std::vector<std::string>{"list_tickets:implicit_archive_order", "default_30d",
                                                             default_window_note()}));
  EXPECT_EQ(plain.confidence, 0.85);
  // A ticket list sets the city on the scope alone. The timeline further down also sets it on the
  // cluster filter, since its rows are trips rather than single tickets.
  EXPECT_EQ(plain.plan->scopes.city, "上海");
  EXPECT_FALSE(plain.plan->scopes.cluster_filter.city);

  // The month is explicit, but a timeline scores 0.9 and the threshold is 0.92, so the builder
  // asks and offers the range it read as a hint.
  const auto strict = build_ticket_list_plan("2026年3月的行程", QueryIntent::trip_timeline, 0.92);
  EXPECT_EQ(strict.clarifying_question, "为更准确统计，请确认要查询的日期范围？");
  EXPECT_EQ(strict.hints, (std::vector<std::string>{"推测范围：2026-03-01 至 2026-03-31"}));
  const auto timeline = build_ticket_list_plan("2026年3月上海的行程", QueryIntent::trip_timeline, 0.72);
  ASSERT_TRUE(timeline.plan);
  EXPECT_EQ(timeline.confidence, 0.9);
  EXPECT_EQ(timeline.plan->scopes.city, "上海");
  EXPECT_EQ(timeline.plan->scopes.cluster_filter.city, "上海");

  // The trailing note is left out of the resolved text and of the clarification's question.
  const auto unreadable = build_trip_distribution_plan("行程分布：13月（来自向导）", 0.72);
  ASSERT_TRUE(unreadable.needs_clarification);
  EXPECT_EQ(unreadable.source_query, "行程分布：13月");
  EXPECT_TRUE(unreadable.clarifying_question->ends_with("请补充统计区间（例如「行程分布：2026-06-01 至 2026-06-30」）。"));
  EXPECT_EQ(unreadable.hints, (std::vector<std::string>{"可尝试：当月 / 上月 / 2026年6月"}));
  EXPECT_EQ(build_trip_distribution_plan("行程分布：2026年6月", 0.95).clarifying_question, "请确认行程分布的统计区间？");
  // A scene name without a range is not an error like 13月: it takes the default window, scores
  // 0.88 and carries the note about the default.
  const auto bare = build_trip_distribution_plan("行程分布", 0.72);
  ASSERT_TRUE(bare.plan);
  EXPECT_EQ(bare.confidence, 0.88);
  EXPECT_EQ(bare.alignment_notes,
            (std::vector<std::string>{"default_30d", "trip_distribution:wizard_query", default_window_note()}));
  EXPECT_EQ(build_anomaly_scan_plan("异常扫描：2026年6月", 0.95).clarifying_question, "请确认异常扫描的票据范围？");

  // 魔都 is a nickname of Shanghai, so the place is mapped to its city name before it goes into the
  // plan.
  const auto hotels = build_hotel_history_plan("我之前在魔都住过哪些酒店");
  ASSERT_TRUE(hotels.plan);
  EXPECT_EQ(hotels.plan->scopes.city, "上海");
  EXPECT_EQ(hotels.plan->scopes.cluster_filter.city, "上海");
  EXPECT_EQ(hotels.plan->limits.max_rows, 50u);
  EXPECT_EQ(hotels.plan->scopes.extra_filters["hotel_history"], true);
  EXPECT_EQ(hotels.confidence, 0.93);
}

// The place in the question is looked up in recorded activities. 杭州 matches the end city of all
// three rows and counts as one place, while 西湖 fits two different hotels, so the user has to
// choose.
TEST_F(AlignmentTest, LastVisitResolvesThePlace) {
  for (const char* sql :
       {"INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, end_city, end_location) VALUES "
        "('a1', 'flight', '2026-01-02', '杭州', '杭州东站')",
        "INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, end_city, end_location) VALUES "
        "('a2', 'hotel_stay', '2026-01-02', '杭州', '西湖国宾馆')",
        "INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, end_city, end_location) VALUES "
        "('a3', 'hotel_stay', '2026-01-03', '杭州', '西湖宾馆')"})
    ASSERT_TRUE(conn_.exec(sql));
  const auto found = align("上次去杭州是什么时候");
  ASSERT_TRUE(found.plan);
  EXPECT_EQ(found.plan->intent, QueryIntent::trip_timeline);
  EXPECT_EQ(found.plan->scopes.extra_filters["location_keyword"], "杭州");
  // This flag is the string "true", unlike the JSON boolean in the hotel_history filter, so code
  // that reads it has to compare text.
  EXPECT_EQ(found.plan->scopes.extra_filters["resolved_location_keyword"], "true");
  EXPECT_EQ(found.alignment_notes, (std::vector<std::string>{"location_last_visit_resolved:杭州"}));
  EXPECT_EQ(found.confidence, 0.92);

  const auto ambiguous = align("上次去西湖是什么时候");
  EXPECT_TRUE(ambiguous.needs_clarification);
  EXPECT_EQ(ambiguous.hints, (std::vector<std::string>{"西湖国宾馆", "西湖宾馆"}));
  EXPECT_EQ(ambiguous.alignment_notes, (std::vector<std::string>{"place_resolve:ambiguous:2_candidates"}));

  // A rule keyword wins over a confident draft; a draft place needs 0.82 without the rule.
  PlanDraft draft{.template_id = "last_visit_place", .confidence = 0.99, .place_raw = "拉萨"};
  EXPECT_EQ(align("上次去杭州是什么时候", 0.72, draft).alignment_notes.front(), "location_last_visit_resolved:杭州");
  // Exactly 0.82 is enough and 0.81 is not. No inserted row mentions 拉萨, so the "not_found" note
  // proves that the place was taken from the draft and looked up; below the limit the draft is
  // ignored and the question falls back to RAG.
  draft.confidence = 0.82;
  const auto drafted = align("拉萨", 0.72, draft);
  EXPECT_EQ(drafted.alignment_notes, (std::vector<std::string>{"place_resolve:not_found:拉萨"}));
  EXPECT_EQ(drafted.hints, std::vector<std::string>{});
  draft.confidence = 0.81;
  EXPECT_EQ(align("拉萨", 0.72, draft).alignment_notes.front(), "rag:query_router_fallback");
}

}  // namespace
}  // namespace kvr::ai::plan
