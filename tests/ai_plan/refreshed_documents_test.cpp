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

// Adds hotel folios, stays, invoices, itineraries and trips to the seeded source tables and checks
// what the planner's compliance check, ticket list, anomaly scan and trip counts make of them. The
// helpers write source rows only, so a test calls refresh() itself where fact rows matter. The
// tests on check-in forms and stay lists skip it, and their folios are found all the same, because
// folios are read from the source rows. Rows are linked by business ids such as folio-2, while
// results come back as ticket ids such as fo-2.
class RefreshedDocumentsTest : public EtlTest {
 protected:
  void SetUp() override {
    EtlTest::SetUp();
    ASSERT_TRUE(kvr::test::seed_clustered_plan_warehouse(conn()));
  }
  // The fatal assertion returns from this helper only, so a test runs on after a failed insert,
  // with the failure recorded.
  void ok(const std::expected<void, std::string>& r) { ASSERT_TRUE(r) << r.error(); }

  // id is what a stay's folio list names, ticket is what the reads return. Dates go in as raw
  // text, so a test can use any spelling. No city is written, so a city shown for a folio has to
  // come from a stay.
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
  // Keeps the order of the rows it is given, so comparing its result with a list also checks the
  // read's sorting.
  static std::vector<std::string> ids(const std::vector<TicketDetail>& rows, std::string_view line_type) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.line_type == line_type) out.push_back(r.ticket_record_id);
    return out;
  }
};

// The seed's fact rows span 2024-02-27..2024-03-12; its folio fo-1 has the
// invoice inv-1 through the stay s-1.
TEST_F(RefreshedDocumentsTest, FoliosAreCountedAndListedByTheirOwnDates) {
  folio("fo-2", "folio-2", "2024-03-05", "2024-03-07", nullptr, "520.00");  // a stay with only this folio
  stay("s-2", "杭州", "西湖宾馆", nullptr, "folio-2");
  // folio-3 is the beginning of folio-30, so matching ids as substrings would tie fo-3 to stay s-3
  // and give it inv-2 and the city 南京. The checks below expect neither.
  folio("fo-3", "folio-3", "2024年03月08日", "2024年03月09日", "测试酒店", "300");  // its stay lists folio-30
  stay("s-3", "南京", nullptr, "inv-2", "folio-30", "2024-03-08", "2024-03-09");  // inv-2 now dated 03-08
  folio("fo-4", "folio-4", "2024-03-09", "2024-03-10", "苏州酒店", "200");  // its stay's invoice is deleted
  ok(add_ticket(conn(), "hi-del", "酒店发票"));
  ok(insert_row(conn(), "hotel_invoices", {{"invoice_id", "inv-del"}, {"ticket_record_id", "hi-del"},
                                           {"invoice_date", "2024-03-09"}, {"total_amount", "200"},
                                           {"deleted_at", "2024-04-01"}}));
  stay("s-4", "苏州", nullptr, "inv-del", "folio-4");
  folio("fo-5", "folio-5", "2024-03-10", "2024-03-11", "双证酒店", "150");  // its own ticket holds an invoice
  ok(insert_row(conn(), "hotel_invoices", {{"invoice_id", "inv-5"}, {"ticket_record_id", "fo-5"},
                                           {"invoice_date", "2024-03-10"}, {"total_amount", "150"}}));
  folio("fo-6", "folio-6", "2024-03-06", "2024-03-07", "已删酒店", "100", "2024-04-01");  // deleted
  folio("fo-7", "folio-7", "2025-01-01", "2025-01-02", "以后酒店", "100");                // after the span
  ok(refresh());
  ASSERT_EQ(*conn().query_int64("SELECT COUNT(*) FROM dwd_ticket_fact WHERE line_type = 'hotel_folio'"), 0)
      << "the refresh still writes no folio fact rows";

  // 哪些水单没有发票: the live folios of the span are scanned, those without an invoice listed.
  auto missing = query_hotel_compliance(std::nullopt, conn(), true);
  ASSERT_TRUE(missing) << missing.error();
  // No dates are passed, so the span of the fact rows bounds the scan: fo-6 is left out as
  // deleted, fo-7 because 2025-01-01 lies past the span. fo-1 and fo-5 are scanned although both
  // have an invoice.
  EXPECT_EQ(missing->hotel_folio_scanned, 5);  // fo-1 .. fo-5
  std::vector<std::string> listed;
  for (const auto& t : missing->items) listed.push_back(t.ticket_record_id);
  // Newest check-in first: 03-09, 03-08, 03-05. fo-1 is cleared by its stay's invoice and fo-5 by
  // the one on its own ticket.
  EXPECT_EQ(listed, (std::vector<std::string>{"fo-4", "fo-3", "fo-2"}));
  EXPECT_EQ(missing->total_count, 3);
  // The checks above do not stop the test, so this guard keeps the indexing in bounds when the
  // list is short.
  if (missing->items.size() == 3u) {
    const auto& only_folio = missing->items[2];
    EXPECT_EQ(only_folio.line_type, "hotel_folio");
    EXPECT_EQ(only_folio.biz_date, "2024-03-05");
    EXPECT_EQ(only_folio.end_date, "2024-03-07");
    EXPECT_EQ(only_folio.amount, 520.0);
    EXPECT_EQ(only_folio.dest_city, "杭州");
    EXPECT_EQ(only_folio.hotel_name, "西湖宾馆");  // the folio has none: the stay's
    EXPECT_EQ(missing->items[1].biz_date, "2024-03-08");
    EXPECT_FALSE(missing->items[1].dest_city);
  }
  // The limit cuts the listed items and total_count follows the cut list, 1 instead of 3, while
  // the scanned count still covers the five folios.
  auto capped = query_hotel_compliance(1u, conn(), true);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->total_count, 1);
  EXPECT_EQ(capped->hotel_folio_scanned, 5);

  // The ticket list: a stay shows through its invoice, or through its folio where it has none.
  auto march = ticket_details(conn(), "2024-03-01", "2024-03-31", std::nullopt, std::nullopt, 200);
  ASSERT_TRUE(march) << march.error().text();
  // fo-5 is missing here because its invoice stands for it: the next check finds the same ticket
  // id under hotel_invoice.
  EXPECT_EQ(ids(*march, "hotel_folio"), (std::vector<std::string>{"fo-4", "fo-3", "fo-2"}));
  EXPECT_EQ(ids(*march, "hotel_invoice"), (std::vector<std::string>{"fo-5", "hi-2"}));
  for (std::size_t i = 1; i < march->size(); ++i) EXPECT_GE((*march)[i - 1].biz_date, (*march)[i].biz_date);
  // The city filter works on the city a folio takes from its stay: fo-2 is in 杭州 through s-2,
  // while fo-4 is in 苏州 and fo-3 has none.
  auto hotels = ticket_details(conn(), "2024-03-01", "2024-03-31",
                               std::vector<std::string>{"hotel_invoice", "hotel_folio"}, std::string("杭州"), 200);
  ASSERT_TRUE(hotels);
  EXPECT_EQ(ids(*hotels, "hotel_folio"), (std::vector<std::string>{"fo-2"}));
  // Asked for folios alone, every folio of the range.
  auto folios = ticket_details(conn(), "2024-03-01", "2024-03-31", std::vector<std::string>{"hotel_folio"},
                               std::nullopt, 200);
  ASSERT_TRUE(folios);
  EXPECT_EQ(ids(*folios, "hotel_folio"), (std::vector<std::string>{"fo-5", "fo-4", "fo-3", "fo-2"}));
  EXPECT_EQ(folios->size(), 4u);
  // The limit has to apply after sorting, or older folios could take the places of 03-10 and
  // 03-09.
  auto newest = ticket_details(conn(), "2024-03-01", "2024-03-31", std::vector<std::string>{"hotel_folio"},
                               std::nullopt, 2);
  ASSERT_TRUE(newest);
  EXPECT_EQ(ids(*newest, "hotel_folio"), (std::vector<std::string>{"fo-5", "fo-4"}));
}

// Every form of check-in date is read as the refresh reads it, whether the
// read can rule a folio out by its text or not.
TEST_F(RefreshedDocumentsTest, FoliosOfAPeriodByEveryFormOfCheckIn) {
  // The prefix of each id gives the expected outcome. Compared as plain text with
  // 2024-03-01..2024-03-31, several would go wrong: a leading blank sorts before the start, and
  // 2024/03/07 sorts after the end because '/' follows '-'. out-none has no check-in, so it
  // belongs to no period.
  const std::vector<std::pair<const char*, Value>> check_ins = {
      {"in-time", "2024-03-05 14:00"}, {"in-blank", " 2024-03-06"}, {"in-slash", "2024/03/07"},
      {"in-digits", "2024.03.08"},      {"in-last", "2024-03-31"},    {"in-chinese", "2024年3月9日"},
      {"out-before", "2024-02-29"},   {"out-after", "2024-04-01T08:00"}, {"out-none", nullptr},
      {"out-odd-after", "2024/04/02"},
  };
  for (const auto& [id, in] : check_ins) folio(id, id, in, nullptr, "酒店", "100");
  auto march = ticket_details(conn(), "2024-03-01", "2024-03-31", std::vector<std::string>{"hotel_folio"},
                              std::nullopt, 200);
  ASSERT_TRUE(march) << march.error().text();
  std::vector<std::string> got = ids(*march, "hotel_folio");
  // Removes the seed's own folios but keeps the out- ids, so one wrongly let in would still show
  // in the comparison.
  std::erase_if(got, [](const std::string& id) { return id.rfind("in-", 0) != 0 && id.rfind("out-", 0) != 0; });
  EXPECT_EQ(got, (std::vector<std::string>{"in-last", "in-chinese", "in-digits", "in-slash", "in-blank", "in-time"}));
}

// A folio takes its place from the first live stay by id whose folio list
// holds it, whichever form the list has: the id alone, several ids, blanks
// around an id; ids compare by their bytes.
TEST_F(RefreshedDocumentsTest, AFolioIsPlacedByTheFirstStayListingItInEveryListForm) {
  struct Stay {
    const char *id, *city, *invoices, *folios, *deleted;
  };
  // s-pl-c is inserted before s-pl-a, so pf-1 goes to s-pl-a by id and not by insertion. pf-2 goes
  // to s-pl-d despite the blanks, pf-3 passes over the deleted s-pl-0 to s-pl-f, and PF-4 differs
  // in case from pf-4, which leaves that folio without a place.
  const Stay stays[] = {
      {"s-pl-c", "杭州", nullptr, "pf-1", nullptr},      {"s-pl-a", "南京", nullptr, "pf-9,pf-1", nullptr},
      {"s-pl-d", "苏州", nullptr, " pf-2 ", nullptr},    {"s-pl-e", "上海", nullptr, "pf-2", nullptr},
      {"s-pl-0", "北京", nullptr, "pf-3", "2024-04-01"}, {"s-pl-f", "厦门", nullptr, "pf-3", nullptr},
      {"s-pl-g", "成都", nullptr, "PF-4", nullptr},      {"s-pl-h", "重庆", "inv-1", "pf-5, pf-8", nullptr},
  };
  for (const Stay& st : stays)
    ok(insert_row(conn(), "hotel_stays", {{"stay_id", st.id}, {"city_name", st.city},
                                          {"related_invoice_ids", st.invoices ? Value(st.invoices) : Value(nullptr)},
                                          {"related_folio_ids", st.folios},
                                          {"deleted_at", st.deleted ? Value(st.deleted) : Value(nullptr)}}));
  const std::pair<const char*, const char*> folios[] = {
      {"pl-1", "pf-1"}, {"pl-2", "pf-2"}, {"pl-3", "pf-3"}, {"pl-4", "pf-4"}, {"pl-5", "pf-5"}};
  // Check-ins run down from 2024-03-20 for pl-1 to 2024-03-16 for pl-5, so the newest-first list
  // returns them in id order. The day keeps two digits, so the date needs no zero padding.
  int day = 20;
  for (auto [ticket, id] : folios) {
    const std::string in = "2024-03-" + std::to_string(day--);
    folio(ticket, id, in.c_str(), nullptr, "酒店", "100");
  }
  auto places = [](const std::vector<TicketDetail>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.ticket_record_id.rfind("pl-", 0) == 0) out.push_back(r.ticket_record_id + ":" + r.dest_city.value_or("-"));
    return out;
  };
  auto all = ticket_details(conn(), "2024-03-01", "2024-03-31", std::vector<std::string>{"hotel_folio"},
                            std::nullopt, 200);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(places(*all), (std::vector<std::string>{"pl-1:南京", "pl-2:苏州", "pl-3:厦门", "pl-4:-", "pl-5:重庆"}));
  // pl-5's stay holds the live invoice inv-1: a list of every line shows it by the invoice.
  auto mixed = ticket_details(conn(), "2024-03-01", "2024-03-31", std::nullopt, std::nullopt, 200);
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(places(*mixed), (std::vector<std::string>{"pl-1:南京", "pl-2:苏州", "pl-3:厦门", "pl-4:-"}));
}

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
  // The itinerary and the invoice are joined only by these two link rows sharing T-1; without
  // either one, it-paired would have no invoice.
  ok(insert_row(conn(), "trip_invoice_links", {{"trip_id", "T-1"}, {"invoice_id", "r-1"}}));
  ok(insert_row(conn(), "trip_itinerary_links", {{"trip_id", "T-1"}, {"itinerary_id", "it-paired"}}));
  ok(refresh());

  auto scan = run_anomaly_scan(conn(), "2024-03-01", "2024-03-31");
  ASSERT_TRUE(scan) << scan.error().text();
  std::vector<std::vector<std::string>> found;
  // Collects both directions of the pairing, so r-1 reported as an invoice without an itinerary
  // would fail the test too.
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

// A trip with no itinerary counts by its own start date, one with a live itinerary by the
// itinerary's date, and such a pair counts once.
TEST_F(RefreshedDocumentsTest, ATripWithoutItineraryCountsInItsOwnPeriodOnly) {
  // Asks two separate reads for the ticket count of one period, requires them to agree and returns
  // the count. A failed read turns into -1, which matches no expected count.
  auto tickets = [&](const char* start, const char* end) {
    auto n = ticket_list_records(conn(), start, end, std::nullopt);
    EXPECT_TRUE(n) << n.error().text();
    auto stats = statistics::compute_trip_statistics(conn(), std::string(start), std::string(end));
    EXPECT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats ? stats->total_tickets : -1, n.value_or(-1)) << start;
    return n.value_or(-1);
  };
  // Taken before the new rows go in, so the test need not know the seed's March count. April has
  // to start at 0 for the later 1 to mean T-april alone.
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

  // The one added ticket is it-1 together with T-linked. T-undated has neither a date nor an
  // itinerary and shows in none of the three months checked.
  EXPECT_EQ(tickets("2024-03-01", "2024-03-31"), march + 1);
  EXPECT_EQ(tickets("2024-04-01", "2024-04-30"), 1);
  EXPECT_EQ(tickets("2024-05-01", "2024-05-31"), 0);
}

}  // namespace
}  // namespace kvr::ai::plan
