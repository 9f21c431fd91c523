// Documents the refresh writes no fact rows for (hotel folios, ride-hailing
// itineraries and trips) as the planner's reads count, list and check them,
// on the shared plan warehouse with a few more source rows, refreshed by the
// real refresh.
#include "ai/plan/anomaly_engine.h"
#include "ai/plan/dw_compliance.h"
#include "ai/plan/dw_query.h"
#include "ai/plan/dw_ticket_details.h"
#include "ai/statistics/trip_statistics.h"
#include "etl/etl_fixture.h"
#include "support/plan_warehouse_seed.h"

#include <gtest/gtest.h>

namespace kvr::ai::plan {
namespace {

using db::etl::test::EtlTest;
using kvr::test::etl_seed::add_ticket;
using kvr::test::etl_seed::insert_row;
using kvr::test::etl_seed::Value;

class RefreshedDocumentsTest : public EtlTest {
 protected:
  void SetUp() override {
    EtlTest::SetUp();
    ASSERT_TRUE(kvr::test::seed_clustered_plan_warehouse(conn()));
  }
  void ok(const std::expected<void, std::string>& r) { ASSERT_TRUE(r) << r.error(); }

  void folio(const char* ticket, const char* id, Value check_in, Value check_out, Value hotel, const char* amount,
             Value deleted = nullptr) {
    ok(add_ticket(conn(), ticket, "酒店水单"));
    ok(insert_row(conn(), "hotel_folios", {{"folio_id", id}, {"ticket_record_id", ticket}, {"check_in_date", check_in},
                                           {"check_out_date", check_out}, {"hotel_name", hotel},
                                           {"total_amount", amount}, {"deleted_at", deleted}}));
  }
  void stay(const char* id, Value city, Value hotel, Value invoices, Value folios, Value start = nullptr,
            Value end = nullptr) {
    ok(insert_row(conn(), "hotel_stays", {{"stay_id", id}, {"city_name", city}, {"hotel_name_cn", hotel},
                                          {"related_invoice_ids", invoices}, {"related_folio_ids", folios},
                                          {"stay_start_date", start}, {"stay_end_date", end}}));
  }
  static std::vector<std::string> ids(const std::vector<TicketDetail>& rows, std::string_view line_type) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.line_type == line_type) out.push_back(r.ticket_record_id);
    return out;
  }
};

TEST_F(RefreshedDocumentsTest, AnItineraryWithoutInvoiceIsFoundByItsOwnDates) {
  struct Itinerary {
    const char *ticket, *id, *start, *end;
  };
  for (const Itinerary& i : {Itinerary{"rt-alone", "it-alone", "2024-03-11", "2024-03-11"},
                             Itinerary{"rt-paired", "it-paired", "2024-03-11", nullptr},
                             Itinerary{"rt-april", "it-april", "2024-04-02", "2024-04-03"}}) {
    ok(add_ticket(conn(), i.ticket, "网约车行程单"));
    ok(insert_row(conn(), "ride_hailing_itineraries",
                  {{"itinerary_id", i.id}, {"ticket_record_id", i.ticket}, {"trip_start_date", i.start},
                   {"trip_end_date", i.end ? Value(i.end) : Value(nullptr)}, {"total_amount", "40"}}));
  }
  // it-paired goes with the seed's ride-hailing invoice r-1 through a trip.
  ok(insert_row(conn(), "ride_hailing_trips", {{"trip_id", "T-1"}, {"trip_start_date", "2024-03-11"}}));
  ok(insert_row(conn(), "trip_invoice_links", {{"trip_id", "T-1"}, {"invoice_id", "r-1"}}));
  ok(insert_row(conn(), "trip_itinerary_links", {{"trip_id", "T-1"}, {"itinerary_id", "it-paired"}}));
  ok(refresh());

  auto scan = run_anomaly_scan(conn(), "2024-03-01", "2024-03-31");
  ASSERT_TRUE(scan) << scan.error().text();
  std::vector<std::vector<std::string>> found;
  for (const auto& f : scan->findings)
    if (f.rule_id == "ride_itinerary_no_invoice" || f.rule_id == "ride_invoice_no_itinerary") {
      EXPECT_EQ(f.rule_id, "ride_itinerary_no_invoice");
      found.push_back(f.ticket_ids);
    }
  EXPECT_EQ(found, (std::vector<std::vector<std::string>>{{"rt-alone"}}));
  auto april = run_anomaly_scan(conn(), "2024-04-01", "2024-04-30");
  ASSERT_TRUE(april);
  found.clear();
  for (const auto& f : april->findings)
    if (f.rule_id == "ride_itinerary_no_invoice") found.push_back(f.ticket_ids);
  EXPECT_EQ(found, (std::vector<std::vector<std::string>>{{"rt-april"}}));
}

TEST_F(RefreshedDocumentsTest, ATripWithoutItineraryCountsInItsOwnPeriodOnly) {
  auto tickets = [&](const char* start, const char* end) {
    auto n = ticket_list_records(conn(), start, end, std::nullopt);
    EXPECT_TRUE(n) << n.error().text();
    auto stats = statistics::compute_trip_statistics(conn(), std::string(start), std::string(end));
    EXPECT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats ? stats->total_tickets : -1, n.value_or(-1)) << start;
    return n.value_or(-1);
  };
  const std::int64_t march = tickets("2024-03-01", "2024-03-31");
  ASSERT_EQ(tickets("2024-04-01", "2024-04-30"), 0);

  ok(insert_row(conn(), "ride_hailing_trips", {{"trip_id", "T-april"}, {"trip_start_date", "2024-04-15"}}));
  ok(insert_row(conn(), "ride_hailing_trips", {{"trip_id", "T-undated"}}));
  // Dated by its live itinerary (March), not by its own date (April).
  ok(add_ticket(conn(), "rt-1", "网约车行程单"));
  ok(insert_row(conn(), "ride_hailing_itineraries", {{"itinerary_id", "it-1"}, {"ticket_record_id", "rt-1"},
                                                     {"trip_start_date", "2024-03-20"}, {"total_amount", "30"}}));
  ok(insert_row(conn(), "ride_hailing_trips", {{"trip_id", "T-linked"}, {"trip_start_date", "2024-04-20"}}));
  ok(insert_row(conn(), "trip_itinerary_links", {{"trip_id", "T-linked"}, {"itinerary_id", "it-1"}}));
  ok(refresh());

  EXPECT_EQ(tickets("2024-03-01", "2024-03-31"), march + 1);
  EXPECT_EQ(tickets("2024-04-01", "2024-04-30"), 1);
  EXPECT_EQ(tickets("2024-05-01", "2024-05-31"), 0);
}

}  // namespace
}  // namespace kvr::ai::plan
