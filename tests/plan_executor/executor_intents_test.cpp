// Every intent of the executor on a refreshed and clustered warehouse.
#include "plan_executor/executor_fixture.h"

#include "ai/plan/dw_cluster.h"
#include "ai/plan/dw_period.h"
#include "ai/query/hotel_history.h"

namespace kvr::ai::plan::test {
namespace {

// March cuts the 上海 trip in two, with the flight out on 27 February and the flight back on 2
// March, so results by ticket date and by trip dates differ.
const AbsoluteDateRange kMarch{"2024-03-01", "2024-03-31"};

TEST_F(ExecutorTest, AggregateRunsTheTripReadAndGuardsTheCompositeMetric) {
  auto p = plan(QueryIntent::aggregate, kMarch, {"trip_spend_total"});
  // Trip scope with the departure role picks whole trips that touch the range, which is how a trip
  // begun in February counts.
  p.scopes.scope_mode = ScopeMode::trip_cluster;
  p.time.role = TimeRole::travel_departure;
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().display();
  const auto& agg = std::get<TripAggregate>(r->payload);
  EXPECT_EQ(agg.total_trips, 2);  // the 上海 trip reaches into March, the 杭州 trip
  // The same read called directly with the plan's values supplies the expected totals, so this
  // checks that the executor passes scope, role and range on unchanged.
  auto direct = trip_cluster_aggregate(conn(), kMarch.start_date, kMarch.end_date, std::nullopt,
                                       ScopeMode::trip_cluster, TimeRole::travel_departure);
  ASSERT_TRUE(direct);
  EXPECT_EQ(r->debug.row_counts, (nlohmann::json{{"total_tickets", direct->total_tickets},
                                                 {"total_trips", 2},
                                                 {"total_amount", direct->total_amount}}));
  EXPECT_EQ(r->debug.plan_version, "1.0");
  EXPECT_EQ(r->debug.metric_ids, (std::vector<std::string>{"trip_spend_total"}));
  EXPECT_FALSE(r->debug.sql_fingerprint);
  EXPECT_EQ(r->debug.nl2sql_call_count, 0u);
  EXPECT_FALSE(r->debug.entity_followup_used);

  // The composite metric needs a city, trip scope and the departure role.
  p.metrics = {"shanghai_trip_spend"};
  // Scope and role still fit from above, so the missing city alone causes this refusal; setting 上海
  // below is enough to make the same plan run.
  EXPECT_EQ(run(p).error().display(), "Unknown metric: 复合指标 shanghai_trip_spend 与当前查询条件不匹配");
  p.scopes.city = "上海";
  auto city = run(p);
  ASSERT_TRUE(city) << city.error().display();
  EXPECT_EQ(std::get<TripAggregate>(city->payload).total_trips, 1);

  // Only a plan range counts: "all_time" alone is no range here.
  auto whole = all_time(QueryIntent::aggregate);
  whole.metrics = {"total_spend_all_types"};
  EXPECT_EQ(run(whole).error().display(),
            "Invalid time range: 时间范围未指定，请提供查询的时间范围（如：本月、3月份、最近一周等）");
  // Here the range is present and the metric list is empty, which is refused as a plan error
  // rather than a time range error.
  EXPECT_EQ(run(plan(QueryIntent::aggregate, kMarch)).error().display(), "Plan validation error: EmptyMetrics");
}

TEST_F(ExecutorTest, ComparisonKeepsChangedCitiesOnly) {
  // The plan has no range of its own: a comparison brings both periods in its spec.
  auto p = plan(QueryIntent::compare, std::nullopt, {"total_spend_all_types"});
  ComparisonSpec comparison;
  comparison.period_a.absolute_range = AbsoluteDateRange{"2024-02-01", "2024-02-29"};
  comparison.period_b.absolute_range = kMarch;
  p.comparison = comparison;
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().display();
  const auto& c = std::get<ComparisonResult>(r->payload);
  // 上海 is visited in both periods (its trip spans them) and drops out.
  EXPECT_EQ(c.city_changes, (std::vector<CityTripChange>{{"杭州", 0, 1}}));
  EXPECT_EQ(c.period_a.start_date, "2024-02-01");
  EXPECT_EQ(c.period_b.end_date, "2024-03-31");
  // Changes are period b minus period a, so growth is positive: 杭州 goes from 0 trips to 1.
  EXPECT_EQ(c.trip_count_change, c.period_b.total_trips - c.period_a.total_trips);
  EXPECT_EQ(c.ticket_count_change, c.period_b.total_tickets - c.period_a.total_tickets);
  EXPECT_DOUBLE_EQ(c.total_amount_change, c.period_b.total_amount - c.period_a.total_amount);
  EXPECT_EQ(c.hotel_nights_change, c.period_b.hotel_nights - c.period_a.hotel_nights);
  // Shows that the periods really differ; with equal counts the ticket equality above would hold
  // for zeros as well.
  EXPECT_GT(c.ticket_count_change, 0);
  EXPECT_EQ(r->debug.row_counts, (nlohmann::json{{"period1_tickets", c.period_a.total_tickets},
                                                 {"period2_tickets", c.period_b.total_tickets}}));

  // The home city's own change is left out: April against March gains 南京, loses 杭州.
  p.comparison->period_a.absolute_range = kMarch;
  p.comparison->period_b.absolute_range = AbsoluteDateRange{"2024-04-01", "2024-04-30"};
  auto april = run(p);
  ASSERT_TRUE(april);
  for (const auto& change : std::get<ComparisonResult>(april->payload).city_changes) EXPECT_NE(change.city, "北京");
}

TEST_F(ExecutorTest, TicketListRules) {
  // Plain list: the range's tickets of the named types, newest first.
  auto p = plan(QueryIntent::list_tickets, kMarch);
  p.scopes.ticket_types = {"flight"};
  auto flights = payload<TicketListResult>(p);
  // Plain lists go by the ticket's own date: fl-out of 27 February is missing although its trip
  // reaches into March. fl-h1 of the 10th precedes fl-back of the 2nd.
  ASSERT_EQ(flights.items.size(), 2u);
  EXPECT_EQ(flights.items[0].ticket_record_id, "fl-h1");
  EXPECT_EQ(flights.items[0].flight_train_number, "CA1700");
  EXPECT_EQ(flights.items[1].ticket_record_id, "fl-back");
  EXPECT_EQ(flights.total_count, 2);
  EXPECT_FALSE(flights.hotel_invoice_scanned);
  // The row limit also caps total_count: two flights match, but it reports the one returned.
  p.limits.max_rows = 1;
  EXPECT_EQ(run(p)->debug.row_counts, (nlohmann::json{{"total_count", 1}, {"returned_count", 1}}));

  // Hotel history: the stays as rows, and the invoice no stay lists as one
  // of its own, latest first; no time range needed.
  auto history = plan(QueryIntent::list_tickets);
  history.scopes.extra_filters = {{"hotel_history", true}};
  auto stays = payload<TicketListResult>(history);
  // inv-1 gets no row of its own because stay s-1 lists it. That leaves the stay and inv-2, and 11
  // March sorts before the check-in on 27 February.
  ASSERT_EQ(stays.items.size(), 2u);
  const auto& invoice = stays.items[0];
  EXPECT_EQ(invoice.ticket_record_id, "inv-2");
  EXPECT_EQ(invoice.line_type, "hotel_invoice");
  EXPECT_EQ(invoice.biz_date, "2024-03-11");
  EXPECT_EQ(invoice.amount, 300.0);
  const auto& stay = stays.items[1];
  EXPECT_EQ(stay.ticket_record_id, "s-1");
  EXPECT_EQ(stay.line_type, "hotel");
  EXPECT_EQ(stay.biz_date, "2024-02-27");
  EXPECT_EQ(stay.end_date, "2024-03-02");
  EXPECT_EQ(stay.hotel_name, "上海和平饭店");
  EXPECT_EQ(stay.ticket_name, "上海和平饭店");
  EXPECT_EQ(stay.dest_city, "上海");
  // The folio's amount, not the 800 of the invoice that the stay also lists.
  EXPECT_EQ(stay.amount, 780.0);
  // The text "true" is not the switch: a plain list, which needs a range.
  history.scopes.extra_filters = {{"hotel_history", "true"}};
  EXPECT_EQ(run(history).error().display(), "Invalid time range: 时间范围未指定，请提供查询的时间范围");

  // Compliance by name, and the missing-folio switch behind an unlisted name.
  struct Case {
    nlohmann::json filters;
    std::vector<std::string> ids;
    bool invoice_mode;
  };
  // hi-1 is absent because its stay has a folio. The last case is empty because the only folio,
  // folio-1, shares its stay with inv-1. The ids here are ticket records, so inv-2 of the history
  // appears as hi-2.
  for (const Case& c : {Case{{{"hotel_compliance", "hotel_no_folio"}}, {"hi-2"}, true},
                        Case{{{"hotel_compliance", "missing_folio"}}, {"hi-2"}, true},
                        Case{{{"hotel_compliance", "other"}, {"hotel_no_folio", true}}, {"hi-2"}, true},
                        Case{{{"hotel_compliance", "missing_invoice"}}, {}, false}}) {
    auto q = plan(QueryIntent::list_tickets);
    q.scopes.extra_filters = c.filters;
    auto listed = payload<TicketListResult>(q);
    std::vector<std::string> ids;
    for (const auto& t : listed.items) ids.push_back(t.ticket_record_id);
    EXPECT_EQ(ids, c.ids) << c.filters.dump();
    // The scanned counts tell which list was read: looking for missing folios sets the invoice
    // count, looking for missing invoices the folio count, and the other stays unset.
    EXPECT_EQ(listed.hotel_invoice_scanned.has_value(), c.invoice_mode) << c.filters.dump();
    EXPECT_EQ(listed.hotel_folio_scanned.has_value(), !c.invoice_mode) << c.filters.dump();
  }
}

TEST_F(ExecutorTest, HotelHistoryStepFailureIsAnErrorNotAShorterHistory) {
  // Interrupts the warehouse stays' statement itself once it steps (the
  // history reads the stays the warehouse holds); the table probes before
  // it run untouched.
  sqlite3_progress_handler(
      conn().raw(), 1,
      [](void* db) {
        // SQLite calls this after each virtual machine instruction, as the interval is 1. It walks
        // the connection's prepared statements and looks for one that has been stepped but not
        // finished and reads the stays; a nonzero return aborts the running step with
        // SQLITE_INTERRUPT.
        for (sqlite3_stmt* st = sqlite3_next_stmt(static_cast<sqlite3*>(db), nullptr); st;
             st = sqlite3_next_stmt(static_cast<sqlite3*>(db), st))
          if (sqlite3_stmt_busy(st) &&
              (std::string_view(sqlite3_sql(st)).find("FROM hotel_stays hs") != std::string_view::npos ||
               std::string_view(sqlite3_sql(st)).find("FROM dwd_accommodation_stay") != std::string_view::npos))
            return 1;
        return 0;
      },
      conn().raw());
  auto history = plan(QueryIntent::list_tickets);
  history.scopes.extra_filters = {{"hotel_history", true}};
  auto failed = run(history);
  // The quick hotel answer keeps what it read before the failure: nothing.
  auto kept = query::query_hotel_stays_for_city(conn(), std::nullopt, 50);
  // The handler goes before the first assertion: a failed ASSERT returns at once and would leave
  // it installed, and the last read below must run without it.
  sqlite3_progress_handler(conn().raw(), 0, nullptr, nullptr);

  ASSERT_FALSE(failed) << std::get<TicketListResult>(failed->payload).items.size() << " stays";
  // "interrupted" is SQLite's own message for the aborted step, so the failure arises while
  // reading rows, not while preparing the statement.
  EXPECT_EQ(failed.error().display(), "DW query error: Database error: interrupted");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->empty());
  ASSERT_TRUE(run(history));  // the same read without the interruption
}

TEST_F(ExecutorTest, DistributionAnomalyScanAndExplanation) {
  auto dist = run(all_time(QueryIntent::trip_distribution));
  ASSERT_TRUE(dist) << dist.error().display();
  const auto& d = std::get<TripDistributionStats>(dist->payload);
  EXPECT_EQ(d.start_date, "2024-02-27");  // the fact table's span
  EXPECT_EQ(d.end_date, "2024-04-07");
  EXPECT_EQ(d.total_trips, 3);
  // City and leg counts are taken from the payload itself, so this checks that the debug counts
  // agree with the answer.
  EXPECT_EQ(dist->debug.row_counts, (nlohmann::json{{"total_trips", 3},
                                                    {"city_count", d.city_rows.size()},
                                                    {"transport_legs", d.transport_leg_count}}));
  EXPECT_EQ(run(plan(QueryIntent::trip_distribution)).error().display(), "Invalid time range: 行程分布缺少开始日期");

  // "all_time" wins over a range that is also present.
  auto scan_plan = all_time(QueryIntent::anomaly_scan);
  scan_plan.time.absolute_range = kMarch;
  auto scan = run(scan_plan);
  ASSERT_TRUE(scan) << scan.error().display();
  const auto& s = std::get<AnomalyScanOutcome>(scan->payload);
  EXPECT_TRUE(s.all_time);
  EXPECT_EQ(s.start_date, "2024-02-27");
  // The scan covers the whole fact table, including the February and April rows outside the plan's
  // March range.
  EXPECT_EQ(s.scanned_ticket_count, count("dwd_ticket_fact"));
  EXPECT_EQ(scan->debug.row_counts, (nlohmann::json{{"duplicates", s.report.duplicate_groups.size()},
                                                    {"missing_dates", s.report.date_gaps.size()},
                                                    {"amount_anomalies", s.report.amount_deviations.size()},
                                                    {"scanned_ticket_count", s.scanned_ticket_count},
                                                    {"total_findings", s.report.findings.size()}}));
  auto march = payload<AnomalyScanOutcome>(plan(QueryIntent::anomaly_scan, kMarch));
  EXPECT_FALSE(march.all_time);
  EXPECT_EQ(march.scanned_ticket_count, *count_fact_rows_in_range(conn(), "2024-03-01", "2024-03-31"));
  EXPECT_EQ(run(plan(QueryIntent::anomaly_scan)).error().display(),
            "Invalid time range: 时间范围未指定，请提供查询的时间范围");

  // Only the first metric is explained.
  auto explain = plan(QueryIntent::explain_metric, std::nullopt, {"hotel_nights", "flight_amount"});
  // The two metrics imply different time roles. Naming one settles the conflict; with the role
  // unspecified, the same pair is refused below as ConflictingTimeRoles.
  explain.time.role = TimeRole::hotel_stay;
  auto e = run(explain);
  ASSERT_TRUE(e) << e.error().display();
  const auto& m = std::get<MetricExplanation>(e->payload);
  EXPECT_EQ(m.metric_id, "hotel_nights");
  EXPECT_EQ(m.metric_label, "住宿晚数");
  EXPECT_EQ(m.description, "按住宿晚数聚合，统计 住宿晚数 的晚数");
  EXPECT_EQ(m.default_time_role, "hotel_stay");
  EXPECT_EQ(e->debug.row_counts, nlohmann::json::object());
  explain.metrics = {"trip_ticket_count"};
  EXPECT_EQ(payload<MetricExplanation>(explain).description, "按出差单元聚合，统计 出差单元票据数 的出差次数");
  explain.time.role = TimeRole::unspecified;
  explain.metrics = {"hotel_nights", "flight_amount"};
  EXPECT_EQ(run(explain).error().display(), "Plan validation error: ConflictingTimeRoles");
  // The composite metric can be aggregated under the right conditions, but it has no explanation
  // and counts as unknown here.
  explain.metrics = {"shanghai_trip_spend"};
  EXPECT_EQ(run(explain).error().display(), "Unknown metric: shanghai_trip_spend");
}

TEST_F(ExecutorTest, AFailingReadIsADatabaseErrorAndNothingPartial) {
  // The table goes after the set-up has filled it, so the plans are valid and fail at the read
  // itself.
  exec("DROP TABLE dwd_ticket_fact");
  // These three intents reach the fact table by different reads, and each has to pass the failure
  // on as the same kind of error instead of an empty list or zero totals.
  for (auto p : {plan(QueryIntent::list_tickets, kMarch), all_time(QueryIntent::trip_distribution),
                 plan(QueryIntent::anomaly_scan, kMarch)}) {
    auto r = run(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PlanExecError::Kind::DwQuery);
    // Only the start is compared, since the rest is the database's own message.
    EXPECT_TRUE(r.error().display().starts_with("DW query error: Database error: ")) << r.error().display();
  }
}

}  // namespace
}  // namespace kvr::ai::plan::test
