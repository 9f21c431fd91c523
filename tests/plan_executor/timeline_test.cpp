// Trip timelines and the entity questions (last visit, extremum flight,
// route frequency) on a refreshed and clustered warehouse.
#include "plan_executor/executor_fixture.h"

#include "ai/plan/dw_cluster.h"
#include "ai/plan/dw_distribution.h"
#include "ai/plan/dw_period.h"
#include "ai/plan/dw_stay_book.h"
#include "ai/statistics/trip_statistics.h"
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/presentation/template_answers.h"

#include <fmt/format.h>

#include <tuple>

namespace kvr::ai::plan::test {
namespace {

const AbsoluteDateRange kYear{"2024-01-01", "2024-12-31"};

std::vector<std::string> starts(const TripTimelineResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.start_date);
  return out;
}

TEST_F(ExecutorTest, TimelineBuildsOneItemPerTrip) {
  auto r = run(all_time(QueryIntent::trip_timeline));
  ASSERT_TRUE(r) << r.error().display();
  const auto& t = std::get<TripTimelineResult>(r->payload);
  ASSERT_EQ(starts(t), (std::vector<std::string>{"2024-02-27", "2024-03-10", "2024-04-05"}));
  EXPECT_EQ(r->debug.row_counts, (nlohmann::json{{"total_clusters", 3}, {"returned_count", 3}}));
  EXPECT_EQ(t.hit_count, 3u);

  // 上海: the trip leaves from and returns to 北京, which is not a visited city;
  // the folio (780) stands for the hotel rows beside the two flights.
  const auto& sh = t.items[0];
  EXPECT_EQ(sh.cluster_name, "出差-2024-02-27");
  EXPECT_EQ(sh.end_date, "2024-03-02");
  EXPECT_EQ(sh.city_name, "上海");
  EXPECT_FALSE(sh.origin_city);
  EXPECT_EQ(sh.total_amount, 1000.0 + 900.0 + 780.0);
  EXPECT_EQ(sh.total_tickets, 3);
  EXPECT_EQ(sh.hotel_nights, 4);
  EXPECT_EQ(sh.stay_nights, 4);
  EXPECT_EQ(sh.hotel_name, "上海和平饭店");
  EXPECT_EQ(sh.check_out_date, "2024-03-02");
  EXPECT_EQ(sh.transport_type, "flight");
  EXPECT_EQ(sh.transport_number, "CA1501");

  // 杭州: out by air, back by train from 杭州东; the dining invoice and the
  // hotel invoice of its days that no stay lists count too.
  const auto& hz = t.items[1];
  EXPECT_EQ(hz.city_name, "杭州");
  EXPECT_EQ(hz.total_amount, 700.0 + 60.5 + 300.0 + 538.5);
  EXPECT_EQ(hz.total_tickets, 3);
  EXPECT_EQ(hz.hotel_nights, 0);
  EXPECT_FALSE(hz.hotel_name);
  EXPECT_FALSE(hz.stay_nights);
  EXPECT_EQ(hz.transport_number, "CA1700");
  EXPECT_EQ(t.items[2].city_name, "南京");
  EXPECT_EQ(t.items[2].total_amount, 1250.0);
}

TEST_F(ExecutorTest, TimelineWindowLimitAndCity) {
  struct Case {
    const char* name;
    std::optional<AbsoluteDateRange> range;
    std::optional<std::uint32_t> max_rows;
    std::optional<std::string> scope_city, filter_city;
    std::vector<std::string> starts;
  };
  const Case cases[] = {
      {"ends on the window's first day, starts on its last", AbsoluteDateRange{"2024-03-02", "2024-03-10"},
       std::nullopt, {}, {}, {"2024-02-27", "2024-03-10"}},
      {"between two trips", AbsoluteDateRange{"2024-03-03", "2024-03-09"}, std::nullopt, {}, {}, {}},
      {"no rows wanted", kYear, 0u, {}, {}, {}},
      {"earliest first", kYear, 2u, {}, {}, {"2024-02-27", "2024-03-10"}},
      {"city of the filter", kYear, std::nullopt, {}, "杭州", {"2024-03-10"}},
      {"scope city wins", kYear, std::nullopt, "南京", "杭州", {"2024-04-05"}},
      {"a quote in the city is only a text", kYear, std::nullopt, "杭州' OR '1'='1", {}, {}},
  };
  for (const auto& c : cases) {
    auto p = plan(QueryIntent::trip_timeline, c.range);
    p.limits.max_rows = c.max_rows;
    p.scopes.city = c.scope_city;
    p.scopes.cluster_filter.city = c.filter_city;
    auto r = run(p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(starts(std::get<TripTimelineResult>(r->payload)), c.starts) << c.name;
  }
  EXPECT_EQ(run(plan(QueryIntent::trip_timeline)).error().display(),
            "Invalid time range: 时间范围未指定，请提供查询的时间范围");
}

TEST_F(ExecutorTest, TimelineStepFailureIsAnErrorAndUnreadableRowsAreSkipped) {
  // A row whose cluster id is a blob does not read: it is left out.
  exec("INSERT INTO dwd_cluster_ticket (cluster_id, ticket_record_id, cluster_start_date, cluster_end_date) "
       "VALUES (X'6331', 'fl-h1', '2024-03-05', '2024-03-06')");
  auto skipped = run(all_time(QueryIntent::trip_timeline));
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(std::get<TripTimelineResult>(skipped->payload).items.size(), 3u);

  // A row that fails while the statement steps ends the call with the error,
  // never with the trips read before it.
  exec("ALTER TABLE dwd_cluster_ticket RENAME TO ct_rows");
  exec("CREATE VIEW dwd_cluster_ticket AS SELECT cluster_id, ticket_record_id, cluster_start_date, cluster_end_date, "
       "CASE WHEN cluster_start_date >= '2024-04-01' THEN json('not json') ELSE cluster_city END AS cluster_city "
       "FROM ct_rows");
  auto failed = run(all_time(QueryIntent::trip_timeline));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("DW query error: Database error: ")) << failed.error().display();
}

QueryPlan entity_plan(nlohmann::json filters, std::optional<AbsoluteDateRange> range = kYear) {
  QueryPlan p;
  p.intent = QueryIntent::trip_timeline;
  p.time.absolute_range = std::move(range);
  p.scopes.extra_filters = std::move(filters);
  return p;
}

TEST_F(ExecutorTest, LastVisitNeedsNoRange) {
  auto r = run(entity_plan({{"location_keyword", "杭州"}}, std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  const auto& t = std::get<TripTimelineResult>(r->payload);
  ASSERT_EQ(t.items.size(), 1u);
  const auto& v = t.items[0];
  EXPECT_EQ(v.cluster_name, "最近一次前往「杭州」");
  EXPECT_EQ(v.start_date, "2024-03-10");
  EXPECT_EQ(v.end_date, "2024-03-10");
  EXPECT_EQ(v.city_name, "杭州");
  EXPECT_FALSE(v.origin_city);
  EXPECT_EQ(v.hotel_nights, 0);
  EXPECT_FALSE(t.entity_followup_used);
  EXPECT_EQ(r->debug.row_counts, (nlohmann::json{{"total_clusters", 1}, {"returned_count", 1}}));

  auto none = run(entity_plan({{"location_keyword", "拉萨"}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<TripTimelineResult>(none->payload).items.empty());
  // A keyword that is not text is no request: the plain timeline answers.
  auto plain = run(entity_plan({{"location_keyword", 42}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<TripTimelineResult>(plain->payload).items.size(), 3u);
}

TEST_F(ExecutorTest, ExtremumFlight) {
  // Longest flight of the year: 北京 → 杭州.
  auto r = run(entity_plan({{"extremum_metric", {{"entity", "flight"}, {"metric", "distance_km"}, {"agg", "max"}}}}));
  ASSERT_TRUE(r) << r.error().display();
  const auto& items = std::get<TripTimelineResult>(r->payload).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].cluster_name, "北京 → 杭州");
  EXPECT_EQ(items[0].origin_city, "北京");
  EXPECT_EQ(items[0].city_name, "杭州");
  EXPECT_EQ(items[0].start_date, "2024-03-10");
  ASSERT_TRUE(items[0].distance_km);
  EXPECT_NEAR(*items[0].distance_km, 1123.49, 0.01);
  EXPECT_EQ(items[0].transport_type, "flight");
  EXPECT_EQ(items[0].hotel_nights, 0);

  // Shortest flight leaving home: 北京 → 南京 (南京 → 北京 is as short but leaves elsewhere).
  auto home = run(entity_plan(
      {{"extremum_metric", {{"entity", "flight"}, {"metric", "distance_km"}, {"agg", "min"}, {"depart_from_home", true}}}}));
  ASSERT_TRUE(home) << home.error().display();
  ASSERT_EQ(std::get<TripTimelineResult>(home->payload).items.size(), 1u);
  EXPECT_EQ(std::get<TripTimelineResult>(home->payload).items[0].cluster_name, "北京 → 南京");

  // Array form, and a period without flights.
  auto empty = run(entity_plan({{"extremum_metric", {"flight", "distance_km", "max"}}},
                               AbsoluteDateRange{"2023-01-01", "2023-12-31"}));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(std::get<TripTimelineResult>(empty->payload).items.empty());

  const std::pair<nlohmann::json, std::string> refused[] = {
      {{{"entity", "flight"}, {"metric", "distance"}, {"agg", "max"}},
       "DW query error: Database error: unsupported extremum: entity=flight metric=distance"},
      {{{"entity", "train"}, {"metric", "distance_km"}, {"agg", "max"}},
       "DW query error: Database error: unsupported extremum: entity=train metric=distance_km"},
      {{{"entity", "flight"}, {"metric", "distance_km"}, {"agg", "MAX"}},
       "DW query error: Database error: unsupported extremum agg: MAX"},
  };
  for (const auto& [filter, text] : refused) EXPECT_EQ(run(entity_plan({{"extremum_metric", filter}})).error().display(), text);
  EXPECT_EQ(run(entity_plan({{"extremum_metric", {{"entity", "flight"}, {"metric", "distance_km"}, {"agg", "max"}}}},
                            std::nullopt))
                .error()
                .display(),
            "Invalid time range: 时间范围未指定，请提供查询的时间范围（如：今年、本月）");
}

TEST_F(ExecutorTest, RouteFrequencyAndRequestOrder) {
  auto r = run(entity_plan({{"route_frequency", {{"entity", "flight"}, {"min_count", 1}}}}));
  ASSERT_TRUE(r) << r.error().display();
  const auto& items = std::get<TripTimelineResult>(r->payload).items;
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.cluster_id);
  // Equal counts: origin, then destination, in byte order.
  EXPECT_EQ(ids, (std::vector<std::string>{"route-0-上海-北京", "route-1-北京-上海", "route-2-北京-南京",
                                           "route-3-北京-杭州", "route-4-南京-北京"}));
  EXPECT_EQ(items[0].cluster_name, "上海 → 北京");
  EXPECT_EQ(items[0].city_name, "北京");
  EXPECT_EQ(items[0].origin_city, "上海");
  EXPECT_EQ(items[0].start_date, "2024-01-01");
  EXPECT_EQ(items[0].end_date, "2024-12-31");
  EXPECT_EQ(items[0].total_tickets, 1);
  EXPECT_EQ(items[0].total_amount, 900.0);
  EXPECT_EQ(items[0].transport_type, "flight");
  EXPECT_TRUE(items[0].ticket_details.empty());

  EXPECT_TRUE(std::get<TripTimelineResult>(
                  run(entity_plan({{"route_frequency", {{"entity", "flight"}, {"min_count", 2}}}}))->payload)
                  .items.empty());
  EXPECT_EQ(run(entity_plan({{"route_frequency", {{"entity", "bus"}, {"min_count", 1}}}})).error().display(),
            "DW query error: Database error: unsupported route_frequency entity: bus");

  // Extremum first; an extremum request without agg does not read, so the route request answers.
  const nlohmann::json route = {{"entity", "train"}, {"min_count", 1}};
  auto both = run(entity_plan(
      {{"extremum_metric", {{"entity", "flight"}, {"metric", "distance_km"}, {"agg", "max"}}}, {"route_frequency", route}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(std::get<TripTimelineResult>(both->payload).items.at(0).cluster_name, "北京 → 杭州");
  auto fallback = run(entity_plan(
      {{"extremum_metric", {{"entity", "flight"}, {"metric", "distance_km"}}}, {"route_frequency", route}}));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(std::get<TripTimelineResult>(fallback->payload).items.at(0).cluster_id, "route-0-杭州东-北京南");  // train legs keep their stations

  // A leg that fails while the statement steps is an error, not a shorter list.
  exec("ALTER TABLE dwd_transport_leg RENAME TO leg_rows");
  exec("CREATE VIEW dwd_transport_leg AS SELECT leg_type, depart_date, amount, destination, "
       "CASE WHEN origin = '南京' THEN json('not json') ELSE origin END AS origin FROM leg_rows");
  auto failed = run(entity_plan({{"route_frequency", {{"entity", "flight"}, {"min_count", 1}}}}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("DW query error: Database error: ")) << failed.error().display();
}

}  // namespace
}  // namespace kvr::ai::plan::test

namespace kvr::ai::plan::test {
namespace {

// A one-way trip written straight into the warehouse: 北京 → 广州 by air, a
// refunded train, 广州 → 深圳 by train, and a hotel invoice with two nights.
TEST_F(ExecutorTest, TimelineOfAOneWayTripLeavesTheHomeCityOutAndIgnoresRefunds) {
  struct Fact {
    const char *id, *type, *date, *from, *to;
    double amount;
    const char* refund;
    int nights;
  };
  for (const Fact& f : {Fact{"x-fl", "flight", "2025-05-01", "北京", "广州", 1000, nullptr, 0},
                        Fact{"x-tr-refund", "train", "2025-05-03", "广州", "珠海", 200, "退票", 0},
                        Fact{"x-tr", "train", "2025-05-04", "广州南", "深圳北", 100, nullptr, 0},
                        Fact{"x-hi", "hotel_invoice", "2025-05-01", "广州", "广州", 500, nullptr, 2}}) {
    kvr::test::etl_seed::Value refund = nullptr;
    if (f.refund) refund = f.refund;
    auto r = kvr::test::etl_seed::insert_row(
        conn(), "dwd_ticket_fact",
        {{"dwd_row_id", std::string("row-") + f.id}, {"ticket_record_id", f.id}, {"line_type", f.type},
         {"source_table", "seed"}, {"source_id", f.id}, {"biz_start_date", f.date}, {"biz_end_date", f.date},
         {"amount", f.amount}, {"origin_city", f.from}, {"dest_city", f.to}, {"refund_flag", refund},
         {"stay_nights", f.nights}});
    ASSERT_TRUE(r) << r.error();
    auto ct = kvr::test::etl_seed::insert_row(
        conn(), "dwd_cluster_ticket",
        {{"cluster_id", "c-x"}, {"ticket_record_id", f.id}, {"cluster_start_date", "2025-05-01"},
         {"cluster_end_date", "2025-05-06"}, {"cluster_city", "广州"}});
    ASSERT_TRUE(ct) << ct.error();
  }
  auto r = run(plan(QueryIntent::trip_timeline, AbsoluteDateRange{"2025-05-01", "2025-05-31"}));
  ASSERT_TRUE(r) << r.error().display();
  const auto& items = std::get<TripTimelineResult>(r->payload).items;
  ASSERT_EQ(items.size(), 1u);
  const auto& trip = items[0];
  // First departure 北京 and last arrival 深圳 differ: the home city 北京 is left out.
  EXPECT_EQ(trip.city_name, "广州、深圳");
  // The refunded train and the hotel invoice are not counted but stay listed
  // in the details; the refund is not summed, while the invoice, which no
  // stay lists, is summed by its own amount.
  EXPECT_EQ(trip.total_tickets, 2);
  EXPECT_EQ(trip.total_amount, 1100.0 + 500.0);
  EXPECT_EQ(trip.ticket_details.size(), 4u);
  // No stay activities and no "hotel" rows: the nights come from the
  // invoice's fact row, for the trip and for its stay alike.
  EXPECT_EQ(trip.hotel_nights, 2);
  EXPECT_EQ(trip.stay_nights, 2);
  EXPECT_FALSE(trip.hotel_name);
  EXPECT_EQ(trip.transport_type, "flight");
}

}  // namespace
}  // namespace kvr::ai::plan::test

namespace kvr::ai::plan::test {
namespace {

// Two stays of one trip, of 2 and 0 nights: the hotel summary keeps the first
// stay's name and check-out and shows the summed nights.
TEST_F(ExecutorTest, TimelineHotelSummaryOfTwoStays) {
  using kvr::test::etl_seed::insert_row;
  auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
  ok(insert_row(conn(), "hotel_stays", {{"stay_id", "s-a"}, {"city_name", "成都"}, {"hotel_name_cn", "成都甲酒店"},
                                        {"stay_start_date", "2025-06-01"}, {"stay_end_date", "2025-06-03"}}));
  ok(insert_row(conn(), "hotel_stays", {{"stay_id", "s-b"}, {"city_name", "成都"}, {"hotel_name_cn", "成都乙酒店"},
                                        {"stay_start_date", "2025-06-03"}, {"stay_end_date", "2025-06-03"}}));
  ok(insert_row(conn(), "dwd_cluster_ticket", {{"cluster_id", "c-h"}, {"ticket_record_id", "h-fl"},
                                               {"cluster_start_date", "2025-06-01"}, {"cluster_end_date", "2025-06-04"},
                                               {"cluster_city", "成都"}}));
  for (const char* source : {"s-a_night_1", "s-b_night_1"})
    ok(insert_row(conn(), "dwd_trip_activity", {{"activity_row_id", std::string("a-") + source},
                                                {"cluster_id", "c-h"}, {"activity_type", "hotel_stay"},
                                                {"activity_date", "2025-06-01"}, {"source_id", source}}));
  auto r = run(plan(QueryIntent::trip_timeline, AbsoluteDateRange{"2025-06-01", "2025-06-30"}));
  ASSERT_TRUE(r) << r.error().display();
  const auto& items = std::get<TripTimelineResult>(r->payload).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].hotel_name, "成都甲酒店");
  EXPECT_EQ(items[0].check_out_date, "2025-06-03");
  EXPECT_EQ(items[0].stay_nights, 2);
  EXPECT_EQ(items[0].city_name, "成都");  // no listed ticket: the cluster's city
}

}  // namespace
}  // namespace kvr::ai::plan::test

namespace kvr::ai::plan::test {
namespace {

// Trips of 2025 archived beside the fixture's and run through the refresh and
// the clustering again, each with its flights out and back and its stays.
class TripStaysTest : public ExecutorTest {
 protected:
  struct Flight {
    const char *id, *date, *from, *to, *amount;
  };
  struct Stay {
    const char *id, *city, *hotel, *in, *out;
    std::vector<std::pair<const char*, const char*>> invoices;  // invoice id, amount
    const char* folio_amount;                                     // none: no folio
  };

  // A ride-hailing trip with its invoice, and its itinerary when asked.
  struct Ride {
    const char *id, *date, *amount;
    bool itinerary;
    // The itinerary ride's addresses and time (none: a morning ride in 广州).
    const char *from = nullptr, *to = nullptr, *time = nullptr;
  };

  void add_trip(const std::vector<Flight>& flights, const std::vector<Stay>& stays, const std::vector<Ride>& rides = {}) {
    auto& c = conn();
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    using kvr::test::etl_seed::add_ticket;
    using kvr::test::etl_seed::insert_row;
    for (const Ride& r : rides) {
      const std::string id = r.id, invoice = "rinv-" + id, trip = "rtrip-" + id;
      ok(add_ticket(c, "ri-" + id, "网约车发票"));
      ok(insert_row(c, "ride_hailing_invoices", {{"invoice_id", invoice}, {"ticket_record_id", "ri-" + id},
                                                 {"invoice_date", r.date}, {"total_amount", r.amount}}));
      ok(insert_row(c, "ride_hailing_trips", {{"trip_id", trip}, {"trip_start_date", r.date}, {"trip_end_date", r.date},
                                              {"total_amount", r.amount}, {"related_invoice_ids", invoice}}));
      ok(insert_row(c, "trip_invoice_links", {{"trip_id", trip}, {"invoice_id", invoice}}));
      if (!r.itinerary) continue;
      const std::string itinerary = "ritin-" + id;
      const nlohmann::json ride{{"departure", r.from ? r.from : "广州市天河区天河路385号"},
                                {"destination", r.to ? r.to : "广州市越秀区北京路1号"},
                                {"departure_time", std::string(r.date) + " " + (r.time ? r.time : "09:30")},
                                {"amount", r.amount}};
      const std::string trips = nlohmann::json::array({ride}).dump();
      ok(add_ticket(c, "rt-" + id, "网约车行程单"));
      ok(insert_row(c, "ride_hailing_itineraries", {{"itinerary_id", itinerary}, {"ticket_record_id", "rt-" + id},
                                                    {"apply_date", r.date}, {"total_amount", r.amount},
                                                    {"trips_json", trips}}));
      ok(insert_row(c, "trip_itinerary_links", {{"trip_id", trip}, {"itinerary_id", itinerary}}));
    }
    for (const Flight& f : flights) {
      ok(add_ticket(c, f.id, "机票"));
      ok(insert_row(c, "flight_tickets", {{"ticket_id", std::string("t-") + f.id}, {"ticket_record_id", f.id},
                                          {"departure_date", f.date}, {"origin", f.from}, {"destination", f.to},
                                          {"total_amount", f.amount}}));
    }
    for (const Stay& s : stays) {
      std::string invoice_ids;
      for (const auto& [id, amount] : s.invoices) {
        const std::string ticket = std::string("hi-") + id;
        ok(add_ticket(c, ticket, "酒店发票"));
        ok(insert_row(c, "hotel_invoices", {{"invoice_id", id}, {"ticket_record_id", ticket}, {"invoice_date", s.out},
                                            {"total_amount", amount}, {"seller_name", s.hotel}}));
        invoice_ids += (invoice_ids.empty() ? "" : ",") + std::string(id);
      }
      kvr::test::etl_seed::Value folio_ids = nullptr;
      if (s.folio_amount) {
        const std::string folio = std::string("folio-") + s.id;
        ok(add_ticket(c, "fo-" + folio, "酒店水单"));
        ok(insert_row(c, "hotel_folios", {{"folio_id", folio}, {"ticket_record_id", "fo-" + folio},
                                          {"hotel_name", s.hotel}, {"check_in_date", s.in}, {"check_out_date", s.out},
                                          {"total_amount", s.folio_amount}}));
        folio_ids = folio;
      }
      kvr::test::etl_seed::Value invoices = nullptr;
      if (!invoice_ids.empty()) invoices = invoice_ids;
      ok(insert_row(c, "hotel_stays", {{"stay_id", s.id}, {"city_name", s.city}, {"hotel_name_cn", s.hotel},
                                       {"stay_start_date", s.in}, {"stay_end_date", s.out},
                                       {"related_invoice_ids", invoices}, {"related_folio_ids", folio_ids}}));
    }
  }

  // 深圳 (2025-06-10): a stay whose folio stands for its invoice, a stay with
  // two invoices of the same date and city, and a ride known by its invoice
  // alone. 成都 (2025-07-10): two folio-only stays, the second in a city no
  // flight reaches.
  void add_shenzhen_and_chengdu_trips() {
    add_trip({{"sz-out", "2025-06-10", "北京", "深圳", "1000"}, {"sz-back", "2025-06-14", "深圳", "北京", "900"}},
             {{"s-sz1", "深圳", "深圳甲酒店", "2025-06-10", "2025-06-12", {{"inv-sz1", "650"}}, "600"},
              {"s-sz2", "深圳", "深圳乙酒店", "2025-06-12", "2025-06-14", {{"inv-sz2a", "250"}, {"inv-sz2b", "150"}},
               nullptr}},
             {{"sz", "2025-06-11", "38", false}});
    add_trip({{"cd-out", "2025-07-10", "北京", "成都", "800"}, {"cd-back", "2025-07-13", "成都", "北京", "700"}},
             {{"s-cd", "成都", "成都丙酒店", "2025-07-10", "2025-07-12", {}, "900"},
              {"s-my", "绵阳", "绵阳丁酒店", "2025-07-12", "2025-07-13", {}, "300"}});
  }

  // A hotel invoice saved without a stay that lists it, as when linking it
  // to its stay failed.
  void add_unlisted_invoice(const char* id, const char* date, const char* amount, const char* hotel) {
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    const std::string ticket = std::string("hi-") + id;
    ok(kvr::test::etl_seed::add_ticket(conn(), ticket, "酒店发票"));
    ok(kvr::test::etl_seed::insert_row(conn(), "hotel_invoices",
                                       {{"invoice_id", id}, {"ticket_record_id", ticket}, {"invoice_date", date},
                                        {"total_amount", amount}, {"seller_name", hotel}}));
  }

  // The refresh and the clustering of the warehouse's activities, or with
  // `from_tickets` the re-cluster command's clustering of the archive tickets,
  // and the refresh again.
  void recluster(bool from_tickets = false) {
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    ok(refresh());
    if (from_tickets)
      ok(trip_cluster::cluster_all_tickets(conn()));
    else
      ok(trip_cluster::cluster_all_tickets_from_dwd(conn()));
    ok(refresh());
  }

  // The totals of the month that holds just the trip starting on `start`:
  // the distribution, the period totals (the aggregate of both scopes, a
  // compared period, the statistics) and the stored cluster row.
  void expect_month_totals(const std::string& start, const AbsoluteDateRange& month, double amount) {
    auto distribution = trip_distribution_stats(conn(), month.start_date, month.end_date);
    ASSERT_TRUE(distribution) << distribution.error().text();
    EXPECT_DOUBLE_EQ(distribution->total_amount, amount);
    for (auto [scope, role] : {std::pair{ScopeMode::all_tickets, TimeRole::unspecified},
                               std::pair{ScopeMode::trip_cluster, TimeRole::travel_departure}}) {
      auto period = trip_cluster_aggregate(conn(), month.start_date, month.end_date, std::nullopt, scope, role);
      ASSERT_TRUE(period) << period.error().text();
      EXPECT_DOUBLE_EQ(period->total_amount, amount) << static_cast<int>(scope);
    }
    auto compared = aggregate_all_tickets_in_period(conn(), month.start_date, month.end_date);
    ASSERT_TRUE(compared) << compared.error().text();
    EXPECT_DOUBLE_EQ(compared->total_amount, amount);
    auto statistics = statistics::compute_trip_statistics(conn(), month.start_date, month.end_date);
    ASSERT_TRUE(statistics) << statistics.error();
    EXPECT_DOUBLE_EQ(statistics->total_amount, amount);
    auto stored = conn().query_text(
        "SELECT total_amount FROM trip_clusters WHERE deleted_at IS NULL AND start_date = ?1", start);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->value_or(""), fmt::format("{:.2f}", amount));
  }

  // A trip the timeline of `range` shows, in order, and what it cost.
  struct TripCase {
    const char* start;
    AbsoluteDateRange month;  // the month that holds just this trip
    double amount;
  };
  // The timeline of `range` shows exactly these trips at these amounts, and
  // every other reader agrees (expect_month_totals).
  void expect_trips(const AbsoluteDateRange& range, const std::vector<TripCase>& cases) {
    auto r = run(plan(QueryIntent::trip_timeline, range));
    ASSERT_TRUE(r) << r.error().display();
    const auto& items = std::get<TripTimelineResult>(r->payload).items;
    ASSERT_EQ(items.size(), cases.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const TripCase& c = cases[i];
      SCOPED_TRACE(c.start);
      ASSERT_EQ(items[i].start_date, c.start);
      EXPECT_EQ(items[i].total_amount, c.amount);
      expect_month_totals(c.start, c.month, c.amount);
    }
  }
};

TEST_F(TripStaysTest, EachStayCountsOnceWithItsFolioOrElseItsInvoices) {
  // 广州: one stay with an invoice and no folio (its name is the seller's
  // company name, which the stay's nights show shortened).
  add_trip({{"gz-out", "2025-05-10", "北京", "广州", "1180"}, {"gz-back", "2025-05-12", "广州", "北京", "1297"}},
           {{"s-gz", "广州", "广州白云宾馆有限公司", "2025-05-10", "2025-05-12", {{"inv-gz", "1300"}}, nullptr}});
  // 深圳: a stay whose folio (600) stands for its invoice (650), and a stay
  // with two invoices and no folio.
  add_trip({{"sz-out", "2025-06-10", "北京", "深圳", "1000"}, {"sz-back", "2025-06-14", "深圳", "北京", "900"}},
           {{"s-sz1", "深圳", "深圳甲酒店", "2025-06-10", "2025-06-12", {{"inv-sz1", "650"}}, "600"},
            {"s-sz2", "深圳", "深圳乙酒店", "2025-06-12", "2025-06-14", {{"inv-sz2a", "250"}, {"inv-sz2b", "150"}}, nullptr}});
  // 成都: a stay with a folio and no invoice.
  add_trip({{"cd-out", "2025-07-10", "北京", "成都", "800"}, {"cd-back", "2025-07-13", "成都", "北京", "700"}},
           {{"s-cd", "成都", "成都丙酒店", "2025-07-10", "2025-07-13", {}, "900"}});
  recluster();

  struct Case {
    const char* city;
    double amount;
    std::int32_t nights;
    const char* route;
    AbsoluteDateRange month;  // the month of the trip's hotel tickets
  };
  const Case cases[] = {
      {"广州", 1180 + 1297 + 1300, 2, "目的地广州，飞机往返，住宿2晚", {"2025-05-01", "2025-05-31"}},
      {"深圳", 1000 + 900 + 600 + 250 + 150, 4, "目的地深圳，飞机往返，途中分别入住2家酒店", {"2025-06-01", "2025-06-30"}},
      {"成都", 800 + 700 + 900, 3, "目的地成都，飞机往返，住宿3晚", {"2025-07-01", "2025-07-31"}},
  };
  auto r = run(plan(QueryIntent::trip_timeline, AbsoluteDateRange{"2025-01-01", "2025-12-31"}));
  ASSERT_TRUE(r) << r.error().display();
  const auto& items = std::get<TripTimelineResult>(r->payload).items;
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.city);
    EXPECT_EQ(items[i].city_name, c.city);
    EXPECT_EQ(items[i].total_amount, c.amount);
    EXPECT_EQ(items[i].hotel_nights, c.nights);
    EXPECT_EQ(presentation::describe_trip_route(items[i]), c.route);
    // The trip aggregate counts each stay's nights once, by the trips'
    // dates and by the tickets' own dates alike.
    for (const auto& [role, range] : {std::pair{TimeRole::travel_departure, AbsoluteDateRange{"2025-01-01", "2025-12-31"}},
                                      std::pair{TimeRole::invoice_billing, c.month}}) {
      auto a = trip_cluster_aggregate(conn(), range.start_date, range.end_date, std::string(c.city),
                                      ScopeMode::trip_cluster, role);
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_EQ(a->hotel_nights, c.nights) << range.start_date;
    }
  }
  // By the tickets' own dates a stay counts where it checks in, as its
  // invoice lines are dated, also when only its folio brings it in.
  auto later = trip_cluster_aggregate(conn(), "2025-07-11", "2025-07-31", std::string("成都"), ScopeMode::trip_cluster,
                                      TimeRole::invoice_billing);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->hotel_nights, 0);
}

// One trip, one total: the timeline, the distribution and the period totals
// of the trip's month (the aggregate, a compared period, the statistics), and
// the stored cluster row, each counting every stay
// once (its folio, else its invoices) and every ride once (its invoice).
TEST_F(TripStaysTest, EveryReaderGivesATripTheSameTotal) {
  // 广州: a stay without a folio, and a ride with its itinerary and invoice.
  add_trip({{"gz-out", "2025-05-10", "北京", "广州", "1180"}, {"gz-back", "2025-05-12", "广州", "北京", "1297"}},
           {{"s-gz", "广州", "广州白云宾馆有限公司", "2025-05-10", "2025-05-12", {{"inv-gz", "1300"}}, nullptr}},
           {{"gz", "2025-05-11", "45.50", true}});
  add_shenzhen_and_chengdu_trips();
  recluster();

  struct Case {
    const char* start;
    AbsoluteDateRange month;
    double amount;
  };
  const Case cases[] = {
      {"2025-05-10", {"2025-05-01", "2025-05-31"}, 1180 + 1297 + 1300 + 45.5},
      {"2025-06-10", {"2025-06-01", "2025-06-30"}, 1000 + 900 + 600 + 250 + 150 + 38},
      {"2025-07-10", {"2025-07-01", "2025-07-31"}, 800 + 700 + 900 + 300},
  };
  const auto year = plan(QueryIntent::trip_timeline, AbsoluteDateRange{"2025-01-01", "2025-12-31"});
  auto first = run(year);
  ASSERT_TRUE(first) << first.error().display();
  auto second = run(year);
  ASSERT_TRUE(second) << second.error().display();
  const auto& items = std::get<TripTimelineResult>(first->payload).items;
  const auto& again = std::get<TripTimelineResult>(second->payload).items;
  ASSERT_EQ(items.size(), std::size(cases));
  ASSERT_EQ(again.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.start);
    ASSERT_EQ(items[i].start_date, c.start);
    EXPECT_EQ(items[i].total_amount, c.amount);
    // The first answer already shows what the stays' attachment gives.
    EXPECT_EQ(items[i].hotel_name, again[i].hotel_name);
    EXPECT_EQ(items[i].check_out_date, again[i].check_out_date);
    EXPECT_EQ(items[i].stay_nights, again[i].stay_nights);
    EXPECT_EQ(items[i].total_amount, again[i].total_amount);
    expect_month_totals(c.start, c.month, c.amount);
  }
  // The stay's second invoice of the same date and city is a detail row of its own.
  std::vector<std::string> hotel_invoices;
  for (const auto& d : items[1].ticket_details)
    if (d.line_type == "hotel_invoice") hotel_invoices.push_back(d.ticket_record_id);
  std::ranges::sort(hotel_invoices);
  EXPECT_EQ(hotel_invoices, (std::vector<std::string>{"hi-inv-sz1", "hi-inv-sz2a", "hi-inv-sz2b"}));
  // A folio-only stay is a city visit of its trip (the home city is the
  // flight back's arrival).
  auto cities = count_cluster_city_visits(conn(), "2025-07-01", "2025-07-31", ClusterPeriodBasis::cluster_overlap,
                                          std::nullopt);
  ASSERT_TRUE(cities) << cities.error().text();
  std::vector<std::pair<std::string, std::int64_t>> visits;
  for (const auto& v : *cities) visits.emplace_back(v.city, v.count);
  EXPECT_EQ(visits, (std::vector<std::pair<std::string, std::int64_t>>{{"北京", 1}, {"成都", 1}, {"绵阳", 1}}));
}

// Hotel money a trip holds outside the stays' nights and invoice lists,
// after the re-cluster command: a hotel invoice that no stay lists (its
// linking failed after it was saved) counts by its own amount, as a stay
// without a folio does; a stay of no night (a day room) reaches its trip
// through its folio ticket alone. Every reader counts both.
TEST_F(TripStaysTest, HotelMoneyOutsideTheNightsAndListsCountsInItsTrip) {
  // 西安: the flights and a hotel invoice no stay lists.
  add_trip({{"xa-out", "2025-08-10", "北京", "西安", "1100"}, {"xa-back", "2025-08-13", "西安", "北京", "1050"}}, {});
  add_unlisted_invoice("inv-xa-lost", "2025-08-11", "480", "西安乙酒店");
  // 武汉: a day room with its folio and no invoice, between the flights.
  add_trip({{"wh-out", "2025-09-05", "北京", "武汉", "900"}, {"wh-back", "2025-09-06", "武汉", "北京", "880"}},
           {{"s-wh", "武汉", "武汉丙酒店", "2025-09-05", "2025-09-05", {}, "260"}});
  recluster(true);
  expect_trips({"2025-08-01", "2025-09-30"},
               {{"2025-08-10", {"2025-08-01", "2025-08-31"}, 1100 + 1050 + 480},
                {"2025-09-05", {"2025-09-01", "2025-09-30"}, 900 + 880 + 260}});
}

// A cluster's stays, invoice lines and spend are the same whether the
// clusters asked are found by their ids or read by walking every cluster's
// rows: the same stays in the same order, the same lines, the same totals,
// and nothing of a cluster not asked.
TEST_F(TripStaysTest, WalkingEveryClusterGivesWhatLookingUpEachGives) {
  add_shenzhen_and_chengdu_trips();
  add_trip({{"xa-out", "2025-08-10", "北京", "西安", "1100"}, {"xa-back", "2025-08-13", "西安", "北京", "1050"}}, {});
  add_unlisted_invoice("inv-xa-lost", "2025-08-11", "480", "西安乙酒店");
  recluster();
  if (HasFatalFailure()) return;

  std::vector<std::string> ids;
  for (const char* start : {"2025-06-10", "2025-07-10"}) {
    auto id = conn().query_text(
        "SELECT cluster_id FROM trip_clusters WHERE deleted_at IS NULL AND start_date = ?1", std::string(start));
    ASSERT_TRUE(id && *id) << start;
    ids.push_back(**id);
  }
  auto book = read_stay_book(conn());
  ASSERT_TRUE(book) << book.error().text();
  // The other clusters (西安's among them) are left out, and a cluster that
  // does not exist is asked too.
  const std::vector<std::string> asked{ids[0], ids[1], "no-such-cluster"};

  auto stays_by_id = read_cluster_stays(conn(), *book, asked, ClusterShare::few);
  auto stays_walked = read_cluster_stays(conn(), *book, asked, ClusterShare::nearly_all);
  ASSERT_TRUE(stays_by_id) << stays_by_id.error().text();
  ASSERT_TRUE(stays_walked) << stays_walked.error().text();
  ASSERT_EQ(stays_walked->size(), stays_by_id->size());
  for (const auto& id : {ids[0], ids[1]}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(stays_by_id->contains(id));
    ASSERT_TRUE(stays_walked->contains(id));
    const ClusterStays& a = stays_by_id->at(id);
    const ClusterStays& b = stays_walked->at(id);
    EXPECT_FALSE(a.stays.empty());
    EXPECT_EQ(b.stays, a.stays);
    ASSERT_EQ(b.invoices.size(), a.invoices.size());
    for (std::size_t i = 0; i < a.invoices.size(); ++i) {
      EXPECT_EQ(b.invoices[i].invoice_id, a.invoices[i].invoice_id);
      EXPECT_EQ(b.invoices[i].amount, a.invoices[i].amount);
    }
  }

  auto spend_by_id = cluster_spend(conn(), *book, asked, ClusterShare::few);
  auto spend_walked = cluster_spend(conn(), *book, asked, ClusterShare::nearly_all);
  ASSERT_TRUE(spend_by_id) << spend_by_id.error().text();
  ASSERT_TRUE(spend_walked) << spend_walked.error().text();
  EXPECT_EQ(*spend_walked, *spend_by_id);
  EXPECT_EQ(*spend_by_id, (std::unordered_map<std::string, double>{{ids[0], 1000 + 900 + 600 + 250 + 150 + 38},
                                                                 {ids[1], 800 + 700 + 900 + 300}}));
}

// Which stay an invoice no stay lists is taken for: only one with a folio of
// at least the invoice's amount and no invoice of its own, at the same hotel, when the
// invoice is dated within the stay or up to 30 days after check-out and no
// other stay at that hotel is as near. Each case has a hotel of its own.
TEST_F(TripStaysTest, AnUnlistedInvoiceIsTakenForAStaysOwnOnlyWhenItIsSurelyThatStaysInvoice) {
  using Listed = std::vector<std::pair<const char*, const char*>>;
  add_trip({}, {{"s-week", "南京", "南京松园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-day30", "南京", "南京竹园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-day31", "南京", "南京梅园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-amount", "南京", "南京兰园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-below", "南京", "南京桂园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-hotel", "南京", "南京菊园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-early", "南京", "南京桃园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-has-own", "南京", "南京李园酒店", "2025-08-04", "2025-08-06", Listed{{"inv-has-own", "600"}}, "600"},
                {"s-near-1", "南京", "南京杏园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-near-2", "南京", "南京杏园酒店", "2025-08-11", "2025-08-13", Listed{{"inv-near-2", "600"}}, "600"},
                {"s-w1", "南京", "南京枫园酒店", "2025-08-04", "2025-08-06", {}, "600"},
                {"s-w2", "南京", "南京枫园酒店", "2025-08-11", "2025-08-13", {}, "600"},
                {"s-twice", "南京", "南京柳园酒店", "2025-08-04", "2025-08-06", {}, "600"}});
  struct Case {
    const char *invoice, *date, *amount, *hotel;
    const char* stay;  // "-": none
  };
  const Case cases[] = {
      {"inv-week", "2025-08-13", "600", "南京松园酒店有限公司", "s-week"},
      {"inv-day30", "2025-09-05", "600", "南京竹园酒店有限公司", "s-day30"},
      {"inv-day31", "2025-09-06", "600", "南京梅园酒店有限公司", "-"},
      {"inv-amount", "2025-08-13", "650", "南京兰园酒店有限公司", "-"},
      // The room without what the folio adds.
      {"inv-below", "2025-08-13", "560", "南京桂园酒店有限公司", "s-below"},
      {"inv-hotel", "2025-08-13", "600", "南京莲园酒店有限公司", "-"},
      {"inv-early", "2025-08-03", "600", "南京桃园酒店有限公司", "-"},
      {"inv-second", "2025-08-13", "600", "南京李园酒店有限公司", "-"},
      // Nearest is the later stay, which has its invoice: not the earlier's.
      {"inv-near", "2025-08-12", "600", "南京杏园酒店有限公司", "-"},
      // Two weekly stays at one hotel, each its own invoice by date.
      {"inv-w2", "2025-08-13", "600", "南京枫园酒店有限公司", "s-w2"},
      {"inv-w1", "2025-08-07", "600", "南京枫园酒店有限公司", "s-w1"},
      // One invoice per stay: the nearer.
      {"inv-twice-late", "2025-08-20", "600", "南京柳园酒店有限公司", "-"},
      {"inv-twice", "2025-08-06", "600", "南京柳园酒店有限公司", "s-twice"},
  };
  for (const Case& c : cases) add_unlisted_invoice(c.invoice, c.date, c.amount, c.hotel);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(refresh());
  auto book = read_stay_book(conn());
  ASSERT_TRUE(book) << book.error().text();
  for (const Case& c : cases) {
    auto own = book->own_invoice.find(c.invoice);
    EXPECT_EQ(own == book->own_invoice.end() ? "-" : book->stays[own->second].stay_id, c.stay) << c.invoice;
  }
}

// Hotel invoices no stay lists after either clustering (the archive run's
// from the warehouse, the command's from the tickets): one taken for its
// stay's own (same hotel, the folio's amount, a week after check-out) counts
// once with the folio and makes no trip of its own, in the stay's month even
// when it is dated in the next; another hotel's invoice in the trip's city
// and days counts by its own amount. Every reader agrees.
TEST_F(TripStaysTest, AnUnlistedHotelInvoiceCountsOnceInEveryReaderAfterEitherClustering) {
  add_trip({{"xm-out", "2025-07-28", "北京", "厦门", "1200"}, {"xm-back", "2025-07-30", "厦门", "北京", "1250"}},
           {{"s-xm", "厦门", "厦门丙酒店", "2025-07-28", "2025-07-30", {}, "700"}});
  add_unlisted_invoice("inv-xm-late", "2025-08-02", "700", "厦门丙酒店有限公司");
  add_trip({{"nj-out", "2025-08-04", "北京", "南京", "1000"}, {"nj-back", "2025-08-06", "南京", "北京", "1150"}},
           {{"s-nj", "南京", "南京甲酒店", "2025-08-04", "2025-08-06", {}, "600"}});
  add_unlisted_invoice("inv-nj-late", "2025-08-13", "600", "南京甲酒店有限公司");
  add_trip({{"cs-out", "2025-10-09", "北京", "长沙", "800"}, {"cs-back", "2025-10-11", "长沙", "北京", "750"}},
           {{"s-cs", "长沙", "长沙甲酒店", "2025-10-09", "2025-10-11", {{"inv-cs", "900"}}, "900"}});
  add_unlisted_invoice("inv-cs-other", "2025-10-10", "300", "长沙乙酒店有限公司");

  for (bool from_tickets : {false, true}) {
    SCOPED_TRACE(from_tickets ? "from the tickets" : "from the warehouse");
    recluster(from_tickets);
    if (HasFatalFailure()) return;
    expect_trips({"2025-07-01", "2025-10-31"},
                 {{"2025-07-28", {"2025-07-01", "2025-07-31"}, 1200 + 1250 + 700},
                  {"2025-08-04", {"2025-08-01", "2025-08-31"}, 1000 + 1150 + 600},
                  {"2025-10-09", {"2025-10-01", "2025-10-31"}, 800 + 750 + 900 + 300}});
  }
}

// A stay whose folio (room and minibar) is more than its hotel's invoice for
// the room, an invoice no stay lists: it is the stay's own and the stay counts
// once, by its folio, in every reader after either clustering. The same
// hotel's invoice on a later trip of its own, an invoice of another hotel of
// the trip's city, and each of two weekly stays at one hotel count too.
TEST_F(TripStaysTest, AStaysInvoiceBelowItsFolioCountsOnceAndOtherTripsKeepTheirs) {
  add_trip({{"nj-out", "2025-07-07", "北京", "南京", "140"}, {"nj-back", "2025-07-09", "南京", "北京", "140"}},
           {{"s-nj", "南京", "南京金陵饭店", "2025-07-07", "2025-07-09", {}, "1240"}});
  add_unlisted_invoice("inv-nj-room", "2025-07-09", "1200", "南京金陵饭店有限公司");
  // The second visit has no stay, only the hotel's invoice, 11 days after
  // the first stay's check-out.
  add_trip({{"nj2-out", "2025-07-20", "北京", "南京", "150"}, {"nj2-back", "2025-07-21", "南京", "北京", "150"}}, {});
  add_unlisted_invoice("inv-nj-again", "2025-07-21", "450", "南京金陵饭店有限公司");
  for (const auto& [week, in, out] : {std::tuple{"1", "2025-08-04", "2025-08-06"}, {"2", "2025-08-11", "2025-08-13"}})
    add_trip({{(std::string("w-out-") + week).c_str(), in, "北京", "南京", "160"},
              {(std::string("w-back-") + week).c_str(), out, "南京", "北京", "160"}},
             {{(std::string("s-w") + week).c_str(), "南京", "南京钟山宾馆", in, out, {}, "600"}});
  add_unlisted_invoice("inv-w1", "2025-08-06", "560", "南京钟山宾馆有限公司");
  add_unlisted_invoice("inv-w2", "2025-08-13", "600", "南京钟山宾馆有限公司");
  add_unlisted_invoice("inv-other", "2025-08-05", "300", "南京丁山酒店有限公司");
  // A stay whose invoice never came, and the hotel's invoice of a later trip
  // that has no stay: that trip's own money.
  add_trip({{"xw-out", "2025-09-01", "北京", "南京", "170"}, {"xw-back", "2025-09-03", "南京", "北京", "170"}},
           {{"s-xw", "南京", "南京玄武饭店", "2025-09-01", "2025-09-03", {}, "800"}});
  add_trip({{"xw2-out", "2025-09-10", "北京", "南京", "180"}, {"xw2-back", "2025-09-11", "南京", "北京", "180"}}, {});
  add_unlisted_invoice("inv-xw-again", "2025-09-11", "400", "南京玄武饭店有限公司");
  for (bool from_tickets : {false, true}) {
    SCOPED_TRACE(from_tickets ? "from the tickets" : "from the warehouse");
    recluster(from_tickets);
    if (HasFatalFailure()) return;
    expect_trips({"2025-07-01", "2025-09-30"}, {{"2025-07-07", {"2025-07-01", "2025-07-15"}, 140 + 140 + 1240},
                                                {"2025-07-20", {"2025-07-16", "2025-07-31"}, 150 + 150 + 450},
                                                {"2025-08-04", {"2025-08-01", "2025-08-08"}, 160 + 160 + 600 + 300},
                                                {"2025-08-11", {"2025-08-09", "2025-08-31"}, 160 + 160 + 600},
                                                {"2025-09-01", {"2025-09-01", "2025-09-05"}, 170 + 170 + 800},
                                                {"2025-09-10", {"2025-09-06", "2025-09-30"}, 180 + 180 + 400}});
    // The trip answer's lodging line counts the stay once.
    auto statistics = statistics::compute_trip_statistics(conn(), "2025-07-01", "2025-07-15");
    ASSERT_TRUE(statistics) << statistics.error();
    EXPECT_EQ(statistics->hotel_nights, 2);
    EXPECT_DOUBLE_EQ(statistics->hotel_amount, 1240);
    const QueryPlan asked = plan(QueryIntent::aggregate, AbsoluteDateRange{"2025-07-01", "2025-07-15"},
                                 {"trip_spend_total"});
    auto aggregate = run(asked);
    ASSERT_TRUE(aggregate) << aggregate.error().display();
    const InsightResponse answer = presentation::render_template_markdown(asked, *aggregate, "7月上半月的出差");
    const std::string& text = std::get<InsightAnswer>(answer.body).content;
    EXPECT_TRUE(text.contains("- 酒店住宿：2 晚，金额 ¥1240.00\n")) << text;
  }
}

// The stay book's own invoice in every reader after either clustering: an
// invoice a few yuan above its stay's folio is that stay's own (南京, July);
// a second visit by car with only a dinner and the hotel's invoice of 450,
// far below the first stay's folio, keeps the invoice and ends on its day
// (南京, August); a stay's invoice dated on the first day of the next trip,
// to another city, is its stay's (杭州, then 成都, September).
TEST_F(TripStaysTest, AStaysOwnInvoiceIsKnownByItsAmountInEveryReader) {
  add_trip({{"nj-out", "2025-07-07", "北京", "南京", "140"}, {"nj-back", "2025-07-09", "南京", "北京", "140"}},
           {{"s-nj", "南京", "南京金陵饭店", "2025-07-07", "2025-07-09", {}, "1200"}});
  add_unlisted_invoice("inv-nj", "2025-07-09", "1203", "南京金陵饭店有限公司");
  add_trip({{"xw-out", "2025-08-04", "北京", "南京", "150"}, {"xw-back", "2025-08-06", "南京", "北京", "150"}},
           {{"s-xw", "南京", "南京玄武饭店", "2025-08-04", "2025-08-06", {}, "1240"}});
  ASSERT_TRUE(kvr::test::etl_seed::add_ticket(conn(), "dinner", "餐饮发票"));
  ASSERT_TRUE(kvr::test::etl_seed::insert_row(conn(), "dining_invoices",
                                              {{"invoice_id", "inv-dinner"}, {"ticket_record_id", "dinner"},
                                               {"invoice_date", "2025-08-20"},
                                               {"seller_name", "南京大牌档餐饮有限公司"}, {"total_amount", "120"}}));
  add_unlisted_invoice("inv-xw-again", "2025-08-21", "450", "南京玄武饭店有限公司");
  add_trip({{"hz-out", "2025-09-01", "北京", "杭州", "200"}, {"hz-back", "2025-09-03", "杭州", "北京", "200"}},
           {{"s-hz", "杭州", "杭州西湖国宾馆", "2025-09-01", "2025-09-03", {}, "900"}});
  add_trip({{"cd-out", "2025-09-08", "北京", "成都", "300"}, {"cd-back", "2025-09-10", "成都", "北京", "300"}},
           {{"s-cd", "成都", "成都锦江宾馆", "2025-09-08", "2025-09-10", {}, "500"}});
  add_unlisted_invoice("inv-hz", "2025-09-08", "900", "杭州西湖国宾馆有限公司");
  for (bool from_tickets : {false, true}) {
    SCOPED_TRACE(from_tickets ? "from the tickets" : "from the warehouse");
    recluster(from_tickets);
    if (HasFatalFailure()) return;
    expect_trips({"2025-07-01", "2025-09-30"}, {{"2025-07-07", {"2025-07-01", "2025-07-31"}, 140 + 140 + 1200},
                                                {"2025-08-04", {"2025-08-01", "2025-08-15"}, 150 + 150 + 1240},
                                                {"2025-08-20", {"2025-08-16", "2025-08-31"}, 120 + 450},
                                                {"2025-09-01", {"2025-09-01", "2025-09-06"}, 200 + 200 + 900},
                                                {"2025-09-08", {"2025-09-07", "2025-09-30"}, 300 + 300 + 500}});
    EXPECT_EQ(conn().query_text("SELECT end_date FROM trip_clusters WHERE deleted_at IS NULL AND start_date = "
                                "'2025-08-20'")
                  ->value_or(""),
              "2025-08-21");
    EXPECT_EQ(conn().query_text("SELECT tc.start_date FROM cluster_tickets ct JOIN trip_clusters tc USING "
                                "(cluster_id) WHERE ct.ticket_record_id = 'hi-inv-hz' AND tc.deleted_at IS NULL")
                  ->value_or(""),
              "2025-09-01");
    // The trip answer's lodging line counts the stay once, by its folio.
    for (const auto& [range, line] :
         {std::pair{AbsoluteDateRange{"2025-07-01", "2025-07-31"}, "- 酒店住宿：2 晚，金额 ¥1200.00\n"},
          std::pair{AbsoluteDateRange{"2025-09-01", "2025-09-06"}, "- 酒店住宿：2 晚，金额 ¥900.00\n"}}) {
      const QueryPlan asked = plan(QueryIntent::aggregate, range, {"trip_spend_total"});
      auto aggregate = run(asked);
      ASSERT_TRUE(aggregate) << aggregate.error().display();
      const InsightResponse answer = presentation::render_template_markdown(asked, *aggregate, "这段时间的出差");
      const std::string& text = std::get<InsightAnswer>(answer.body).content;
      EXPECT_TRUE(text.contains(line)) << text;
    }
  }
}

// Two stays at one hotel whose ids begin alike, the later on a trip that
// never returns: no trip holds the later stay's nights, so its folio counts
// in no trip, and the earlier trip keeps its own total in every reader
// after either clustering.
TEST_F(TripStaysTest, AStayCountsOnlyInTheTripOfItsNightsWhateverItsIdBeginsWith) {
  add_trip({{"sz-out", "2025-06-10", "北京", "深圳", "1000"}, {"sz-back", "2025-06-12", "深圳", "北京", "900"}},
           {{"s-sz", "深圳", "深圳甲酒店", "2025-06-10", "2025-06-12", {}, "600"}});
  add_trip({{"sz-again", "2025-08-10", "北京", "深圳", "1100"}},
           {{"s-sz2", "深圳", "深圳甲酒店", "2025-08-10", "2025-08-12", {}, "700"}});
  for (bool from_tickets : {false, true}) {
    SCOPED_TRACE(from_tickets ? "from the tickets" : "from the warehouse");
    recluster(from_tickets);
    if (HasFatalFailure()) return;
    expect_trips({"2025-06-01", "2025-06-30"}, {{"2025-06-10", {"2025-06-01", "2025-06-30"}, 1000 + 900 + 600}});
  }
}

// Rides whose addresses name only districts several cities share (朝阳区,
// 通州区 at home 北京): the one on the evening the trip ends, after the
// flight home, counts in that trip in every reader after either clustering;
// the ones of a day without travel make no trip. The trip's day room (no
// night) counts by its folio in both.
TEST_F(TripStaysTest, ARideWithoutACityCountsInTheTripOfItsDay) {
  add_trip({{"xa-out", "2025-10-10", "北京", "西安", "1100"}, {"xa-back", "2025-10-12", "西安", "北京", "1050"}},
           {{"s-xa", "西安", "西安丙酒店", "2025-10-11", "2025-10-11", {}, "260"}},
           {{"late", "2025-10-12", "35", true, "朝阳区建国路1号", "通州区新华大街2号", "21:00"},
            {"alone-1", "2025-11-20", "22", true, "朝阳区建国路1号", "通州区新华大街2号", "09:00"},
            {"alone-2", "2025-11-20", "22", false}});
  for (bool from_tickets : {false, true}) {
    SCOPED_TRACE(from_tickets ? "the command" : "the warehouse");
    recluster(from_tickets);
    auto r = run(plan(QueryIntent::trip_timeline, AbsoluteDateRange{"2025-10-01", "2025-11-30"}));
    ASSERT_TRUE(r) << r.error().display();
    const auto& items = std::get<TripTimelineResult>(r->payload).items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].start_date, "2025-10-10");
    EXPECT_EQ(items[0].end_date, "2025-10-12");
    EXPECT_EQ(items[0].total_amount, 1100 + 1050 + 35 + 260);
    expect_month_totals("2025-10-10", {"2025-10-01", "2025-10-31"}, 1100 + 1050 + 35 + 260);
  }
}

}  // namespace
}  // namespace kvr::ai::plan::test
