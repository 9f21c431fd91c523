// Re-clustering a warehouse filled by the real refresh: the hotel and
// ride-hailing invoices that no activity names stay in their trips through
// their explicit links (a whole item of a stay's invoice list, a
// trip_invoice_links row of a ride dated in the trip), a hotel-only trip is
// named after its stay's city, and the stored totals agree with the spend
// metric's sum over the members' fact rows.
#include "ai/trip_cluster/reclustering.h"
#include "db/etl/etl_run.h"
#include "support/command_db_fixture.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>


namespace kvr::ai::trip_cluster {
namespace {

using test::etl_seed::add_ticket;
using test::etl_seed::insert_row;
using test::etl_seed::Value;

// Home 上海. March: a flight trip to 北京 with a stay (folio and invoice) and a
// ride (itinerary and invoice). April: a stay in 深圳 alone. Invoices left
// out: one listed by both stays, one whose id is only a substring of a
// listed id (dated in no trip's days, where only a listing could place it),
// and a ride invoice whose ride lies outside every trip.
std::expected<void, std::string> seed_two_trips(util::sqlite::Connection& c) {
  if (auto r = test::etl_seed::seed_archive_frame(c); !r) return r;
  struct Flight {
    const char *id, *date, *from, *to, *amount;
  };
  for (const Flight& f : {Flight{"f-out", "2025-03-03", "上海", "北京", "1000"},
                          Flight{"f-back", "2025-03-05", "北京", "上海", "900"}}) {
    if (auto r = test::etl_seed::add_flight(c, f.id, f.date, f.from, f.to, f.amount); !r) return r;
  }
  struct Invoice {
    const char *id, *ticket, *date, *amount;
  };
  for (const Invoice& i : {Invoice{"inv-a", "hi-a", "2025-03-05", "600.00"}, Invoice{"inv-b", "hi-b", "2025-04-12", "300"},
                           Invoice{"inv-shared", "hi-shared", "2025-04-12", "80"}, Invoice{"inv", "hi-sub", "2025-03-20", "70"}}) {
    if (auto r = add_ticket(c, i.ticket, "酒店发票"); !r) return r;
    if (auto r = insert_row(c, "hotel_invoices", {{"invoice_id", i.id}, {"ticket_record_id", i.ticket},
                                                  {"invoice_date", i.date}, {"total_amount", i.amount}});
        !r)
      return r;
  }
  struct Stay {
    const char *stay, *folio, *ticket, *hotel, *city, *in, *out, *amount, *invoices;
  };
  for (const Stay& s : {Stay{"s-a", "fo-a", "hf-a", "北京王府井某某酒店", "北京", "2025-03-03", "2025-03-05", "600.00", "inv-a, inv-shared"},
                        Stay{"s-b", "fo-b", "hf-b", "深圳福田某某酒店", "深圳", "2025-04-10", "2025-04-12", "300", "inv-b,inv-shared"}}) {
    if (auto r = add_ticket(c, s.ticket, "酒店水单"); !r) return r;
    if (auto r = insert_row(c, "hotel_folios", {{"folio_id", s.folio}, {"ticket_record_id", s.ticket},
                                                {"hotel_name", s.hotel}, {"check_in_date", s.in},
                                                {"check_out_date", s.out}, {"total_amount", s.amount}});
        !r)
      return r;
    if (auto r = insert_row(c, "hotel_stays", {{"stay_id", s.stay}, {"city_name", s.city}, {"hotel_name_cn", s.hotel},
                                               {"stay_start_date", s.in}, {"stay_end_date", s.out},
                                               {"related_invoice_ids", s.invoices}, {"related_folio_ids", s.folio}});
        !r)
      return r;
  }
  struct Ride {
    const char *trip, *itinerary, *itinerary_ticket, *invoice, *invoice_ticket, *date, *when;
  };
  for (const Ride& r : {Ride{"rt-a", "it-a", "ri-it-a", "rinv-a", "ri-a", "2025-03-04", "2025-03-04 09:30"},
                        Ride{"rt-out", nullptr, nullptr, "rinv-out", "ri-out", "2025-05-20", nullptr}}) {
    // The ride outside every trip has its invoice only, so it founds no trip of its own.
    if (r.itinerary) {
      const std::string trips =
          std::string(R"([{"departure":"北京市朝阳区建国路88号","destination":"北京市东城区王府井大街1号",)") +
          R"("departure_time":")" + r.when + R"(","amount":"50.00"}])";
      for (auto step : {add_ticket(c, r.itinerary_ticket, "网约车行程单"),
                        insert_row(c, "ride_hailing_itineraries", {{"itinerary_id", r.itinerary},
                                                                   {"ticket_record_id", r.itinerary_ticket},
                                                                   {"apply_date", r.date}, {"total_amount", "50.00"},
                                                                   {"trips_json", trips}})})
        if (!step) return step;
    }
    for (auto step : {add_ticket(c, r.invoice_ticket, "网约车发票"),
                      insert_row(c, "ride_hailing_invoices", {{"invoice_id", r.invoice}, {"ticket_record_id", r.invoice_ticket},
                                                              {"invoice_date", r.date}, {"total_amount", "50.00"}}),
                      insert_row(c, "ride_hailing_trips", {{"trip_id", r.trip}, {"trip_start_date", r.date},
                                                           {"total_amount", "50.00"}, {"related_invoice_ids", r.invoice},
                                                           {"related_itinerary_ids", r.itinerary ? Value(r.itinerary) : Value(nullptr)}}),
                      insert_row(c, "trip_invoice_links", {{"trip_id", r.trip}, {"invoice_id", r.invoice}})})
      if (!step) return step;
    if (r.itinerary)
      if (auto step = insert_row(c, "trip_itinerary_links", {{"trip_id", r.trip}, {"itinerary_id", r.itinerary}}); !step)
        return step;
  }
  return {};
}

class LinkedMembersTest : public test::CommandDbTest {
 protected:
  void SetUp() override {
    test::CommandDbTest::SetUp();
    auto g = manager_->connection().lock();
    auto seeded = seed_two_trips(*g);
    ASSERT_TRUE(seeded) << seeded.error();
  }
  // Refresh, re-cluster from the warehouse, refresh again (as kvr_rebuild
  // does): answers the clustering's counts.
  ClusteringSummary recluster() {
    auto g = manager_->connection().lock();
    auto first = db::etl::run_full_statistics_etl(*g, nullptr);
    EXPECT_TRUE(first) << first.error();
    auto s = cluster_all_tickets_from_dwd(*g);
    EXPECT_TRUE(s) << s.error();
    auto second = db::etl::run_full_statistics_etl(*g, nullptr);
    EXPECT_TRUE(second) << second.error();
    return s.value_or(ClusteringSummary{});
  }
  // The live clusters' members, "start date: tickets" in order, one cluster a line.
  std::string members() {
    return text("SELECT group_concat(line, char(10)) FROM (SELECT c.start_date || ': ' || group_concat(ticket_record_id, "
                "' ') AS line FROM (SELECT * FROM cluster_tickets ORDER BY ticket_record_id) ct JOIN trip_clusters c "
                "USING (cluster_id) WHERE c.deleted_at IS NULL GROUP BY c.cluster_id ORDER BY c.start_date)")
        .value_or("");
  }
  // One line per live cluster, in date order, of what `fields` selects from it (as c).
  std::string clusters(const std::string& fields) {
    return text("SELECT group_concat(line, char(10)) FROM (SELECT " + fields +
                " AS line FROM trip_clusters c WHERE c.deleted_at IS NULL ORDER BY c.start_date)")
        .value_or("");
  }
};

TEST_F(LinkedMembersTest, InvoicesStayInTheirTripsThroughExplicitLinksOnly) {
  const auto s = recluster();
  EXPECT_EQ(s.clusters_created, 2u);
  // Every activity is in a trip; of the invoices its stays list, the one
  // both list is in none.
  EXPECT_EQ(s.tickets_unclustered, 1u);
  const std::string expected =
      "2025-03-03: f-back f-out hf-a hi-a ri-a ri-it-a\n"
      "2025-04-10: hf-b hi-b";
  EXPECT_EQ(members(), expected);
  // The stored total is what the spend metric sums over the members' facts.
  EXPECT_EQ(clusters("c.total_amount || ' = ' || printf('%.2f', (SELECT SUM(tf.amount) FROM dwd_cluster_ticket ct "
                     "JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ct.ticket_record_id WHERE ct.cluster_id = "
                     "c.cluster_id))"),
            "2550.00 = 2550.00\n300.00 = 300.00");

  // The members do not depend on the clusters a run starts from.
  recluster();
  EXPECT_EQ(members(), expected);
}

// A stay's city is where the traveller went: a trip of hotel nights alone is
// named after it, never "未知城市" with no city.
TEST_F(LinkedMembersTest, HotelOnlyTripIsNamedAfterItsStaysCity) {
  const std::string names = "3月北京出差 北京\n4月深圳出差 深圳";
  recluster();
  EXPECT_EQ(clusters("c.cluster_name || ' ' || COALESCE(c.city_name, 'NULL')"), names);
  // A mailbox of hotels alone (no home city to be found): the same names.
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_type NOT IN ('酒店发票', '酒店水单')");
  recluster();
  EXPECT_EQ(clusters("c.cluster_name || ' ' || COALESCE(c.city_name, 'NULL')"), names);
}

// Rides taken in a stay's city start and end there too: without two travel
// legs they make that city neither the origin nor a city to leave out, also
// when it is the home city.
TEST_F(LinkedMembersTest, StayWithRidesInItsCityIsNamedAfterThatCity) {
  {
    auto g = manager_->connection().lock();
    const std::string trips = R"([{"departure":"深圳市福田区福华路1号","destination":"深圳市南山区科技园2号",)"
                              R"("departure_time":"2025-04-11 09:30","amount":"30.00"}])";
    for (auto step : {add_ticket(*g, "ri-it-b", "网约车行程单"),
                      insert_row(*g, "ride_hailing_itineraries", {{"itinerary_id", "it-b"}, {"ticket_record_id", "ri-it-b"},
                                                                  {"apply_date", "2025-04-11"}, {"total_amount", "30.00"},
                                                                  {"trips_json", trips}})})
      ASSERT_TRUE(step) << step.error();
  }
  recluster();
  EXPECT_EQ(clusters("c.cluster_name || ' ' || COALESCE(c.city_name, 'NULL')"), "3月北京出差 北京\n4月深圳出差 深圳");
  // Without the flights the March trip is a stay and a ride in 北京, which is
  // then also the city found as home: a stay at home, no trip.
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id IN ('f-out', 'f-back')");
  recluster();
  EXPECT_EQ(clusters("c.cluster_name || ' ' || COALESCE(c.city_name, 'NULL')"), "4月深圳出差 深圳");
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
