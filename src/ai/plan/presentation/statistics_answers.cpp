// The statistics, metric explanation and period comparison answers.
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/presentation/template_answer_parts.h"

#include <fmt/format.h>

#include <cmath>

namespace kvr::ai::plan::presentation {

namespace {

// Writes the markdown for period statistics, a metric explanation and a two-period comparison from
// figures that are already computed. The statistics and comparison answers collect their text in a
// list of lines, join it at the end and add a separate summary table; the metric explanation is a
// single formatted text without a table. Each one finishes in `make_answer`, which receives the
// summary line, the body, the tables and a structured payload. Nothing is kept between calls.
std::string money(double v) { return format_amount_plain(v); }

// A share of the total as a whole percent, the fraction dropped; NaN gives 0.
std::int64_t whole_percent(double part, double total) {
  // The fraction is cut, not rounded: 255 of 1000 gives 25.
  const double v = part / total * 100.0;
  // This must come before the cast, because converting a non-finite double to an integer is
  // undefined. Both 0/0 and 5/0 end here as 0.
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::trunc(v));
}

// Zero counts as a rise and gets "+". A negative change gets nothing, since its sign belongs to
// the formatted number.
std::string plus_sign(double change) { return change >= 0 ? "+" : ""; }

// Appends to the caller's list, so both periods of a comparison share one layout. Trips, tickets
// and the total are written even at zero; hotel, flight and train lines need a count of at least
// one.
void add_period_figures(std::vector<std::string>& lines, const PeriodSummary& p) {
  lines.push_back(fmt::format("- 出差次数：{} 次", p.total_trips));
  lines.push_back(fmt::format("- 票据数：{} 张", p.total_tickets));
  lines.push_back(fmt::format("- 总金额：¥{}", money(p.total_amount)));
  if (p.hotel_nights >= 1) lines.push_back(fmt::format("- 酒店住宿：{} 晚，金额 ¥{}", p.hotel_nights, money(p.hotel_amount)));
  if (p.flight_count >= 1) lines.push_back(fmt::format("- 机票：{} 张，金额 ¥{}", p.flight_count, money(p.flight_amount)));
  if (p.train_count >= 1) lines.push_back(fmt::format("- 火车票：{} 张，金额 ¥{}", p.train_count, money(p.train_amount)));
}

}  // namespace

InsightResponse render_statistics_answer(AnswerContext ctx, const StatisticsStructured& t) {
  std::vector<std::string> lines;
  // Without trips the opening sentence speaks of tickets alone, though the bullet below still
  // reports 0 trips.
  if (t.total_trips >= 1)
    lines.push_back(fmt::format("查询期间您共有 {} 次出差行程，涉及 {} 张票据，总金额为 ¥{}。", t.total_trips,
                                t.total_tickets, money(t.total_amount)));
  else
    lines.push_back(fmt::format("查询期间共 {} 张票据，总金额为 ¥{}。", t.total_tickets, money(t.total_amount)));
  // The leading line feed inside an entry becomes a blank line once the entries are joined.
  lines.emplace_back("\n**概要信息**");
  lines.push_back(fmt::format("- 总出差次数：{} 次", t.total_trips));
  lines.push_back(fmt::format("- 总票据数：{} 张", t.total_tickets));
  lines.push_back(fmt::format("- 总金额：¥{}", money(t.total_amount)));
  if (t.hotel_nights >= 1) lines.push_back(fmt::format("- 酒店住宿：{} 晚，金额 ¥{}", t.hotel_nights, money(t.hotel_amount)));
  if (t.flight_count >= 1) lines.push_back(fmt::format("- 机票：{} 张，金额 ¥{}", t.flight_count, money(t.flight_amount)));
  if (t.train_count >= 1) lines.push_back(fmt::format("- 火车票：{} 张，金额 ¥{}", t.train_count, money(t.train_amount)));
  if (t.ride_count >= 1) lines.push_back(fmt::format("- 网约车：{} 次，金额 ¥{}", t.ride_count, money(t.ride_amount)));
  // An empty distribution drops heading and table together, so no header stands without rows.
  if (!t.city_distribution.empty()) {
    lines.emplace_back("\n**城市分布**");
    lines.emplace_back("| 城市 | 出差次数 |");
    lines.emplace_back("|------|----------|");
    // Rows keep the order they arrive in and stop after ten; nothing is sorted here, so the
    // caller's order decides which cities appear.
    for (std::size_t i = 0; i < t.city_distribution.size() && i < 10; ++i)
      lines.push_back(fmt::format("| {} | {} |", t.city_distribution[i].city, t.city_distribution[i].count));
  }
  lines.emplace_back("\n**洞察**");
  // A zero, negative or NaN total takes the no-data sentence. The three shares need not add up to
  // 100: fractions are cut and ride costs are not named.
  if (t.total_amount > 0)
    lines.push_back(fmt::format(
        "从费用结构来看，酒店住宿占总费用的 {}%，机票占 {}%，火车占 {}%。建议关注高频出差城市的住宿成本优化机会。",
        whole_percent(t.hotel_amount, t.total_amount), whole_percent(t.flight_amount, t.total_amount),
        whole_percent(t.train_amount, t.total_amount)));
  else
    lines.emplace_back("当前查询期间暂无费用数据，建议调整查询时间范围或检查数据同步状态。");

  // Repeats just the three headline figures; the category and city lines stay in the body.
  AnswerTable table{"统计摘要",
                    fmt::format("| 指标 | 值 |\n|------|-----|\n| 总出差次数 | {} |\n| 总票据数 | {} |\n| 总金额 | ¥{} |",
                                t.total_trips, t.total_tickets, money(t.total_amount)),
                    {"指标", "值"}};
  // The input record doubles as the payload, so figures in the text and in the structured data
  // come from the same object.
  return make_answer(ctx, ResponseKind::statistics,
                     fmt::format("查询区间内共 {} 张票据，总金额 ¥{}", t.total_tickets, money(t.total_amount)),
                     join_lines(lines), {std::move(table)}, t);
}

InsightResponse render_explain_metric_answer(AnswerContext ctx, const ExplainMetricStructured& m) {
  // The label is used twice, in the title and inside the sample question, so it has to read
  // naturally after "本月".
  std::string content =
      fmt::format("**指标说明：{}**\n\n{}\n\n默认时间语义：{}\n\n如需查询此指标，请使用类似\"本月{}\"的问法。", m.metric_label,
                  m.description, m.default_time_role, m.metric_label);
  return make_answer(ctx, ResponseKind::explain_metric, fmt::format("指标说明：{}", m.metric_label), std::move(content),
                     {}, m);
}

InsightResponse render_comparison_answer(AnswerContext ctx, const ComparisonResult& f) {
  const PeriodSummary& a = f.period_a;
  const PeriodSummary& b = f.period_b;
  const double change = f.total_amount_change;
  // Period A is the base. With A at 2000 and a change of -500 the share is 25.0; the sign is lost
  // here and carried by the direction word. A base of zero or less gives 0.0 instead of a division
  // by zero.
  const double share = a.total_amount > 0 ? std::fabs(change) / a.total_amount * 100.0 : 0.0;
  const std::string_view direction = change > 0 ? "增加" : "减少";
  const double size = std::fabs(change);

  std::vector<std::string> lines;
  lines.push_back(fmt::format("周期对比显示，周期 B 相较于周期 A 总费用{}{:.1f}%，出差次数变化 {} 次。", direction, share,
                              f.trip_count_change));
  lines.push_back(fmt::format("\n**周期 A 概要（{} 至 {}）**", a.start_date, a.end_date));
  add_period_figures(lines, a);
  lines.push_back(fmt::format("\n**周期 B 概要（{} 至 {}）**", b.start_date, b.end_date));
  add_period_figures(lines, b);
  lines.emplace_back("\n**对比明细**");
  lines.emplace_back("| 指标 | 周期 A | 周期 B | 变化 |");
  lines.emplace_back("|------|--------|--------|------|");
  // Counts print their own minus, so only the plus is added: 3 becomes "+3", 0 becomes "+0" and -2
  // stays "-2".
  const auto sign = [](std::int64_t v) { return v >= 0 ? "+" : ""; };
  lines.push_back(fmt::format("| 出差次数 | {} | {} | {}{} |", a.total_trips, b.total_trips, sign(f.trip_count_change),
                              f.trip_count_change));
  lines.push_back(fmt::format("| 票据数 | {} | {} | {}{} |", a.total_tickets, b.total_tickets,
                              sign(f.ticket_count_change), f.ticket_count_change));
  // Here the change keeps its sign, whereas the separate table below writes a direction word and
  // the absolute amount.
  lines.push_back(fmt::format("| 总金额 | ¥{} | ¥{} | {}{} |", money(a.total_amount), money(b.total_amount),
                              plus_sign(change), money(change)));
  lines.push_back(fmt::format("| 酒店住宿 | {} 晚 | {} 晚 | {}{} 晚 |", a.hotel_nights, b.hotel_nights,
                              sign(f.hotel_nights_change), f.hotel_nights_change));
  lines.emplace_back("\n**洞察**");
  // NaN needs its own test: it fails `change > 0` as well and would otherwise fall through to the
  // branch that reports a saving.
  if (change == 0 || std::isnan(change))
    lines.emplace_back("两个周期的总费用基本持平，出差规模保持稳定。");
  else if (change > 0)
    lines.push_back(fmt::format(
        "周期 B 的总费用较周期 A 增加了 {:.1f}%，增加了约 ¥{}。建议分析费用增长的主要原因，是否存在出差频次增加或单次成本上升的情况。",
        share, money(size)));
  else
    lines.push_back(fmt::format(
        "周期 B 的总费用较周期 A 减少了 {:.1f}%，节省了约 ¥{}。费用控制效果良好，可关注成本优化的具体措施。", share,
        money(size)));

  // A shorter version of the detail table in the body, without the hotel nights row.
  AnswerTable table{
      "周期对比",
      fmt::format("| 指标 | 周期 A | 周期 B | 变化 |\n|------|-------|-------|------|\n| 出差次数 | {} | {} | {}{} |\n"
                  "| 票据数 | {} | {} | {}{} |\n| 总金额 | ¥{} | ¥{} | {} ¥{} |",
                  a.total_trips, b.total_trips, sign(f.trip_count_change), f.trip_count_change, a.total_tickets,
                  b.total_tickets, sign(f.ticket_count_change), f.ticket_count_change, money(a.total_amount),
                  money(b.total_amount), direction, money(size)),
      {"指标", "周期 A", "周期 B", "变化"}};

  // Filled by copying, since the result is borrowed and const. The amount change goes in signed,
  // unlike the absolute size used in the sentences.
  ComparisonStructured payload;
  payload.period_a = a;
  payload.period_b = b;
  payload.city_changes = f.city_changes;
  payload.trip_count_change = f.trip_count_change;
  payload.total_amount_change = change;
  payload.hotel_nights_change = f.hotel_nights_change;
  // The summary line names each period by its end date.
  return make_answer(ctx, ResponseKind::comparison,
                     fmt::format("周期对比：{} ¥{} vs {} ¥{}（{} {:.1f}%）", a.end_date, money(a.total_amount), b.end_date,
                                 money(b.total_amount), direction, share),
                     join_lines(lines), {std::move(table)}, std::move(payload));
}

}  // namespace kvr::ai::plan::presentation
