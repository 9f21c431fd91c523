// Template answers of executed plans: the 95th percentile of one answer's
// rendering time over generated executor results of the sizes a large
// database yields (50 trips with their tickets, 200 listed tickets, 300
// anomaly findings, a full trip distribution, statistics and a comparison).
// Rendering only: the results are built here, not read from a database.
#include "ai/plan/executor.h"
#include "ai/plan/presentation/template_answers.h"
#include "support/bench_support.h"

#include <fmt/core.h>

#include <vector>

namespace {

namespace p = kvr::ai::plan;

// Month and day both follow from i and the day stops at 28, so each date exists: 30 gives
// 2027-07-03. Train and hotel fields are filled whatever the type, so a caller picks the kind of
// ticket by type alone.
p::TicketDetail detail(int i, const char* type) {
  p::TicketDetail d;
  d.ticket_record_id = fmt::format("t{}", i);
  d.line_type = type;
  d.biz_date = fmt::format("2027-{:02}-{:02}", i % 12 + 1, i % 28 + 1);
  d.origin_city = i % 2 ? "上海" : "北京";
  d.dest_city = i % 2 ? "北京" : "上海";
  d.departure_time = "08:30";
  d.arrival_time = "13:05";
  d.flight_train_number = fmt::format("G{}", 100 + i);
  d.hotel_name = "全季酒店";
  d.stay_nights = 1;
  d.amount = 553.5 + i;
  return d;
}

// Builds one result for each of six payload kinds. The totals and counts beside the rows are
// mostly set by hand rather than summed, so whoever changes a loop's size must change them too.
std::vector<p::PlanExecutionResult> results() {
  std::vector<p::PlanExecutionResult> out;
  // Takes the payload by value and wraps it as the executor's result; the named locals passed in
  // below are copied, which costs nothing in the figure because building is not timed.
  auto add = [&](p::PlanExecutionPayload payload) {
    p::PlanExecutionResult r;
    r.debug.metric_ids = {"trip_count"};
    r.payload = std::move(payload);
    out.push_back(std::move(r));
  };

  p::TripTimelineResult timeline;
  for (int i = 0; i < 50; ++i) {
    p::TimelineItem t;
    t.cluster_id = fmt::format("c{}", i);
    t.cluster_name = fmt::format("上海-北京 {}", i);
    t.start_date = "2027-03-01";
    t.end_date = "2027-03-04";
    t.city_name = i % 3 ? "北京" : "杭州";
    t.total_tickets = 6;
    t.total_amount = 4321.5;
    t.hotel_nights = 3;
    // Six details match total_tickets, the third being the hotel and the others trains. The offset
    // i * 6 + k keeps ids apart across trips, from t0 to t299.
    for (int k = 0; k < 6; ++k) t.ticket_details.push_back(detail(i * 6 + k, k == 2 ? "hotel" : "train"));
    timeline.items.push_back(std::move(t));
  }
  timeline.hit_count = timeline.items.size();
  add(timeline);

  p::TicketListResult list;
  for (int i = 0; i < 200; ++i) {
    p::TicketListItem t;
    t.ticket_record_id = fmt::format("t{}", i);
    // Each fourth ticket is a flight, starting with the first, so 50 of the 200 are flights.
    t.line_type = i % 4 ? "train" : "flight";
    t.biz_date = fmt::format("2027-{:02}-{:02}", i % 12 + 1, i % 28 + 1);
    t.amount = 100.25 * i;
    t.origin_city = "上海";
    t.dest_city = "北京";
    list.items.push_back(std::move(t));
  }
  list.total_count = 200;
  add(list);

  p::AnomalyScanOutcome scan;
  for (int i = 0; i < 300; ++i) {
    p::RuleFinding f;
    // The two rules alternate, giving 150 findings each.
    f.rule_id = i % 2 ? "duplicate_invoice" : "hotel_no_folio";
    f.name_zh = "疑似重复";
    f.severity = p::FindingSeverity::warning;
    f.description = "描述";
    f.ticket_ids = {"a", "b"};
    scan.report.findings.push_back(std::move(f));
  }
  scan.scanned_ticket_count = 100000;
  add(scan);

  p::TripDistributionStats dist;
  dist.start_date = "2027-01-01";
  dist.end_date = "2027-12-31";
  // Counts fall from 40 to 1 while amounts rise from 0 to 39,000, so the two orders run opposite
  // ways.
  for (int i = 0; i < 40; ++i) dist.city_rows.push_back({fmt::format("城{}", i), 40 - i, 1000.0 * i});
  dist.transport_mode_rows = {{"train", 300, 90000}, {"flight", 80, 120000}, {"ride", 500, 15000}};
  for (int i = 0; i < 20; ++i) dist.hotel_by_city.push_back({fmt::format("城{}", i), 5, 9, 4500});
  for (int i = 0; i < 15; ++i) dist.hotel_rows.push_back({fmt::format("Holiday Inn Express 城{}", i), "城", 2, 3, 1500});
  add(dist);

  p::TripAggregate stats;
  stats.total_trips = 120;
  stats.total_tickets = 100000;
  stats.total_amount = 9876543.21;
  for (int i = 0; i < 30; ++i) stats.city_distribution.push_back({fmt::format("城{}", i), 30 - i});
  add(stats);

  p::ComparisonResult cmp;
  cmp.period_a.total_amount = 50000;
  cmp.period_b.total_amount = 62000;
  // Must stay the difference of the two periods: 62,000 - 50,000 = 12,000.
  cmp.total_amount_change = 12000;
  add(cmp);
  return out;
}

}  // namespace

int main() {
  const auto inputs = results();
  // One default plan serves all results, so differences in time come from the payloads.
  const p::QueryPlan plan;
  std::vector<double> ms;
  std::size_t sink = 0;
  // 200 rounds over six results give 1,200 samples, 200 of each kind. If one kind is clearly
  // slowest, the 95th percentile lies among its samples, since they are a sixth of the total.
  for (int round = 0; round < 200; ++round)
    for (const auto& r : inputs) {
      const auto t0 = kvr::bench::Clock::now();
      const auto answer = kvr::ai::plan::presentation::render_template_markdown(plan, r, "今年的出差");
      // The clock is read before the answer is inspected or destroyed, so only rendering is
      // counted.
      ms.push_back(kvr::bench::ms_since(t0));
      // std::get throws if the body is not an InsightAnswer, which ends the run instead of timing
      // another kind of reply. Summing the lengths also makes use of each rendered text.
      sink += std::get<p::InsightAnswer>(answer.body).content.size();
    }
  if (sink == 0) kvr::bench::die("nothing rendered");
  kvr::bench::print_figure("insight_template_p95", kvr::bench::percentile(ms, 95), 3, "ms");
  return 0;
}
