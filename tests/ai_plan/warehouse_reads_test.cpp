// The planner's warehouse reads on a warehouse filled by the real refresh
// and clustered by the trip clustering.
#include "ai/plan/alignment.h"
#include "ai/plan/dw_cluster.h"
#include "ai/plan/dw_cluster_details.h"
#include "ai/plan/dw_compliance.h"
#include "ai/plan/dw_distribution.h"
#include "ai/plan/dw_entity.h"
#include "ai/plan/dw_period.h"
#include "ai/plan/metric_catalogue.h"
#include "ai/trip_cluster/reclustering.h"
#include "etl/etl_fixture.h"
#include "support/plan_warehouse_seed.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kvr::ai::plan {
namespace {

using db::etl::test::EtlTest;
using kvr::test::etl_seed::add_ticket;
using kvr::test::etl_seed::insert_row;

class WarehouseReadsTest : public EtlTest {
 protected:
  void SetUp() override {
    EtlTest::SetUp();
    auto& c = conn();
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    ok(kvr::test::seed_plan_warehouse(c));
    // Refresh, cluster the warehouse activities, refresh again for the cluster rows.
    ok(refresh());
    ok(trip_cluster::cluster_all_tickets_from_dwd(c));
    ok(refresh());
  }
};

TEST_F(WarehouseReadsTest, HotelStayRoleBringsInTheInvoicesOfAnOverlappingStay) {
  auto stay = trip_cluster_aggregate(conn(), "2024-03-01", "2024-03-31", std::nullopt, ScopeMode::all_tickets,
                                     TimeRole::hotel_stay);
  ASSERT_TRUE(stay) << stay.error().text();
  // inv-1 is dated 02-27 by its stay, which overlaps March; inv-2 is in no stay.
  EXPECT_DOUBLE_EQ(stay->hotel_amount, 800.0);
  auto by_date = trip_cluster_aggregate(conn(), "2024-03-01", "2024-03-31", std::nullopt, ScopeMode::all_tickets,
                                        TimeRole::invoice_billing);
  ASSERT_TRUE(by_date);
  EXPECT_DOUBLE_EQ(by_date->hotel_amount, 300.0);
  // Ride-hailing and dining lines count under their own fields.
  EXPECT_EQ(by_date->ride_count, 1);
  EXPECT_DOUBLE_EQ(by_date->ride_amount, 40.0);
  EXPECT_EQ(by_date->food_count, 1);
  EXPECT_DOUBLE_EQ(by_date->food_amount, 60.5);
  EXPECT_EQ(by_date->flight_count, 3);
  EXPECT_DOUBLE_EQ(by_date->total_amount, 900 + 700 + 650 + 300 + 40 + 60.5);
  auto json = serialize_structured_payload(StructuredPayload{*by_date});
  EXPECT_EQ(json["ride_amount"], 40.0);
  EXPECT_EQ(json["food_count"], 1);
}

TEST_F(WarehouseReadsTest, CatalogueSumsNameTheWarehouseLineTypes) {
  auto sum = [&](std::string_view id) {
    auto m = find_metric(id);
    EXPECT_TRUE(m) << id;
    auto v = conn().prepare("SELECT " + m->sql_aggregate + " FROM dwd_ticket_fact");
    EXPECT_TRUE(v);
    EXPECT_TRUE(*v->step());
    return v->column_double(0).value_or(-1);
  };
  EXPECT_DOUBLE_EQ(sum("hotel_amount"), 1100.0);
  EXPECT_DOUBLE_EQ(sum("ride_amount"), 40.0);
  EXPECT_DOUBLE_EQ(sum("ride_leg_count"), 1.0);
  EXPECT_DOUBLE_EQ(sum("flight_leg_count"), 4.0);
  EXPECT_DOUBLE_EQ(sum("total_spend_all_types"), 1000 + 900 + 700 + 650 + 1100 + 40 + 60.5);
}

TEST_F(WarehouseReadsTest, ClusterReadsOfTheTrips) {
  ASSERT_GT(count("dwd_cluster_ticket"), 0);
  // Trip cities of March: 上海 (its trip reaches into March) and 杭州; home excluded.
  auto trips = trip_cluster_aggregate(conn(), "2024-03-01", "2024-03-31", std::nullopt, ScopeMode::trip_cluster,
                                      TimeRole::travel_departure);
  ASSERT_TRUE(trips) << trips.error().text();
  EXPECT_EQ(trips->total_trips, 2);
  std::vector<std::string> cities;
  for (const auto& c : trips->city_distribution) cities.push_back(c.city);
  EXPECT_EQ(cities, (std::vector<std::string>{"上海", "杭州"}));
  // By ticket date only the March flights of the 杭州 trip and the return from 上海 count.
  auto dated = trip_cluster_aggregate(conn(), "2024-03-01", "2024-03-31", std::nullopt, ScopeMode::trip_cluster,
                                      TimeRole::invoice_billing);
  ASSERT_TRUE(dated);
  EXPECT_LT(dated->flight_count, trips->flight_count);

  auto visits = count_cluster_city_visits(conn(), "2024-02-01", "2024-02-29", ClusterPeriodBasis::ticket_date,
                                          std::nullopt);
  ASSERT_TRUE(visits) << visits.error().text();
  ASSERT_FALSE(visits->empty());
  EXPECT_EQ(visits->front().city, "上海");

  auto summary = aggregate_all_tickets_in_period(conn(), "2024-03-01", "2024-03-31");
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->flight_count, 3);
  EXPECT_DOUBLE_EQ(summary->hotel_amount, 300.0);
  auto rows = count_fact_rows_in_range(conn(), "2024-03-01", "2024-03-31");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 6);
  EXPECT_EQ(*count_fact_rows_in_range(conn(), "2024-03-31", "2024-03-01"), 0);
}

TEST_F(WarehouseReadsTest, ThisMonthAgainstLastMonthReachesTheComparisonBuilder) {
  util::Clock::set(std::chrono::sys_days{std::chrono::year{2025} / 1 / 10} + std::chrono::hours(12));
  auto env = align_query_plan("本月和上个月", conn(), std::nullopt, 0.72, 1.0);
  util::Clock::set(std::nullopt);
  ASSERT_TRUE(env.plan) << envelope_json_text(env);
  EXPECT_EQ(env.plan->intent, QueryIntent::compare);
  EXPECT_EQ(env.alignment_notes, (std::vector<std::string>{"comparison:current_vs_last_month"}));
  const auto& c = *env.plan->comparison;
  EXPECT_EQ(c.period_a.absolute_range, (AbsoluteDateRange{"2024-12-01", "2024-12-31"}));
  EXPECT_EQ(c.period_b.absolute_range, (AbsoluteDateRange{"2025-01-01", "2025-01-31"}));
  // The executor's reads of the two periods.
  for (const auto* period : {&c.period_a, &c.period_b}) {
    auto [start, end] = effective_date_range(*period);
    EXPECT_TRUE(aggregate_all_tickets_in_period(conn(), start, end));
  }
}

TEST_F(WarehouseReadsTest, ClusterReadsNarrowedToACity) {
  // A city matches in any of its name forms (上海 / Shanghai); a city without trips reads nothing.
  struct Case {
    std::string city;
    ScopeMode scope;
    std::int64_t flights, tickets, nights;
    double amount;
    std::vector<std::string> trip_cities;  // checked for the trip scope only
  };
  const std::vector<Case> cases = {
      // The trip keeps the invoice of its stay, so its hotel counts as in the ticket scope.
      {"上海", ScopeMode::trip_cluster, 2, 3, 4, 2700, {"上海"}},
      {"Shanghai", ScopeMode::trip_cluster, 2, 3, 4, 2700, {"上海"}},
      // And the hotel invoice of its days that no stay lists.
      {"杭州", ScopeMode::trip_cluster, 2, 4, 0, 1710.5, {"杭州"}},
      {"成都", ScopeMode::trip_cluster, 0, 0, 0, 0, {}},
      {"上海", ScopeMode::all_tickets, 2, 3, 4, 2700, {}},
      {"Shanghai", ScopeMode::all_tickets, 2, 3, 4, 2700, {}},
      {"成都", ScopeMode::all_tickets, 0, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.city + (c.scope == ScopeMode::trip_cluster ? " trips" : " tickets"));
    auto a = trip_cluster_aggregate(conn(), "2024-02-01", "2024-03-31", c.city, c.scope, TimeRole::travel_departure);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->flight_count, c.flights);
    EXPECT_EQ(a->total_tickets, c.tickets);
    EXPECT_EQ(a->hotel_nights, c.nights);
    EXPECT_DOUBLE_EQ(a->total_amount, c.amount);
    if (c.scope != ScopeMode::trip_cluster) continue;
    std::vector<std::string> cities;
    for (const auto& d : a->city_distribution) cities.push_back(d.city);
    EXPECT_EQ(cities, c.trip_cities);
  }
  for (const std::string city : {"上海", "Shanghai"}) {
    auto v = count_cluster_city_visits(conn(), "2024-02-01", "2024-03-31", ClusterPeriodBasis::ticket_date, city);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, (std::vector<CityCount>{{"上海", 1}, {"北京", 1}})) << city;
  }
  auto none = count_cluster_city_visits(conn(), "2024-02-01", "2024-03-31", ClusterPeriodBasis::ticket_date,
                                        std::string("成都"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kvr::ai::plan

namespace kvr::ai::plan {
namespace {

TEST_F(WarehouseReadsTest, DistributionComplianceRoutesAndClusterDetails) {
  auto dist = trip_distribution_stats(conn(), "2024-03-01", "2024-03-31");
  ASSERT_TRUE(dist) << dist.error().text();
  EXPECT_EQ(dist->total_trips, 2);
  ASSERT_EQ(dist->city_rows.size(), 2u);
  EXPECT_EQ(dist->city_rows[0].name, "上海");
  // The 上海 trip began in February, inside the year before; 杭州 is new.
  EXPECT_EQ(dist->new_cities, (std::vector<std::string>{"杭州"}));
  EXPECT_EQ(dist->transport_leg_count, 3);
  ASSERT_FALSE(dist->hotel_by_city.empty());
  EXPECT_EQ(dist->hotel_by_city[0].city, "上海");
  EXPECT_EQ(trip_distribution_stats(conn(), "2024/01/01", "2024-03-31").error().text(),
            "Invalid time range: invalid date (expected YYYY-MM-DD): 2024/01/01");
  EXPECT_EQ(trip_distribution_stats(conn(), "2024-02-30", "2024-03-31").error().detail,
            "invalid calendar date: 2024-02-30");

  // inv-1 has a folio through its stay; inv-2 has none.
  auto invoices = query_hotel_compliance(std::nullopt, conn(), false);
  ASSERT_TRUE(invoices) << invoices.error();
  EXPECT_EQ(invoices->hotel_invoice_scanned, 2);
  EXPECT_FALSE(invoices->hotel_folio_scanned);
  ASSERT_EQ(invoices->items.size(), 1u);
  EXPECT_EQ(invoices->items[0].ticket_record_id, "hi-2");
  auto none = query_hotel_compliance(0u, conn(), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total_count, 0);
  EXPECT_EQ(none->hotel_invoice_scanned, 2);

  auto routes = route_frequency(conn(), "flight", 1, "2024-01-01", "2024-12-31");
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->size(), 4u);
  EXPECT_TRUE(route_frequency(conn(), "flight", 2, "2024-01-01", "2024-12-31")->empty());
  EXPECT_EQ(route_frequency(conn(), "ride_hailing", 1, "2024-01-01", "2024-12-31").error(),
            "unsupported route_frequency entity: ride_hailing");

  std::vector<std::string> ids;
  auto st = conn().prepare("SELECT DISTINCT cluster_id FROM dwd_cluster_ticket ORDER BY cluster_start_date");
  ASSERT_TRUE(st);
  while (*st->step()) ids.push_back(*st->column_text(0));
  ASSERT_EQ(ids.size(), 2u);
  auto details = ticket_details_for_clusters_batch(conn(), ids);
  ASSERT_TRUE(details) << details.error();
  const auto& first = (*details)[ids[0]];
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().biz_date, "2024-02-27");
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_LE(first[i - 1].biz_date, first[i].biz_date);
  EXPECT_TRUE(ticket_details_for_clusters_batch(conn(), {})->empty());
}

TicketDetail row(const char* id, const char* type, const char* date, std::optional<double> amount,
                 std::optional<std::string> source = std::nullopt, const char* to = "上海") {
  TicketDetail d;
  d.ticket_record_id = id;
  d.line_type = type;
  d.biz_date = date;
  d.amount = amount;
  d.origin_city = "北京";
  d.dest_city = to;
  d.source_id = std::move(source);
  return d;
}

TEST(ClusterDetailAssembly, NightsMergeAndDuplicatesDrop) {
  std::vector<TicketDetail> rows = {
      row("n3", "hotel", "2024-03-03", std::nullopt, "s9_night_3"),
      row("n1", "hotel", "2024-03-01", 300.0, "s9_night_1"),
      row("n2", "hotel", "2024-03-02", 300.0, "s9_night_2"),
      row("loose", "hotel", "2024-03-01", 50.0),          // same key as the stay row: dropped
      row("loose2", "hotel", "2024-03-05", 50.0),         // another date: kept
      row("fl", "flight", "2024-03-01", 1000.0),
      row("fl-activity", "flight", "2024-03-01", 990.0),  // same line type, date and cities: dropped
      row("fl-other", "flight", "2024-03-01", 990.0, std::nullopt, "杭州"),
  };
  const auto out = assemble_cluster_details(rows);
  std::vector<std::string> ids;
  for (const auto& d : out) ids.push_back(d.ticket_record_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"fl", "fl-other", "n1", "loose2"}));
  const auto& stay = out[2];
  EXPECT_EQ(stay.end_date, "2024-03-03");
  EXPECT_EQ(stay.amount, 600.0);
  EXPECT_EQ(stay.stay_nights, 3);

  EXPECT_EQ(activity_ticket_record_id(R"(["", " ", "T2"])", std::nullopt), "T2");
  EXPECT_EQ(activity_ticket_record_id("T1,T2", std::nullopt), "T1,T2");
  EXPECT_EQ(activity_ticket_record_id(" ", "S9_night_2"), "S9_night_2");
  EXPECT_EQ(activity_ticket_record_id(std::nullopt, std::nullopt), "");
  EXPECT_EQ(stay_id_from_source_id("abc_night_1"), "abc");
  EXPECT_EQ(stay_id_from_source_id("a_night_b_night_c"), "a");
  EXPECT_EQ(stay_id_from_source_id("_night_3"), "");
  EXPECT_EQ(stay_id_from_source_id("abc"), std::nullopt);
}

// Ride and meal invoices name no route, so every one of a day would share
// one key: each is its own ticket and stays, as does any row naming no
// route or is refunded (its rebooking stays beside it), while a second row
// of one ticket, a flight's own activity row and two tickets of one named
// route still count once.
TEST(ClusterDetailAssembly, EveryRideAndMealOfADayStays) {
  auto no_route = [](const char* id, const char* type, double amount) {
    TicketDetail d = row(id, type, "2024-05-10", amount);
    d.origin_city.reset();
    d.dest_city.reset();
    return d;
  };
  std::vector<TicketDetail> rows = {
      row("fl", "flight", "2024-05-10", 658.0),
      row("fl-activity", "flight", "2024-05-10", 658.0),
      no_route("ri-1", "ride_hailing_invoice", 48.0),
      no_route("ri-2", "ride_hailing_invoice", 31.0),
      no_route("ri-2", "ride_hailing_invoice", 31.0),  // the same invoice read twice
      no_route("meal-1", "dining_invoice", 62.0),
      no_route("meal-2", "dining_invoice", 88.0),
      no_route("toll-1", "toll_invoice", 15.0),
      no_route("toll-2", "toll_invoice", 15.0),  // no route to be known by either
      row("toll-3", "toll_invoice", "2024-05-10", 20.0),
      row("toll-4", "toll_invoice", "2024-05-10", 20.0),  // the same route: the first stays
      row("tr-refunded", "train", "2024-05-10", -176.0),
      row("tr-rebooked", "train", "2024-05-10", 190.0),  // its rebooking, another ticket
  };
  rows[rows.size() - 2].refund_flag = "退票";
  rows[rows.size() - 2].dest_city = "恩施";
  rows.back().dest_city = "恩施";
  std::vector<std::string> ids;
  for (const auto& d : assemble_cluster_details(rows)) ids.push_back(d.ticket_record_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"fl", "ri-1", "ri-2", "meal-1", "meal-2", "toll-1", "toll-2", "toll-3",
                                           "tr-refunded", "tr-rebooked"}));
}

// Two tickets of one route on one day are one row, as a ticket and its own
// second reading are, unless the first is refunded: then its rebooking is
// another ticket and both stay. Only a refund word keeps them apart; 正常,
// 非退票 and the changes are tickets like any other.
TEST(ClusterDetailAssembly, OnlyARefundedTicketStaysBesideItsRebooking) {
  struct Case {
    const char* flag;
    bool apart;
  };
  for (const Case& c : {Case{"退票", true}, Case{"差额退票", true}, Case{"全额退票", true}, Case{"已退票", true},
                        Case{" 已退票 ", true}, Case{"正常", false}, Case{"非退票", false}, Case{"", false},
                        Case{"改签", false}, Case{"改签票", false}, Case{"始发改签", false}}) {
    SCOPED_TRACE(c.flag);
    std::vector<TicketDetail> rows = {row("tr-first", "train", "2025-05-06", 226.0),
                                      row("tr-second", "train", "2025-05-06", 226.0)};
    rows[0].refund_flag = c.flag;
    rows[1].refund_flag = "正常";
    std::vector<std::string> ids;
    for (const auto& d : assemble_cluster_details(rows)) ids.push_back(d.ticket_record_id);
    const std::vector<std::string> expected =
        c.apart ? std::vector<std::string>{"tr-first", "tr-second"} : std::vector<std::string>{"tr-first"};
    EXPECT_EQ(ids, expected);
  }
}

}  // namespace
}  // namespace kvr::ai::plan
