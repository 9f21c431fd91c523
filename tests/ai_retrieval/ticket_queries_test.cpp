// The per-type retrieval queries on a seeded database: the worked questions
// of each type, the date range with its OCR second chance, the range applied
// before the cap, the row objects, and the dispatcher's choice.
#include "ai/data_retrieval/ticket_queries.h"
#include "retrieval_fixture.h"

#include <set>

namespace kvr::ai::data_retrieval {
namespace {

using test::retrieval::add_ticket;
using test::retrieval::insert_row;
using etl_value = test::etl_seed::Value;

// Sets the time slot and nothing else, so the calls given these slots are narrowed by date alone.
// Both ends belong to the range: a departure on 2026-03-31 is expected among the results.
RetrievalSlots march() {
  RetrievalSlots s;
  s.time = std::make_pair(std::string("2026-03-01"), std::string("2026-03-31"));
  return s;
}

// A failed outcome gives an empty set, the same as a query that found nothing, so callers check
// the outcome for an error as well. Repeated ids collapse here; the separate checks on count would
// show a duplicated row.
std::set<std::string> ids(const QueryOutcome& r) {
  std::set<std::string> out;
  if (r)
    for (const auto& o : r->data) out.insert(o["ticket_record_id"].get<std::string>());
  return out;
}

// Dereferences the outcome without a check, so assert success first. The pointer leads into the
// outcome's own data and is good only while that outcome lives; an id that is not listed gives
// null.
const nlohmann::json* row_of(const QueryOutcome& r, const std::string& id) {
  for (const auto& o : r->data)
    if (o["ticket_record_id"] == id) return &o;
  return nullptr;
}

class TicketQueryTest : public test::retrieval::RetrievalDb {
 protected:
  // The default creation time lies in January, outside the March range, so a ticket found by a
  // March query did not get in through its creation date. A failed ASSERT here leaves this helper
  // but does not stop the calling test.
  void ticket(const std::string& id, const char* type, etl_value ocr = nullptr, etl_value deleted = nullptr,
              std::string created = "2026-01-01 00:00:00") {
    ASSERT_TRUE(add_ticket(conn(), id, type, ocr, deleted, created));
  }
  // Origin and amount are filled and destination is NULL, so of these three the destination alone
  // leaves room for a value read from the OCR text.
  void flight(const std::string& id, etl_value date, etl_value ocr = nullptr, std::string created = "2026-01-01 00:00:00") {
    ticket(id, "机票", ocr, nullptr, created);
    ASSERT_TRUE(insert_row(conn(), "flight_tickets",
                           {{"ticket_id", "f-" + id}, {"ticket_record_id", id}, {"departure_date", date},
                            {"total_amount", "880.00"}, {"origin", "北京"}, {"destination", nullptr}}));
  }
};

// A train row says whether its ticket was refunded as the trips read it; a
// ticket with no train row by the flag its text reads. A refund fee's
// e-invoice and a change are no refunds.
TEST_F(TicketQueryTest, TrainRowsSayWhetherTheTicketWasRefunded) {
  struct Train {
    const char* id;
    etl_value flag;  // the train row's; none: no train row
    const char* ocr;
    bool row, refunded;
  };
  // The train row outranks the text: row-plain has a normal flag beside a text that reads as
  // refunded, and is expected not refunded. With no train row the text decides, and text-fee shows
  // that a refund fee line does not count as the refund flag.
  const Train trains[] = {
      {"row-refunded", "已退票", "车票", true, true},        {"row-changed", "改签票", "车票", true, false},
      {"row-plain", "正常", "退票标识：已退票", true, false}, {"text-refunded", nullptr, "退票标识：已退票", false, true},
      {"text-fee", nullptr, "电子发票（铁路电子客票）\n退票费：¥5.00", false, false},
      {"text-changed", nullptr, "始发改签", false, false},
  };
  for (const Train& t : trains) {
    ticket(t.id, "火车票", t.ocr);
    if (t.row)
      ASSERT_TRUE(insert_row(conn(), "train_tickets", {{"ticket_id", std::string("T-") + t.id}, {"ticket_record_id", t.id},
                                                       {"departure_date", "2026-03-05"}, {"refund_flag", t.flag}}));
  }
  // Empty slots set no date range, so the tickets without a train row, which have no departure
  // date, are listed as well.
  auto listed = query_train_tickets(conn(), RetrievalSlots{});
  ASSERT_TRUE(listed) << listed.error();
  for (const Train& t : trains) {
    const auto* row = row_of(listed, t.id);
    ASSERT_TRUE(row) << t.id;
    EXPECT_EQ((*row)["refunded"], t.refunded) << t.id;
  }
}

TEST_F(TicketQueryTest, FlightRangeWithOcrSecondChance) {
  // The range cases: "end" sits on the last day; "ocr" departs on 04-10 but its text holds 03-15,
  // so it gets in; "out" has no date in its text to help it. "clock" carries a time, which puts it
  // after "2026-03-31" as text, and it is left out.
  flight("in", "2026-03-05");
  flight("end", "2026-03-31");
  flight("ocr", "2026-04-10", "开票日期：2026-03-15 到达 To：上海");
  flight("out", "2026-05-01", "没有日期");
  flight("clock", "2026-03-31 08:00");
  // The text holds a March date, yet the ticket is missing from the March result: without a flight
  // row there is no second chance. It does appear in the listing without a range.
  ticket("norow", "机票", "2026-03-20 ¥300.00");
  ticket("gone", "机票", nullptr, "2026-02-01");
  ticket("train", "火车票", "2026-03-05");

  auto r = query_flight_tickets(conn(), march());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(r), (std::set<std::string>{"in", "end", "ocr"}));
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->kind, RetrievalKind::Exact);
  EXPECT_FALSE(r->details.has_value());
  const auto* ocr = row_of(r, "ocr");
  ASSERT_NE(ocr, nullptr);
  // Pins the size of the row object, so a column added to or dropped from the flight query has to
  // be changed here too.
  EXPECT_EQ(ocr->size(), 13u);
  EXPECT_TRUE((*ocr)["extracted_date"].is_null());      // departure_date has a value
  EXPECT_TRUE((*ocr)["extracted_amount"].is_null());    // total_amount has a value
  EXPECT_TRUE((*ocr)["extracted_departure_city"].is_null());
  EXPECT_EQ((*ocr)["extracted_arrival_city"], "上海");  // destination is NULL

  auto all = query_flight_tickets(conn(), RetrievalSlots{});
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(all), (std::set<std::string>{"in", "end", "ocr", "out", "clock", "norow"}));
  const auto* norow = row_of(all, "norow");
  // With no flight row behind the ticket, date and amount both come from the OCR text, the amount
  // without its currency sign, while departure_date itself stays null.
  EXPECT_EQ((*norow)["extracted_date"], "2026-03-20");
  EXPECT_EQ((*norow)["extracted_amount"], "300.00");
  EXPECT_TRUE((*norow)["departure_date"].is_null());
  // Newest departure first; the ticket without a row sorts by its creation time.
  EXPECT_EQ(all->data[0]["ticket_record_id"], "out");
}

TEST_F(TicketQueryTest, RangeIsAppliedBeforeTheCap) {
  // The days run from 01 to 28 and start over: i = 8 gives "09", i = 9 gives "10", i = 28 gives
  // "01" again. All 130 depart after "old", so under newest-first order a cap of 100 taken before
  // the range would drop the one March flight.
  for (int i = 0; i < 130; ++i) flight("new" + std::to_string(i), "2026-06-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1));
  flight("old", "2026-03-02");
  auto r = query_flight_tickets(conn(), march());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(r), (std::set<std::string>{"old"}));
  auto capped = query_flight_tickets(conn(), RetrievalSlots{});
  ASSERT_TRUE(capped);
  // 131 flights match without a range, and the list is cut to 100.
  EXPECT_EQ(capped->count, 100u);
}

TEST_F(TicketQueryTest, HotelOverviewInvoicesAndFoliosByTheirOwnDates) {
  ticket("inv-out", "酒店发票", "2026-03-10");
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices", {{"invoice_id", "i1"}, {"ticket_record_id", "inv-out"}, {"invoice_date", "2026-04-02"}}));
  ticket("inv-null", "酒店发票", "入住 2026-03-12");
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices", {{"invoice_id", "i2"}, {"ticket_record_id", "inv-null"}}));
  // The invoice row is marked deleted but its date, 03-03, still places the ticket in March, in
  // the overview and in the invoice query alike.
  ticket("inv-deleted-row", "hotel_invoice");
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices", {{"invoice_id", "i3"}, {"ticket_record_id", "inv-deleted-row"},
                                                    {"invoice_date", "2026-03-03"}, {"deleted_at", "2026-03-04"}}));
  ticket("fol-overlap", "酒店水单");
  ASSERT_TRUE(insert_row(conn(), "hotel_folios", {{"folio_id", "F1"}, {"ticket_record_id", "fol-overlap"}}));
  ticket("fol-before", "酒店水单", "2026-03-20");
  ASSERT_TRUE(insert_row(conn(), "hotel_folios", {{"folio_id", "F2"}, {"ticket_record_id", "fol-before"}}));
  ticket("fol-dead", "酒店水单", "2026-05-05");
  ASSERT_TRUE(insert_row(conn(), "hotel_folios", {{"folio_id", "F3"}, {"ticket_record_id", "fol-dead"}, {"deleted_at", "2026-01-02"}}));
  // related_folio_ids is a comma-separated list and F1 stands second in it, so the join has to
  // look at each entry. The stay begins before March but ends on 03-02, and overlapping the range
  // is enough.
  ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", "S1"}, {"stay_start_date", "2026-02-27"}, {"stay_end_date", "2026-03-02"}, {"related_folio_ids", "X9,F1"}}));
  // Ends one day before March begins, so F2 has a stay with no overlap. F3 is named too, but its
  // folio is deleted and the stay does not reach the ticket.
  ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", "S2"}, {"stay_start_date", "2026-02-01"}, {"stay_end_date", "2026-02-28"}, {"related_folio_ids", "F2,F3"}}));
  ticket("flight", "机票", "2026-03-05");

  auto r = query_hotel_tickets(conn(), march());
  ASSERT_TRUE(r) << r.error();
  // inv-out: its own date decides (no second chance); fol-before: no overlap, no second chance.
  EXPECT_EQ(ids(r), (std::set<std::string>{"inv-null", "inv-deleted-row", "fol-overlap"}));
  const auto* overlap = row_of(r, "fol-overlap");
  EXPECT_EQ(overlap->size(), 7u);
  EXPECT_EQ((*overlap)["stay_start_date"], "2026-02-27");
  EXPECT_FALSE(overlap->contains("created_at"));

  auto all = query_hotel_tickets(conn(), RetrievalSlots{});
  ASSERT_TRUE(all);
  EXPECT_TRUE((*row_of(all, "fol-dead"))["stay_start_date"].is_null());  // a deleted folio joins nothing
  // Three invoices and three folios; the flight ticket is no part of the hotel overview.
  EXPECT_EQ(all->count, 6u);

  auto folios = query_hotel_folio_tickets(conn(), march());
  ASSERT_TRUE(folios) << folios.error();
  // fol-before: stay ends the day before the start, its OCR date is in the range.
  EXPECT_EQ(ids(folios), (std::set<std::string>{"fol-overlap", "fol-before"}));
  // The invoice query treats the same tickets differently from the overview: inv-out gets in
  // through its OCR date although its invoice date is in April, and inv-null, with no invoice
  // date, stays out although its text names 03-12.
  auto invoices = query_hotel_invoice_tickets(conn(), march());
  ASSERT_TRUE(invoices) << invoices.error();
  EXPECT_EQ(ids(invoices), (std::set<std::string>{"inv-out", "inv-deleted-row"}));
  EXPECT_TRUE((*row_of(invoices, "inv-out"))["extracted_date"].is_null());
}

TEST_F(TicketQueryTest, DiningItemsTrainAndRideHailing) {
  // Well-formed JSON of whatever kind is passed on as parsed, with blanks around it allowed.
  // "junk" has text after the array and becomes null, but the ticket stays listed, so the count is
  // still five.
  const std::vector<std::pair<std::string, etl_value>> items = {
      {"arr", "[]"}, {"obj", " {\"a\":1} "}, {"str", "\"x\""}, {"junk", "[1] x"}, {"none", nullptr}};
  for (const auto& [id, json] : items) {
    ticket(id, "餐饮发票");
    ASSERT_TRUE(insert_row(conn(), "dining_invoices", {{"invoice_id", "d-" + id}, {"ticket_record_id", id},
                                                       {"invoice_date", "2026-03-09"}, {"items_json", json}}));
  }
  auto dining = query_dining_tickets(conn(), march());
  ASSERT_TRUE(dining) << dining.error();
  EXPECT_EQ(dining->count, 5u);
  EXPECT_EQ((*row_of(dining, "arr"))["items"], nlohmann::json::array());
  EXPECT_EQ((*row_of(dining, "obj"))["items"]["a"], 1);
  EXPECT_EQ((*row_of(dining, "str"))["items"], "x");
  EXPECT_TRUE((*row_of(dining, "junk"))["items"].is_null());
  EXPECT_EQ(row_of(dining, "arr")->size(), 20u);

  ticket("tr", "火车票");
  ASSERT_TRUE(insert_row(conn(), "train_tickets", {{"ticket_id", "T1"}, {"ticket_record_id", "tr"}, {"departure_date", "2026-03-31"},
                                                   {"train_number", "G1"}}));
  auto train = query_train_tickets(conn(), march());
  ASSERT_TRUE(train);
  EXPECT_EQ(ids(train), (std::set<std::string>{"tr"}));
  EXPECT_EQ(train->data[0].size(), 21u);

  // A clock time on the last day is in range here, unlike for flights, and dates in Chinese
  // notation are accepted with or without a year. The first hours of April are out.
  const std::vector<std::pair<std::string, etl_value>> rides = {
      {"r-end", "2026-03-31 23:10"}, {"r-short", "3月5日"}, {"r-out", "2026-04-01 08:00"}, {"r-cut", "2026年3月5日 10:00"}};
  for (const auto& [id, time] : rides) {
    ticket(id, "网约车行程单");
    ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries", {{"itinerary_id", "it-" + id}, {"ticket_record_id", id},
                                                               {"departure_time", time}}));
  }
  ticket("r-invoice", "网约车发票");
  auto ride = query_ride_hailing_tickets(conn(), march());
  ASSERT_TRUE(ride) << ride.error();
  EXPECT_EQ(ids(ride), (std::set<std::string>{"r-end", "r-short", "r-cut"}));
}

TEST_F(TicketQueryTest, DispatcherPicksByTheFirstKnownKeyword) {
  ticket("h", "酒店水单");
  ticket("f", "机票");
  ticket("x", "其他票据");
  // The lambda returns a value, so it has to use EXPECT, because ASSERT works only in functions
  // returning void. After a failed query it yields an empty set.
  auto keys = [&](std::vector<std::string> types) {
    RetrievalSlots s;
    s.ticket_type = std::move(types);
    auto r = retrieve_by_ticket_type(conn(), s);
    EXPECT_TRUE(r) << r.error();
    return ids(r);
  };
  // "h" is a folio ticket, which shows that the overview of all hotel tickets ran and not the
  // query for invoices.
  EXPECT_EQ(keys({"hotel_invoice", "hotel"}), (std::set<std::string>{"h"}));  // "hotel" is tested first
  // The order of the dispatcher's own tests decides, not the order in the slot: train is named
  // first, yet the flight query runs.
  EXPECT_EQ(keys({"train", "flight"}), (std::set<std::string>{"f"}));
  // Exact comparison only: the general listing binds "Flight" as it stands and finds no such type.
  EXPECT_EQ(keys({"Flight"}), (std::set<std::string>{}));
  // With no type given, the general listing returns tickets of types that have no query of their
  // own as well.
  EXPECT_EQ(keys({}), (std::set<std::string>{"h", "f", "x"}));
}

TEST_F(TicketQueryTest, UnreadableRowsAreSkippedAndFailuresNamed) {
  flight("ok", "2026-03-05");
  flight("number", nullptr);
  // Puts a blob where the query reads an amount. That row is left out and the query still succeeds
  // with the others.
  exec("UPDATE flight_tickets SET total_amount = X'3132' WHERE ticket_record_id = 'number'");
  auto r = query_flight_tickets(conn(), RetrievalSlots{});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(r), (std::set<std::string>{"ok"}));
  // Without its table the statement cannot be prepared, and this comes back as an error rather
  // than as an empty list.
  exec("DROP TABLE dining_invoices");
  auto missing = query_dining_tickets(conn(), RetrievalSlots{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Prepare failed: ")) << missing.error();
}

}  // namespace
}  // namespace kvr::ai::data_retrieval
