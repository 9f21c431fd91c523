// Flights as a travel agency's invoices leave them in the store, rows saved
// by earlier versions included: airport codes for places, the flight's day as
// day and month with or without its year, the year otherwise only in the
// invoice date. After the refresh and the re-clustering every reader counts
// each flight once, on its own day, in the city of its airport.
#include "etl/etl_fixture.h"

#include "ai/plan/dw_cluster.h"
#include "ai/plan/dw_distribution.h"
#include "ai/plan/dw_period.h"
#include "ai/plan/executor.h"
#include "ai/statistics/trip_statistics.h"
#include "ai/trip_cluster/reclustering.h"

#include <fmt/format.h>

#include <set>

namespace kvr::db::etl::test {
namespace {

namespace plan = ai::plan;

// Writes source rows the way the store holds them, then runs refresh and clustering over them. The
// helpers use ASSERT, which only leaves the helper itself, so a test has to ask HasFatalFailure
// before it relies on the rows.
class AgencyFlightsTest : public EtlTest {
 protected:
  // The day goes in as raw text and no arrival date is written. The id gets the prefix "t-" in
  // flight_tickets, and that is the source_id the warehouse rows are looked up by: "gz-out"
  // becomes "t-gz-out".
  void add_flight(const std::string& id, const char* day, const char* from, const char* to, const char* invoice_date,
                  const char* amount) {
    ASSERT_TRUE(add_ticket(conn(), id, "机票"));
    ASSERT_TRUE(insert_row(conn(), "flight_tickets",
                           {{"ticket_id", "t-" + id},
                            {"ticket_record_id", id},
                            {"invoice_date", invoice_date},
                            {"departure_date", day},
                            {"origin", from},
                            {"destination", to},
                            {"airline", "CA"},
                            {"total_amount", amount}}));
  }
  // A stay with one hotel invoice dated its check-out day.
  void add_stay(const std::string& id, const char* city, const char* in, const char* out, const char* amount) {
    // The three rows hang together by id: ticket "hi-gz", invoice "inv-gz" pointing to that
    // ticket, and stay "s-gz" naming the invoice in related_invoice_ids. The amount stands on the
    // invoice alone.
    ASSERT_TRUE(add_ticket(conn(), "hi-" + id, "酒店发票"));
    ASSERT_TRUE(insert_row(conn(), "hotel_invoices",
                           {{"invoice_id", "inv-" + id},
                            {"ticket_record_id", "hi-" + id},
                            {"invoice_date", out},
                            {"total_amount", amount}}));
    ASSERT_TRUE(insert_row(conn(), "hotel_stays",
                           {{"stay_id", "s-" + id},
                            {"city_name", city},
                            {"hotel_name_cn", std::string(city) + "某酒店"},
                            {"stay_start_date", in},
                            {"stay_end_date", out},
                            {"related_invoice_ids", "inv-" + id}}));
  }
  // The order matters: clustering reads the dwd tables, so they are refreshed from the source rows
  // first, and refreshed again once the trips are stored, before any reader is asked.
  void recluster() {
    ASSERT_TRUE(refresh());
    auto clustered = ai::trip_cluster::cluster_all_tickets_from_dwd(conn());
    ASSERT_TRUE(clustered) << clustered.error();
    ASSERT_TRUE(refresh());
  }
};

// Home 上海. 广州 in April: 15APR and 17APR on invoices of 2025-04-17. 深圳 in
// June: days with their own years. 三亚 over the new year: 28DEC and 02JAN on
// invoices of 2026-01-05.
TEST_F(AgencyFlightsTest, EveryReaderCountsEachFlightOnceOnItsDayInItsCity) {
  add_flight("gz-out", "15APR", "SHA", "CAN", "2025/04/17", "1000.00");
  add_stay("gz", "广州", "2025-04-15", "2025-04-17", "600.00");
  add_flight("gz-back", "17APR", "CAN", "SHA", "2025/04/17", "1000.00");
  // The two 深圳 flights write their year with four and with two digits, and the way back lands at
  // PVG instead of SHA; both airports have to come out as 上海.
  add_flight("sz-out", "10JUN2025", "SHA", "SZX", "2025/06/12", "1000.00");
  add_stay("sz", "深圳", "2025-06-10", "2025-06-12", "600.00");
  add_flight("sz-back", "12JUN25", "SZX", "PVG", "2025/06/12", "1000.00");
  // The invoice year fits only one of these two: 28DEC on an invoice of 2026-01-05 is 2025-12-28,
  // since 2026-12-28 would lie almost a year after the invoice, while 02JAN is 2026-01-02.
  add_flight("sy-out", "28DEC", "SHA", "SYX", "2026/01/05", "1500.00");
  add_flight("sy-back", "02JAN", "SYX", "SHA", "2026/01/05", "1500.00");
  recluster();
  // A failed ASSERT in the helpers above has not ended this test, and the checks below would only
  // report its consequences.
  if (HasFatalFailure()) return;

  // Listed in source_id order, because the queries sort by it and the rows are compared one by
  // one. The same table serves all three queries, so a flight that is missing, doubled or on
  // another day in one of them fails there.
  const Rows flights = {
      {"t-gz-back", "2025-04-17", "广州", "上海"}, {"t-gz-out", "2025-04-15", "上海", "广州"},
      {"t-sy-back", "2026-01-02", "三亚", "上海"}, {"t-sy-out", "2025-12-28", "上海", "三亚"},
      {"t-sz-back", "2025-06-12", "深圳", "上海"}, {"t-sz-out", "2025-06-10", "上海", "深圳"},
  };
  EXPECT_EQ(rows("SELECT source_id, biz_start_date, origin_city, dest_city FROM dwd_ticket_fact "
                 "WHERE line_type = 'flight' ORDER BY source_id"),
            flights);
  EXPECT_EQ(rows("SELECT source_id, depart_date, origin, destination FROM dwd_transport_leg "
                 "WHERE leg_type = 'flight' ORDER BY source_id"),
            flights);
  EXPECT_EQ(rows("SELECT source_id, activity_date, start_city, end_city FROM dwd_trip_activity "
                 "WHERE activity_type = 'flight' ORDER BY source_id"),
            flights);

  struct Case {
    const char* start;
    const char* city;
    // No other trip has a ticket in these months, so a reader asked for the period must return
    // exactly this trip's amount.
    plan::AbsoluteDateRange range;  // the months of the trip
    double amount;
  };
  // In order of start date, as the timeline is compared by position. The 三亚 trip has no hotel, so
  // its two flights alone make up 3000 and its range covers two months.
  const Case cases[] = {
      {"2025-04-15", "广州", {"2025-04-01", "2025-04-30"}, 1000 + 1000 + 600},
      {"2025-06-10", "深圳", {"2025-06-01", "2025-06-30"}, 1000 + 1000 + 600},
      {"2025-12-28", "三亚", {"2025-12-01", "2026-01-31"}, 1500 + 1500},
  };
  plan::QueryPlan timeline;
  timeline.intent = plan::QueryIntent::trip_timeline;
  // Wide enough for all three trips, including the one that runs into 2026.
  timeline.time.absolute_range = plan::AbsoluteDateRange{"2025-01-01", "2026-12-31"};
  auto answer = plan::PlanExecutor::execute(conn(), timeline);
  ASSERT_TRUE(answer) << answer.error().display();
  const auto& items = std::get<plan::TripTimelineResult>(answer->payload).items;
  // Fatal, because the loop reads cases[i] for each item and a fourth item would run past the
  // table.
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.city);
    EXPECT_EQ(items[i].start_date, c.start);
    EXPECT_EQ(items[i].city_name, c.city);
    EXPECT_EQ(items[i].total_amount, c.amount);
    // Counts the flight lines in the trip's details: one out and one back. A flight taken in twice
    // would give 3 here, even if the total happened to agree.
    std::size_t flight_rows = 0;
    for (const auto& d : items[i].ticket_details) flight_rows += d.line_type == "flight";
    EXPECT_EQ(flight_rows, 2u);

    const auto& [from, to] = c.range;
    auto distribution = plan::trip_distribution_stats(conn(), from, to);
    ASSERT_TRUE(distribution) << distribution.error().text();
    EXPECT_DOUBLE_EQ(distribution->total_amount, c.amount);
    // Besides the destination only the home city may appear. An airport code left untranslated,
    // such as CAN, would show up as a name of its own.
    for (const auto& row : distribution->city_rows)
      EXPECT_TRUE(row.name == c.city || row.name == "上海") << row.name;
    // The same months are asked by ticket and by trip. Both ways must reach the same amount, 2600
    // for 广州, so neither drops a ticket nor adds one twice.
    for (auto [scope, role] : {std::pair{plan::ScopeMode::all_tickets, plan::TimeRole::unspecified},
                               std::pair{plan::ScopeMode::trip_cluster, plan::TimeRole::travel_departure}}) {
      auto period = plan::trip_cluster_aggregate(conn(), from, to, std::nullopt, scope, role);
      ASSERT_TRUE(period) << period.error().text();
      EXPECT_DOUBLE_EQ(period->total_amount, c.amount) << static_cast<int>(scope);
    }
    auto compared = plan::aggregate_all_tickets_in_period(conn(), from, to);
    ASSERT_TRUE(compared) << compared.error().text();
    EXPECT_DOUBLE_EQ(compared->total_amount, c.amount);
    auto statistics = ai::statistics::compute_trip_statistics(conn(), from, to);
    ASSERT_TRUE(statistics) << statistics.error();
    EXPECT_DOUBLE_EQ(statistics->total_amount, c.amount);
    // The stored total is compared as text with two decimals, "2600.00" for 广州. An empty result
    // becomes "" and fails the comparison.
    auto stored = conn().query_text(
        "SELECT total_amount FROM trip_clusters WHERE deleted_at IS NULL AND start_date = ?1", std::string(c.start));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->value_or(""), fmt::format("{:.2f}", c.amount));
  }

  // Over the new year each flight counts in the month it flew, and January's
  // cities are the trip's own.
  for (const auto& [from, to] : {std::pair{"2025-12-01", "2025-12-31"}, std::pair{"2026-01-01", "2026-01-31"}}) {
    // Both invoices are dated 2026-01-05, so counting by invoice date would give 0 for December
    // and 3000 for January instead of 1500 each.
    SCOPED_TRACE(from);
    auto month = plan::trip_cluster_aggregate(conn(), from, to, std::nullopt, plan::ScopeMode::all_tickets,
                                              plan::TimeRole::unspecified);
    ASSERT_TRUE(month) << month.error().text();
    EXPECT_DOUBLE_EQ(month->total_amount, 1500);
  }
  // The trip began on 2025-12-28 and is found for January because the basis is overlap with the
  // period. The set folds repeated visits, so this checks which cities appear and not how often.
  auto january = plan::count_cluster_city_visits(conn(), "2026-01-01", "2026-01-31",
                                                 plan::ClusterPeriodBasis::cluster_overlap, std::nullopt);
  ASSERT_TRUE(january) << january.error().text();
  std::set<std::string> cities;
  for (const auto& v : *january) cities.insert(v.city);
  EXPECT_EQ(cities, (std::set<std::string>{"三亚", "上海"}));
}

// A flight's day as stored rows write it, with the invoice date as the row
// writes that: after the refresh the activity (which both re-clustering paths
// read), the fact line and the leg all take the same day.
TEST_F(AgencyFlightsTest, EveryReaderTakesTheSameDayWhateverTheWrittenForm) {
  struct Case {
    const char* id;
    const char* day;  // departure and arrival as written
    const char* invoice_date;
    const char* expected;
  };
  // Without a year, the closest date to the invoice is not the rule. 15APR on 2025-10-20 means the
  // April 188 days before, not the one 177 days after. A flight may still follow its invoice:
  // 03JAN is taken 14 days after 2025-12-20, whereas 10FEB, which would be 52 days after, goes
  // back to 2025-02-10.
  const Case cases[] = {
      {"f-time", "15APR", "2025-04-17 10:00:00", "2025-04-15"},
      {"f-dashed", "15-APR-2025", "2025-10-20", "2025-04-15"},
      {"f-late", "15APR", "2025-10-20", "2025-04-15"},
      {"f-dec", "28DEC", "2026-01-05", "2025-12-28"},
      {"f-jan", "03JAN", "2025-12-20", "2026-01-03"},
      {"f-feb", "10FEB", "2025-12-20", "2025-02-10"},
      {"f-cn", "15APR", "2025年04月17日", "2025-04-15"},
      {"f-slash", "15/04/2025", "2025-04-17", "2025-04-15"},
      {"f-digits", "20250415", "2025/04/17", "2025-04-15"},
      {"f-iso-time", "2025-04-15 08:30", "2025-04-17", "2025-04-15"},
      {"f-cn-day", "2025年4月15日", "2025-04-17", "2025-04-15"},
      {"f-cn-hour", "2025年07月24日18时00分", "2025-07-26", "2025-07-24"},
      {"f-day-clock", "09AUG 10:30", "2025-08-20", "2025-08-09"},
  };
  // All forms are stored before the one refresh, so they pass through it side by side, and each is
  // found again by its own id.
  for (const Case& c : cases) {
    ASSERT_TRUE(add_ticket(conn(), c.id, "机票"));
    ASSERT_TRUE(insert_row(conn(), "flight_tickets",
                           {{"ticket_id", std::string("t-") + c.id},
                            {"ticket_record_id", c.id},
                            {"invoice_date", c.invoice_date},
                            {"departure_date", c.day},
                            {"arrival_date", c.day},
                            {"origin", "SHA"},
                            {"destination", "CAN"},
                            {"total_amount", "1000.00"}}));
  }
  // No clustering here: the three tables checked below are filled by the refresh alone.
  ASSERT_TRUE(refresh());
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} on an invoice of {}", c.day, c.invoice_date));
    const std::string source = std::string("t-") + c.id;
    // The whole result is compared, so a day that could not be read, a missing row and a second
    // row for the same flight all fail.
    EXPECT_EQ(rows("SELECT activity_date FROM dwd_trip_activity WHERE source_id = '" + source + "'"),
              (Rows{{c.expected}}));
    // Departure and arrival were written with the same text, so both ends of the fact line, and of
    // the leg below, must come to the same day.
    EXPECT_EQ(rows("SELECT biz_start_date, biz_end_date FROM dwd_ticket_fact WHERE source_id = '" + source + "'"),
              (Rows{{c.expected, c.expected}}));
    EXPECT_EQ(rows("SELECT depart_date, arrive_date FROM dwd_transport_leg WHERE source_id = '" + source + "'"),
              (Rows{{c.expected, c.expected}}));
  }
}

}  // namespace
}  // namespace kvr::db::etl::test
