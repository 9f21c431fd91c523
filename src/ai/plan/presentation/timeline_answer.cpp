// The answers of a trip timeline: the farthest flight, the routes taken often,
// the last visit to a place, and the trip overview.
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/presentation/template_answer_parts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

namespace kvr::ai::plan::presentation {

namespace {

// Turns a trip timeline result into Chinese Markdown text plus a structured payload.
// render_timeline_answer looks at the plan's extra filters and hands the result to one of four
// builders, with the trip overview as the fallback. Each builder puts together a headline, a body
// and a timeline payload and passes them to make_answer; the three special builders return early
// with a not-found text when there are no items. The farthest-flight and last-visit builders read
// just the first item, so they depend on the order in which items arrive. period_label gives the
// period wording, with a generic phrase when the plan has no absolute range.
std::string period_label(const QueryPlan& plan) {
  if (!plan.time.absolute_range) return "查询期间";
  return format_period_label(plan.time.absolute_range->start_date, plan.time.absolute_range->end_date);
}

// total_count comes from hit_count, not from items.size(). Passing nullopt as the keyword makes
// the serializer leave out location_keyword.
TimelineStructured timeline_payload(const TripTimelineResult& t, std::optional<std::string> keyword) {
  return TimelineStructured{t.items, static_cast<std::int64_t>(t.hit_count), std::move(keyword)};
}

// No distances are compared here: the first item is taken as the farthest, so the result must
// arrive with the longest flight in front.
InsightResponse farthest_flight_answer(const AnswerContext& ctx, const TripTimelineResult& t,
                                       const ExtremumMetricSpec& request) {
  const std::string period = period_label(ctx.plan);
  if (t.items.empty())
    return make_answer(ctx, ResponseKind::timeline, fmt::format("{}未找到最远航班记录", period),
                       fmt::format("在{}的出差活动记录中，未找到带距离数据的航班航段。请确认 ETL 已写入 "
                                   "`dwd_trip_activity.distance_km`。",
                                   period),
                       {}, timeline_payload(t, std::nullopt));
  const TimelineItem& flight = t.items.front();
  const std::string destination = flight.city_name.value_or("未知");
  std::string content = fmt::format("**{}坐飞机最远的目的地**\n\n- 航线：**{}**\n- 目的地：**{}**\n", period,
                                    flight.cluster_name, destination);
  // Lines for absent values are left out, so an unknown distance never shows as 0. The format
  // rounds to whole kilometres: 1234.6 prints as 1235.
  if (flight.distance_km) content += fmt::format("- 航程距离：约 **{:.0f}** 公里\n", *flight.distance_km);
  content += fmt::format("- 日期：**{}**\n", flight.start_date);
  if (flight.transport_number) content += fmt::format("- 航班：{}\n", *flight.transport_number);
  if (flight.departure_time) content += fmt::format("- 出发时间：{}\n", *flight.departure_time);
  if (flight.arrival_time) content += fmt::format("- 到达时间：{}\n", *flight.arrival_time);
  // depart_from_home only adds a note to the headline; the items are not filtered by it here.
  return make_answer(ctx, ResponseKind::timeline,
                     fmt::format("{}{}坐飞机最远的目的地是{}（{}）", period,
                                 request.depart_from_home ? "（按从常驻地出发的航班航段统计）" : "", destination,
                                 flight.cluster_name),
                     std::move(content), {}, timeline_payload(t, std::nullopt));
}

// Each item stands for one route: cluster_name is the route text and total_tickets the number of
// rides. min_count is used for wording only, so the items must already meet the threshold.
InsightResponse route_frequency_answer(const AnswerContext& ctx, const TripTimelineResult& t,
                                       const RouteFrequencySpec& request) {
  const std::string period = period_label(ctx.plan);
  // Only the exact value "train" picks the rail wording; any other entity is worded as flights.
  const std::string_view entity = request.entity == "train" ? "火车区间" : "航班航线";
  const std::string threshold = request.min_count >= 2 ? fmt::format("至少 {} 次", request.min_count) : "至少 1 次";
  if (t.items.empty())
    return make_answer(ctx, ResponseKind::timeline, fmt::format("{}{}无满足次数条件的记录", period, entity),
                       fmt::format("在{}内，未找到{}乘坐达到{}的记录。", period, entity, threshold), {},
                       timeline_payload(t, std::nullopt));
  std::string content = fmt::format("**{}{}（{}）**\n\n| 航线 | 次数 | 合计金额 |\n| --- | ---: | ---: |\n", period, entity,
                                    threshold);
  std::string names;
  for (const TimelineItem& route : t.items) {
    // An absent amount prints as a dash, which keeps it apart from a real sum of zero.
    content += fmt::format("| {} | {} | {} |\n", route.cluster_name, route.total_tickets,
                           route.total_amount ? "¥" + format_amount_with_commas(*route.total_amount) : "—");
    // The separator is skipped while names is empty, so routes A and B give "A、B".
    names += (names.empty() ? "" : "、") + route.cluster_name;
  }
  return make_answer(ctx, ResponseKind::timeline,
                     fmt::format("{}{}共 {} 条满足{}，分别为：{}", period, entity, t.hit_count, threshold, names),
                     std::move(content), {}, timeline_payload(t, std::nullopt));
}

// The first item is taken as the latest visit, so the result must arrive newest first. The keyword
// goes into the payload on the empty path too.
InsightResponse last_visit_answer(const AnswerContext& ctx, const TripTimelineResult& t, const std::string& keyword) {
  if (t.items.empty())
    return make_answer(ctx, ResponseKind::timeline, fmt::format("未找到前往「{}」的记录", keyword),
                       fmt::format("在出差活动记录（dwd_trip_activity）中未找到与「{}」相关的到达记录。", keyword), {},
                       timeline_payload(t, keyword));
  const TimelineItem& visit = t.items.front();
  // Without a city name, the place line falls back to the keyword that was searched for.
  std::string content = fmt::format("**最近一次前往「{}」**\n\n- 日期：**{}**\n- 地点：{}\n", keyword, visit.start_date,
                                    visit.city_name.value_or(keyword));
  if (visit.transport_type) {
    const std::string_view word = *visit.transport_type == "flight" ? "✈️ 航班" : "🚄 火车";
    content += visit.transport_number ? fmt::format("- 交通：{} {}\n", word, *visit.transport_number)
                                      : fmt::format("- 交通：{}\n", word);
  }
  if (visit.hotel_name) content += fmt::format("- 入住酒店：{}\n", *visit.hotel_name);
  if (visit.departure_time) content += fmt::format("- 出发时间：{}\n", *visit.departure_time);
  if (visit.arrival_time) content += fmt::format("- 到达时间：{}\n", *visit.arrival_time);
  if (visit.check_out_date) content += fmt::format("- 退房日期：{}\n", *visit.check_out_date);
  // A stay of 0 nights gets no line, just like an unknown one.
  if (visit.stay_nights && *visit.stay_nights >= 1) content += fmt::format("- 入住晚数：{} 晚\n", *visit.stay_nights);
  return make_answer(ctx, ResponseKind::timeline, fmt::format("最近一次前往「{}」：{}", keyword, visit.start_date),
                     std::move(content), {}, timeline_payload(t, keyword));
}

// Has no early return for an empty result: the headline, the totals and the table header are still
// written, and the insight part says that there is no data. The trip count is hit_count, while
// tickets, amount, nights and cities are summed over the items.
InsightResponse trip_overview_answer(const AnswerContext& ctx, const TripTimelineResult& t) {
  const std::int64_t total = static_cast<std::int64_t>(t.hit_count);
  std::int64_t tickets = 0;
  double amount = 0;
  std::int64_t nights = 0;
  std::set<std::string> cities;  // sorted, so the three named are stable
  for (const TimelineItem& item : t.items) {
    tickets += item.total_tickets;
    // A trip without an amount adds nothing to the sum but still counts as a trip in the average
    // below.
    if (item.total_amount) amount += *item.total_amount;
    nights += item.hotel_nights;
    if (item.city_name) cities.insert(*item.city_name);
  }

  std::vector<std::string> lines;
  if (ctx.plan.time.absolute_range)
    lines.push_back(fmt::format("在{}期间，您共完成了{}段出差行程，涉及{}张票据，总金额为{}元。", period_label(ctx.plan), total,
                                tickets, format_amount_with_commas(amount)));
  else
    lines.push_back(fmt::format("查询期间您共完成了{}段出差行程，涉及{}张票据，总金额为¥{}。", total, tickets,
                                format_amount_plain(amount)));
  lines.emplace_back("\n📊 **概要信息**");
  lines.emplace_back();
  lines.push_back(fmt::format("- 行程段数：{}", total));
  lines.push_back(fmt::format("- 票据张数：{}", tickets));
  lines.push_back(fmt::format("- 总金额：¥{}", format_amount_with_commas(amount)));
  if (nights >= 1) lines.push_back(fmt::format("- 累计住宿：{} 晚", nights));
  if (!t.items.empty()) {
    std::vector<std::string> overview = {"\n🗺️ **行程概览**", ""};
    for (std::size_t i = 0; i < t.items.size(); ++i) {
      const TimelineItem& item = t.items[i];
      const std::string range = format_date_range_with_weekdays(item.start_date, item.end_date);
      const std::string route = describe_trip_route(item);
      // A trip whose route text is empty is listed with its dates alone. Numbering starts at 1.
      overview.push_back(route.empty() ? fmt::format("行程{}：{}", i + 1, range)
                                       : fmt::format("行程{}：{}，{}。", i + 1, range, route));
    }
    lines.push_back(join_lines(overview));
    lines.push_back(render_trip_detail_table(t.items));
  }
  lines.emplace_back("\n💡 **行程洞察**");
  lines.emplace_back();
  // Guards the division below: with no trips there is no average to give. An amount of 1000 over 4
  // trips gives 250 per trip.
  if (total > 0) {
    std::string named;
    std::size_t shown = 0;
    // Names at most three cities. shown++ yields 0 for the first one, so it gets no separator.
    // With five cities, three are named, 等 follows, and the sentence still states 5.
    for (const std::string& city : cities) {
      if (shown == 3) break;
      named += (shown++ ? "、" : "") + city;
    }
    if (cities.size() > 3) named += " 等";
    lines.push_back(fmt::format(
        "平均每段行程花费约 ¥{}。您近期出差主要涉及 {} 个城市（{}）。建议关注高频目的地的住宿和交通成本优化。",
        format_amount_plain(amount / static_cast<double>(total)), cities.size(), named));
  } else {
    lines.emplace_back("当前查询期间暂无行程数据，建议调整查询时间范围。");
  }

  std::vector<std::string> rows;
  // The table stops at ten rows, while the trip list above and the payload take every item.
  for (std::size_t i = 0; i < t.items.size() && i < 10; ++i) {
    const TimelineItem& item = t.items[i];
    rows.push_back(fmt::format("| {} | {} | {} | {} | {} |", item.cluster_name, item.start_date, item.end_date,
                               item.city_name.value_or("-"), item.total_tickets));
  }
  // The column names appear twice, in the Markdown header and in the column list. Both must keep
  // the order of the cells written in the loop above.
  AnswerTable table{"出差行程",
                    "| 行程名称 | 开始日期 | 结束日期 | 城市 | 票据数 |\n|----------|----------|----------|------|--------|\n" +
                        join_lines(rows),
                    {"行程名称", "开始日期", "结束日期", "城市", "票据数"}};
  return make_answer(ctx, ResponseKind::timeline, fmt::format("查询区间内共 {} 次出差行程", total), join_lines(lines),
                     {std::move(table)}, timeline_payload(t, std::nullopt));
}

}  // namespace

// The order of the tests is the priority: an extremum request wins over a route frequency request,
// and both win over a location keyword. filters refers into ctx, which lives until the chosen
// builder returns.
InsightResponse render_timeline_answer(AnswerContext ctx, const TripTimelineResult& timeline) {
  const nlohmann::json& filters = ctx.plan.scopes.extra_filters;
  if (const auto request = ExtremumMetricSpec::deserialize(filters)) return farthest_flight_answer(ctx, timeline, *request);
  if (const auto request = RouteFrequencySpec::deserialize(filters)) return route_frequency_answer(ctx, timeline, *request);
  if (filters.is_object()) {
    const auto it = filters.find("location_keyword");
    // The type test comes before get<std::string>(), which throws on a value that is not a string.
    // Such a keyword is ignored and the overview is given instead.
    if (it != filters.end() && it->is_string())
      return last_visit_answer(ctx, timeline, it->get<std::string>());
  }
  return trip_overview_answer(ctx, timeline);
}

}  // namespace kvr::ai::plan::presentation
