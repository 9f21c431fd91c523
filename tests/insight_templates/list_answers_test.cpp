// The ticket-list and timeline answers: the choice among them by the plan's
// extra filters and the exact texts of each.
#include "ai/plan/executor.h"
#include "ai/plan/insight_response.h"
#include "ai/plan/presentation/template_answers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvr::ai::plan::presentation {
namespace {

using nlohmann::json;

// Feeds hand-built payloads and plans to render_template_markdown and compares the answers with
// exact texts, so a changed space or line break in a template fails here. render wraps the payload
// in an execution result, checks that the response also serialises to JSON and is of the ticket or
// timeline kind, and takes the InsightAnswer out of the body; std::get throws if the body holds
// something else. The small builders fill just the fields a case needs and leave the rest at their
// defaults, because absent values select much of the wording. The tests share no state and can run
// in any order.
InsightAnswer render(const QueryPlan& plan, PlanExecutionPayload payload) {
  PlanExecutionResult r;
  r.payload = std::move(payload);
  InsightResponse response = render_template_markdown(plan, r, "问题");
  EXPECT_NO_THROW(build_insight_response_json(response));
  EXPECT_TRUE(response.kind == ResponseKind::tickets || response.kind == ResponseKind::timeline);
  return std::get<InsightAnswer>(response.body);
}

// Sets nothing but the extra filters. Without time.absolute_range the texts speak of 查询期间, so a
// test that wants a named period has to set the range itself.
QueryPlan plan_with(json filters) {
  QueryPlan plan;
  plan.scopes.extra_filters = std::move(filters);
  return plan;
}

TicketListItem ticket(std::string type, std::string date, std::optional<double> amount) {
  TicketListItem t;
  // The id is joined before type and date are moved from below; after the moves both strings would
  // be unspecified. Two tickets of the same type and date get the same id.
  t.ticket_record_id = type + date;
  t.line_type = std::move(type);
  t.biz_date = std::move(date);
  t.amount = amount;
  return t;
}

// Returns a reference into the answer, so the answer must outlive its use. It throws
// std::bad_variant_access if the structured part belongs to a timeline.
const TicketsStructured& tickets_of(const InsightAnswer& a) { return std::get<TicketsStructured>(a.structured); }

TEST(TicketsAnswerChoice, FiltersAndAllHotelLists) {
  // One list is all hotel and the other all train. Rows that use the train list show that the
  // filter alone picked the answer, since the items would not suggest a hotel one.
  const TicketListResult hotels{{}, {}, {ticket("hotel", "2025-01-01", 1)}, 1};
  const TicketListResult trains{{}, {}, {ticket("train", "2025-01-01", 1)}, 1};
  struct Case {
    json filters;
    const TicketListResult& list;
    std::optional<std::string> compliance;  // absent: not the compliance answer
    bool history;
  };
  // A known hotel_compliance text wins over the hotel_no_folio and hotel_history flags, even when
  // they disagree: missing_invoice with hotel_no_folio true still gives hotel_no_invoice. The text
  // is case-sensitive, and the history flag must be a JSON boolean, as the text "true" does not
  // count. With no filter, a list of hotel tickets alone gives the history answer.
  const std::vector<Case> cases = {
      {{{"hotel_compliance", "missing_folio"}, {"hotel_no_folio", false}}, trains, "hotel_no_folio", false},
      {{{"hotel_compliance", "hotel_no_invoice"}, {"hotel_history", true}}, trains, "hotel_no_invoice", false},
      {{{"hotel_compliance", "missing_invoice"}, {"hotel_no_folio", true}}, trains, "hotel_no_invoice", false},
      {{{"hotel_no_folio", true}}, trains, "hotel_no_folio", false},
      {{{"hotel_compliance", "Missing_Folio"}}, trains, std::nullopt, false},
      {{{"hotel_history", true}}, trains, std::nullopt, true},
      {{{"hotel_history", "true"}}, trains, std::nullopt, false},
      {json::object(), hotels, std::nullopt, true},
      {json::object(), TicketListResult{}, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const InsightAnswer a = render(plan_with(cases[i].filters), cases[i].list);
    EXPECT_EQ(tickets_of(a).compliance_check, cases[i].compliance) << i;
    // The history answer is recognised by its summary prefix; the plain list starts with 票据列表
    // instead. The comparison runs in both directions, so a history answer where none is expected
    // fails too.
    EXPECT_EQ(a.interpretation.summary_line.starts_with("住宿列表"), cases[i].history) << i;
  }
}

TEST(TicketListAnswer, EmptyAndTypedLists) {
  const InsightAnswer empty = render(QueryPlan{}, TicketListResult{});
  EXPECT_EQ(empty.content, "查询期间共找到 0 张票据，总金额为 ¥0.00。\n\n📊 **概要信息**\n\n- 票据总数：0 张\n- 票据总金额：¥0.00\n"
                           "\n💡 **洞察**\n\n当前查询期间暂无票据数据，建议调整查询时间范围或检查数据同步状态。");
  // With no rows the table ends in a line break after the ruler, whereas a table with rows, as
  // checked below, ends without one.
  EXPECT_EQ(empty.tables[0].markdown, "| 类型 | 数量 |\n|------|------|\n");

  TicketListResult list;
  // The hotel ticket has no amount: it adds nothing to the total, 553 + 120.25 = 673.25, yet still
  // counts in the average, 673.25 / 3 = 224.42.
  list.items = {ticket("train", "2042-08-03", 553), ticket("hotel", "2042-08-01", {}), ticket("train", "2042-08-02", 120.25)};
  list.total_count = 3;
  const InsightAnswer a = render(QueryPlan{}, list);
  EXPECT_TRUE(a.content.starts_with("查询期间共找到 3 张票据，总金额为 ¥673.25。\n\n📊 **概要信息**\n\n- 票据总数：3 张\n"
                                    "- 票据总金额：¥673.25\n- 类型分布：\n  - 火车票：2 张\n  - hotel：1 张\n\n💡 **洞察**\n\n"
                                    "平均每张票据金额约 ¥224.42。火车票 是数量最多的票据类型。建议定期整理票据，关注大额票据的合规性。\n"
                                    "\n🧾 **票据明细**\n"));
  // The table keeps the raw type names, while the text above shows train as 火车票. Its rows put
  // train before hotel, unlike the structured map, which sorts by key.
  EXPECT_EQ(a.tables[0].markdown, "| 类型 | 数量 |\n|------|------|\n| train | 2 |\n| hotel | 1 |");
  EXPECT_EQ(a.interpretation.summary_line, "票据列表：共 3 张票据");
  EXPECT_EQ(tickets_of(a).type_distribution, (std::map<std::string, std::int32_t>{{"hotel", 1}, {"train", 2}}));

  // The count comes from total_count and not from the items: 4 without any items takes the wording
  // for a filled list, with an average of 0 / 4 and an empty type name.
  TicketListResult counted_only;
  counted_only.total_count = 4;
  EXPECT_TRUE(render(QueryPlan{}, counted_only).content.ends_with("平均每张票据金额约 ¥0.00。 是数量最多的票据类型。建议定期整理票据，关注大额票据的合规性。"));
}

TEST(HotelComplianceAnswer, AllMatchedAndMissingFolios) {
  TicketListResult matched;
  // Folios were scanned and no item is listed as lacking an invoice, which selects the all-matched
  // text: 0 of 12.
  matched.hotel_folio_scanned = 12;
  const InsightAnswer m = render(plan_with({{"hotel_compliance", "missing_invoice"}}), matched);
  EXPECT_EQ(m.content, "已扫描 **12** 张酒店水单，均已关联发票，符合「水单 + 发票」报销要求。\n\n📊 **概要信息**\n\n"
                       "- 酒店水单总数：12 张\n- 缺少发票：0 张\n\n💡 **洞察**\n\n当前库内酒店住宿水单均已配对发票，可直接用于报销归档。");
  EXPECT_EQ(m.interpretation.summary_line, "酒店发票合规：0/12 张水单缺少发票");
  EXPECT_EQ(tickets_of(m).type_distribution, (std::map<std::string, std::int32_t>{{"hotel_folio", 0}}));
  EXPECT_TRUE(m.tables.empty());

  TicketListResult invoices;
  TicketListItem a = ticket("hotel_invoice", "2043-02-10", 688);
  // There is no hotel_name here, so the provider stands in for it, trimmed of its spaces and
  // preferred to ticket_name.
  a.service_provider = "  锦江之星  ";
  a.ticket_name = "票";
  a.dest_city = "苏州";
  a.end_date = "2043-02-12";
  a.invoice_number = "8801";
  TicketListItem b = ticket("hotel_invoice", "2043-01-05", {});
  b.hotel_name = "汉庭";
  // A blank origin_city still counts as given: the city shows as "-" and dest_city is not
  // consulted. The other invoice has no origin_city at all and so shows its dest_city, 苏州.
  b.origin_city = " ";
  b.dest_city = "无锡";
  invoices.items = {a, b};
  // With hotel_folio_scanned unset, total_count serves as the scanned figure too, so 55 - 55 = 0
  // are matched. The closing note of 5 unshown fits a limit of 50 rows, 55 - 50, and does not
  // depend on the two items given. Those are listed by check-in date, so the second one comes
  // first.
  invoices.total_count = 55;
  const InsightAnswer n = render(plan_with({{"hotel_no_folio", true}}), invoices);
  EXPECT_EQ(n.content,
            "已扫描 **55** 张酒店发票，其中 **55** 张未找到关联水单（合计 ¥688.00）。\n\n📊 **概要信息**\n\n- 酒店发票总数：55 张\n"
            "- 缺少水单：55 张\n- 缺少水单金额合计：¥688.00\n\n### 缺少水单的酒店发票\n\n"
            "1. **汉庭** | - | 入住 2043-01-05 · 离店 - | - | 发票号 -\n"
            "2. **锦江之星** | 苏州 | 入住 2043-02-10 · 离店 2043-02-12 | ¥688.00 | 发票号 8801\n\n💡 **洞察**\n\n"
            "以上 55 张发票需向酒店索取水单后再提交报销；已关联水单的 0 张无需重复处理。\n"
            "\n🏨 **缺少水单的酒店发票明细**\n\n| 序号 | 酒店 | 城市 | 入住 | 离店 | 金额 | 发票号 |\n"
            "|------|------|------|------|------|------|--------|\n| 1 | 汉庭 | - | 2043-01-05 | - | - | - |\n"
            "| 2 | 锦江之星 | 苏州 | 2043-02-10 | 2043-02-12 | ¥688.00 | 8801 |\n\n*（另有 5 张未展示）*");
  EXPECT_EQ(n.interpretation.summary_line, "酒店水单合规：55/55 张发票缺少水单");

  // The matched figure is scanned minus missing with no floor at zero: 1 - 3 prints as -2.
  TicketListResult fewer_scanned;
  fewer_scanned.hotel_folio_scanned = 1;
  fewer_scanned.total_count = 3;
  EXPECT_TRUE(render(plan_with({{"hotel_compliance", "hotel_no_invoice"}}), fewer_scanned)
                  .content.contains("已关联发票的 -2 张无需重复处理。"));
}

TEST(HotelStayHistoryAnswer, FiguresCitiesAndTable) {
  QueryPlan plan = plan_with({{"hotel_history", true}});
  const InsightAnswer empty = render(plan, TicketListResult{});
  EXPECT_EQ(empty.content, "共找到 0 条住宿记录，总金额 ¥0.00。\n\n📊 **概要信息**\n\n- 住宿次数：0 次\n- 总金额：¥0.00\n"
                           "\n💡 **洞察**\n\n- 当前住宿记录均缺少水单金额，无法计算价位区间。");
  EXPECT_EQ(empty.interpretation.summary_line, "住宿列表：共 0 次入住");

  // The city only changes the opening words. The stays are not filtered again, so 广州 and the stays
  // without a city remain in the table and the total.
  plan.scopes.cluster_filter.city = "深圳";
  TicketListResult stays;
  auto stay = [](std::string date, std::optional<double> amount, std::optional<std::string> city,
                 std::optional<std::string> hotel) {
    TicketListItem t = ticket("hotel", std::move(date), amount);
    t.origin_city = std::move(city);
    t.hotel_name = std::move(hotel);
    return t;
  };
  // Four amounts sum to 2900.40 and average 725.10; the stay without one is left out of the
  // average and the range. Blank and absent cities are missing from the distribution and show as
  // "-". Both hotels have two stays and B店 is named, so a change to how ties are settled shows up
  // here. The table goes by date, not by input order.
  stays.items = {stay("2044-03-09", 1520.4, "深圳", "B店"), stay("2044-03-01", {}, "广州", "A店"),
                 stay("2044-03-05", 380, "深圳", "A店"), stay("2044-03-07", 999, " ", "B店"), stay("2044-03-08", 1, {}, {})};
  // The number of stays comes from this total, also in the type distribution. The 5 stays reported
  // as not shown match 25 less a limit of 20, although all five items given are in the table.
  stays.total_count = 25;
  const InsightAnswer a = render(plan, stays);
  EXPECT_EQ(a.content,
            "共找到 25 条在深圳的住宿记录，总金额 ¥2900.40。\n\n📊 **概要信息**\n\n- 住宿次数：25 次\n"
            "- 总金额：¥2900.40（1 条记录暂无水单金额）\n- 城市分布：\n  - 深圳：2 次\n  - 广州：1 次\n\n💡 **洞察**\n\n"
            "- 入住次数最多的酒店：**B店**（2 次）\n- 单次住宿金额区间：¥1.00 ～ ¥1520.40（有金额记录 4 条，均价 ¥725.10）\n"
            "\n🏨 **住宿明细**\n\n| 序号 | 入住日期 | 离店日期 | 城市 | 酒店 | 金额 |\n|------|----------|----------|------|------|------|\n"
            "| 1 | 2044-03-01 | - | 广州 | A店 | - |\n| 2 | 2044-03-05 | - | 深圳 | A店 | ¥380.00 |\n"
            "| 3 | 2044-03-07 | - | - | B店 | ¥999.00 |\n| 4 | 2044-03-08 | - | - | - | ¥1.00 |\n"
            "| 5 | 2044-03-09 | - | 深圳 | B店 | ¥1520.40 |\n\n*... 还有 5 条住宿记录未显示*");
  EXPECT_EQ(tickets_of(a).type_distribution, (std::map<std::string, std::int32_t>{{"hotel", 25}}));
  EXPECT_FALSE(tickets_of(a).hotel_folio_scanned);
}

TimelineItem trip(std::string name, std::string start, std::string end, std::optional<std::string> city) {
  TimelineItem t;
  // Copied before name is moved on the next line, so the id equals the name.
  t.cluster_id = name;
  t.cluster_name = std::move(name);
  t.start_date = std::move(start);
  t.end_date = std::move(end);
  t.city_name = std::move(city);
  return t;
}

TripTimelineResult timeline_of(std::vector<TimelineItem> items) {
  TripTimelineResult t;
  // The size is read before the vector is moved away; afterwards it could no longer be relied on.
  t.hit_count = items.size();
  t.items = std::move(items);
  return t;
}

TEST(TimelineAnswers, FarthestFlight) {
  const json request = {{"entity", "flight"}, {"metric", "distance_km"}, {"agg", "max"}, {"depart_from_home", true}};
  // Both filters are present, and extremum_metric takes precedence over route_frequency.
  QueryPlan plan = plan_with({{"extremum_metric", request}, {"route_frequency", {{"entity", "train"}, {"min_count", 2}}}});
  // A range covering exactly one calendar month is worded as that month, 2045年9月.
  plan.time.absolute_range = AbsoluteDateRange{"2045-09-01", "2045-09-30"};
  TimelineItem flight = trip("上海 → 乌鲁木齐", "2045-09-12", "2045-09-12", "乌鲁木齐");
  // The half is deliberate: the expected text is 3268, so rounding half up would fail.
  flight.distance_km = 3268.5;
  flight.transport_number = "MU5673";
  flight.departure_time = "09:05";
  const InsightAnswer a = render(plan, timeline_of({flight}));
  EXPECT_EQ(a.content, "**2045年9月坐飞机最远的目的地**\n\n- 航线：**上海 → 乌鲁木齐**\n- 目的地：**乌鲁木齐**\n"
                       "- 航程距离：约 **3268** 公里\n- 日期：**2045-09-12**\n- 航班：MU5673\n- 出发时间：09:05\n");
  EXPECT_EQ(a.interpretation.summary_line, "2045年9月（按从常驻地出发的航班航段统计）坐飞机最远的目的地是乌鲁木齐（上海 → 乌鲁木齐）");

  const InsightAnswer none = render(plan_with({{"extremum_metric", request}}), timeline_of({}));
  EXPECT_EQ(none.content, "在查询期间的出差活动记录中，未找到带距离数据的航班航段。请确认 ETL 已写入 `dwd_trip_activity.distance_km`。");
  EXPECT_EQ(none.interpretation.summary_line, "查询期间未找到最远航班记录");
}

TEST(TimelineAnswers, RouteFrequency) {
  // extremum_metric is a text here and not an object, so it is passed over and route_frequency
  // gets its turn.
  QueryPlan plan = plan_with({{"extremum_metric", "unreadable"}, {"route_frequency", {{"entity", "train"}, {"min_count", 5}}}});
  plan.time.absolute_range = AbsoluteDateRange{"2046-01-01", "2046-12-31"};
  TimelineItem a = trip("上海 → 南京", "", "", {});
  a.total_tickets = 9;
  a.total_amount = 12345.5;
  TimelineItem b = trip("南京 → 上海", "", "", {});
  // No amount is set, which prints as a dash and not as ¥0.00.
  b.total_tickets = 6;
  const InsightAnswer r = render(plan, timeline_of({a, b}));
  EXPECT_EQ(r.content, "**2046-01-01 至 2046-12-31火车区间（至少 5 次）**\n\n| 航线 | 次数 | 合计金额 |\n| --- | ---: | ---: |\n"
                       "| 上海 → 南京 | 9 | ¥12,345.50 |\n| 南京 → 上海 | 6 | — |\n");
  EXPECT_EQ(r.interpretation.summary_line, "2046-01-01 至 2046-12-31火车区间共 2 条满足至少 5 次，分别为：上海 → 南京、南京 → 上海");

  // A minimum below one is raised to one, so -3 reads as 至少 1 次.
  const InsightAnswer none = render(plan_with({{"route_frequency", {{"entity", "flight"}, {"min_count", -3}}}}), timeline_of({}));
  EXPECT_EQ(none.content, "在查询期间内，未找到航班航线乘坐达到至少 1 次的记录。");
  EXPECT_EQ(none.interpretation.summary_line, "查询期间航班航线无满足次数条件的记录");
}

TEST(TimelineAnswers, LastVisit) {
  TimelineItem visit = trip("v", "2047-04-18", "2047-04-20", {});
  visit.transport_type = "train";
  visit.transport_number = "G1";
  visit.hotel_name = "全季";
  visit.check_out_date = "2047-04-20";
  // Zero nights leaves out the line for the length of stay, while the check-out date is still
  // printed.
  visit.stay_nights = 0;
  // The visit has no city name, so the place shown is the keyword itself.
  const InsightAnswer a = render(plan_with({{"location_keyword", "北京"}}), timeline_of({visit}));
  EXPECT_EQ(a.content, "**最近一次前往「北京」**\n\n- 日期：**2047-04-18**\n- 地点：北京\n- 交通：🚄 火车 G1\n- 入住酒店：全季\n"
                       "- 退房日期：2047-04-20\n");
  EXPECT_EQ(a.interpretation.summary_line, "最近一次前往「北京」：2047-04-18");

  const InsightAnswer none = render(plan_with({{"location_keyword", "北京"}}), timeline_of({}));
  EXPECT_EQ(none.content, "在出差活动记录（dwd_trip_activity）中未找到与「北京」相关的到达记录。");
  // Even without a hit the structured part carries the keyword.
  const auto& payload = std::get<TimelineStructured>(none.structured);
  EXPECT_EQ(payload.location_keyword, "北京");
  EXPECT_TRUE(payload.clusters.empty());

  // A keyword that is not a text falls through to the overview.
  EXPECT_EQ(render(plan_with({{"location_keyword", 3}}), timeline_of({})).interpretation.summary_line, "查询区间内共 0 次出差行程");
}

TicketDetail train_leg(std::string date, std::string from, std::string to, double amount) {
  TicketDetail d;
  // Built before the moves below, as in ticket.
  d.ticket_record_id = date + from;
  d.line_type = "train";
  d.biz_date = std::move(date);
  d.origin_city = std::move(from);
  d.dest_city = std::move(to);
  d.amount = amount;
  return d;
}

TEST(TimelineAnswers, TripOverview) {
  QueryPlan plan;
  plan.time.absolute_range = AbsoluteDateRange{"2048-06-01", "2048-06-30"};
  TimelineItem first = trip("上海-杭州", "2048-06-03", "2048-06-05", "杭州");
  first.total_tickets = 3;
  first.total_amount = 1500;
  first.hotel_nights = 2;
  // The legs add up to 146, but the trip's cost stays 1500 because totals come from the trip's own
  // fields. An outward and a return train leg give the wording 高铁往返, and each leg's single date
  // fills both the departure and arrival columns.
  first.ticket_details = {train_leg("2048-06-03", "上海", "杭州", 73), train_leg("2048-06-05", "杭州", "上海", 73)};
  // With no city, amount or legs, its overview line ends after the dates and it gets no detail
  // section. It still counts in the average: 1500 / 2 = 750.
  TimelineItem second = trip("上海-南京", "2048-06-20", "2048-06-20", {});
  second.total_tickets = 1;
  const InsightAnswer a = render(plan, timeline_of({first, second}));
  const std::string legs = "| 类型 | 出发地点 | 出发日期 | 出发时间 | 到达地点 | 到达日期 | 到达时间 | 备注 | 金额 |\n"
                           "|------|----------|----------|----------|----------|----------|----------|------|------|\n"
                           "| 火车 | 上海 | 2048-06-03 | - | 杭州 | 2048-06-03 | - | - | 73.00 |\n"
                           "| 火车 | 杭州 | 2048-06-05 | - | 上海 | 2048-06-05 | - | - | 73.00 |\n";
  EXPECT_EQ(a.content, "在2048年6月期间，您共完成了2段出差行程，涉及4张票据，总金额为1,500.00元。\n\n📊 **概要信息**\n\n"
                       "- 行程段数：2\n- 票据张数：4\n- 总金额：¥1,500.00\n- 累计住宿：2 晚\n"
                       "\n🗺️ **行程概览**\n\n行程1：2048-06-03（周三） ~ 2048-06-05（周五），目的地杭州，高铁往返，住宿2晚。\n"
                       "行程2：2048-06-20（周六） ~ 2048-06-20（周六）\n"
                       "\n📑 **行程明细**\n\n**行程1：**2048-06-03（周三） ~ 2048-06-05（周五），目的地：杭州\n\n" +
                           legs +
                           "\n\n💡 **行程洞察**\n\n平均每段行程花费约 ¥750.00。您近期出差主要涉及 1 个城市（杭州）。"
                           "建议关注高频目的地的住宿和交通成本优化。");
  EXPECT_EQ(a.tables[0].markdown, "| 行程名称 | 开始日期 | 结束日期 | 城市 | 票据数 |\n|----------|----------|----------|------|--------|\n"
                                  "| 上海-杭州 | 2048-06-03 | 2048-06-05 | 杭州 | 3 |\n| 上海-南京 | 2048-06-20 | 2048-06-20 | - | 1 |");
  EXPECT_EQ(a.interpretation.summary_line, "查询区间内共 2 次出差行程");

  const InsightAnswer empty = render(QueryPlan{}, timeline_of({}));
  EXPECT_EQ(empty.content, "查询期间您共完成了0段出差行程，涉及0张票据，总金额为¥0.00。\n\n📊 **概要信息**\n\n- 行程段数：0\n"
                           "- 票据张数：0\n- 总金额：¥0.00\n\n💡 **行程洞察**\n\n当前查询期间暂无行程数据，建议调整查询时间范围。");

  std::vector<TimelineItem> many;
  // Twelve trips over i % 5 give five distinct cities, of which the text names three. The overview
  // runs on to trip 12, but the table has no row for t10, the eleventh. The dates are not real
  // dates, and rendering has to cope with that.
  for (int i = 0; i < 12; ++i) many.push_back(trip(fmt::format("t{}", i), "d", "d", fmt::format("城{}", i % 5)));
  const InsightAnswer big = render(QueryPlan{}, timeline_of(many));
  EXPECT_TRUE(big.content.contains("主要涉及 5 个城市（城0、城1、城2 等）"));
  EXPECT_TRUE(big.content.contains("行程12："));
  EXPECT_FALSE(big.tables[0].markdown.contains("| t10 |"));
}

}  // namespace
}  // namespace kvr::ai::plan::presentation
