/*
 * Saves ride-hailing invoices and itineraries against a test database and checks the rows, links
 * and trips that result. The fixture's builders add the archive ticket first and return a record
 * that is not yet saved; a test then saves it, and the save itself joins a matching invoice and
 * itinerary into one trip. Most checks read the tables directly by SQL, so they see what was
 * stored and not only what a call returned. Further tests cover platform and key normalization,
 * the id lists kept on a trip, and the trip listing with its JSON.
 */
#include "ride_hailing/ride_hailing_saving.h"
#include "ride_hailing/trip_aggregation.h"
#include "ride_hailing/trip_listing.h"
#include "ride_hailing/trip_store.h"

#include "hotel_stay/stay_test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace kvr::ride_hailing {
namespace {

using V = std::vector<std::string>;

class RideHailing : public hotel_stay::test::StayTest {
 protected:
  void ticket(const std::string& id, const char* type = "网约车发票") { add_ticket(id, "e1", type); }
  // Adds the ticket at once but leaves saving to the caller. A null code or number becomes an
  // empty optional; date, amount and seller are assigned directly and must not be null.
  RideHailingInvoice invoice(const std::string& ticket_id, const char* code, const char* number, const char* date,
                             const char* amount, const char* seller = "北京小桔科技有限公司") {
    ticket(ticket_id);
    RideHailingInvoice v;
    v.ticket_record_id = ticket_id;
    v.invoice_code = code ? std::optional<std::string>(code) : std::nullopt;
    v.invoice_number = number ? std::optional<std::string>(number) : std::nullopt;
    v.invoice_date = date;
    v.total_amount = amount;
    v.seller_name = seller;
    return v;
  }
  // A null apply_date gives an itinerary that cannot be aggregated. The fixed departure time and
  // trip count are read back by the listing test, so changing them here breaks it.
  RideHailingItinerary itinerary(const std::string& ticket_id, const char* apply_date, const char* amount,
                                 const char* platform = "滴滴出行") {
    ticket(ticket_id, "网约车行程单");
    RideHailingItinerary v;
    v.ticket_record_id = ticket_id;
    v.apply_date = apply_date ? std::optional<std::string>(apply_date) : std::nullopt;
    v.total_amount = amount;
    v.platform = platform;
    v.departure_time = "08:00";
    v.trip_count = 2;
    return v;
  }
  std::int64_t live_trips() { return count("SELECT COUNT(*) FROM ride_hailing_trips WHERE deleted_at IS NULL"); }
};

TEST_F(RideHailing, InvoiceSaveInsertsUpdatesAndResolvesConflictsByTheirKey) {
  auto first = save_ride_hailing_invoice(invoice("t1", " 011 ", "12345678", "2024-05-01", "35.00"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->inserted);
  // The trigger keeps the untrimmed code.
  EXPECT_EQ(text("SELECT invoice_code_number FROM ride_hailing_invoices WHERE invoice_id = ?1", first->id),
            " 011 _12345678");

  // Built under a fresh ticket and then pointed at t1, because the builder would otherwise add the
  // ticket t1 a second time.
  auto again = invoice("t1b", "011", "12345678", "2024-05-01", "35.00");
  again.ticket_record_id = "t1";
  again.total_amount = "36.00";
  auto updated = save_ride_hailing_invoice(again);
  ASSERT_TRUE(updated) << updated.error();
  // The second save names the same ticket record, so it updates that row: the id stays and the
  // amount goes from 35.00 to 36.00.
  EXPECT_EQ(updated->id, first->id);
  EXPECT_FALSE(updated->inserted);
  EXPECT_EQ(text("SELECT total_amount FROM ride_hailing_invoices WHERE invoice_id = ?1", first->id), "36.00");

  // An old-style 8-digit number repeats under another code: a new invoice,
  // and the first one keeps its data.
  auto other_code = save_ride_hailing_invoice(invoice("t2", "022", "12345678", "2024-06-01", "50.00"));
  ASSERT_TRUE(other_code) << other_code.error();
  EXPECT_TRUE(other_code->inserted);
  // The same code and number on another ticket record overwrite the row that holds them.
  auto same_key = save_ride_hailing_invoice(invoice("t3", "022", "12345678", "2024-06-02", "51.00"));
  ASSERT_TRUE(same_key) << same_key.error();
  // The save for t3 lands on the row created for t2, since code 022 and number 12345678 are
  // already held there.
  EXPECT_EQ(same_key->id, other_code->id);
  EXPECT_FALSE(same_key->inserted);
  EXPECT_EQ(text("SELECT total_amount FROM ride_hailing_invoices WHERE invoice_id = ?1", first->id), "36.00");

  // A soft-deleted row still occupies its ticket_record_id. The next save for t2 therefore
  // conflicts with it, yet finds no live row to update, and must fail with its own message instead
  // of reviving the row.
  exec("UPDATE ride_hailing_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = 't2'");
  auto gone = invoice("t2x", "099", "99999999", "2024-06-01", "1");
  gone.ticket_record_id = "t2";
  auto refused = save_ride_hailing_invoice(gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "保存网约车发票失败: ticket_record_id 冲突但无法找到已有记录");

  // No ticket is added for this record, so the foreign key rejects it and SQLite's text is passed
  // on behind the save's prefix.
  RideHailingInvoice orphan;
  orphan.ticket_record_id = "no-such-ticket";
  auto fk = save_ride_hailing_invoice(orphan);
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error(), "保存网约车发票失败: FOREIGN KEY constraint failed");
}

// The second save of the same invoice (trimmed code and number) on another
// ticket record overwrites the first row, which keeps its ticket; any other
// pair, and two invoices without a number, are two rows.
TEST_F(RideHailing, TheSameInvoiceIsFoundByItsTrimmedCodeAndNumber) {
  // Blanks around a value include the full-width space U+3000. A number that is null or blank
  // identifies nothing, so two such invoices stay apart even under the same code.
  const struct {
    const char* name;
    const char *code1, *number1, *code2, *number2;
    bool same;
  } cases[] = {
      {"number with blanks around it", "011", " 12345678\u3000", "011", "12345678", true},
      {"code with blanks around it", " 011", "12345678", "011 ", "12345678", true},
      {"same code, no number", "011", nullptr, "011", nullptr, false},
      {"same code, blank numbers", "011", " ", "011", " ", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each pair is saved in both orders, so it does not matter whether the stored or the incoming
    // value carries the blanks.
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (swapped ? ", other order" : ""));
      // The cases reuse one code, and some the same number, so rows of earlier rounds must not be
      // live when the next round looks for a match.
      exec("UPDATE ride_hailing_invoices SET deleted_at = CURRENT_TIMESTAMP");
      // a is initialized before b, so b sees the incremented n: the first round uses a1 and b1,
      // the second a2 and b2.
      const std::string a = "a" + std::to_string(++n), b = "b" + std::to_string(n);
      auto first = save_ride_hailing_invoice(invoice(a, swapped ? c.code2 : c.code1, swapped ? c.number2 : c.number1,
                                                     "2024-05-01", "35.00"));
      ASSERT_TRUE(first) << first.error();
      auto second = save_ride_hailing_invoice(invoice(b, swapped ? c.code1 : c.code2, swapped ? c.number1 : c.number2,
                                                      "2024-05-01", "36.00"));
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(second->inserted, !c.same);
      EXPECT_EQ(second->id == first->id, c.same);
      // For the same invoice in round 1 a single row "a1|36.00" remains: the first ticket with the
      // second amount. For different ones in round 5 there are two, "a5|35.00" and "b5|36.00".
      EXPECT_EQ(column("SELECT ticket_record_id || '|' || total_amount FROM ride_hailing_invoices "
                       "WHERE deleted_at IS NULL ORDER BY ticket_record_id"),
                (c.same ? V{a + "|36.00"} : V{a + "|35.00", b + "|36.00"}));
    }
  }
}

TEST_F(RideHailing, ItineraryAndInvoiceFormOneTripWhicheverComesFirst) {
  // Invoice first: the itinerary's aggregation finds it.
  auto inv = save_ride_hailing_invoice(invoice("ti1", "A", "1", "2024年05月01日", "¥35.00"));
  ASSERT_TRUE(inv) << inv.error();
  // The invoice's "2024年05月01日" and "¥35.00" normalize to 2024-05-01 and 35.00, which is why the
  // differently written documents still meet.
  auto it = save_ride_hailing_itinerary(itinerary("tt1", "2024-05-01", "35.00"));
  ASSERT_TRUE(it) << it.error();
  EXPECT_TRUE(it->inserted);
  auto trip = text("SELECT trip_id FROM trip_itinerary_links WHERE itinerary_id = ?1", it->id);
  ASSERT_TRUE(trip);
  // The pairing is stored twice, in the link tables and in the id lists on the trip row, and both
  // must agree.
  EXPECT_EQ(text("SELECT invoice_id FROM trip_invoice_links WHERE trip_id = ?1", *trip), inv->id);
  EXPECT_EQ(text("SELECT related_invoice_ids FROM ride_hailing_trips WHERE trip_id = ?1", *trip), inv->id);
  EXPECT_EQ(text("SELECT related_itinerary_ids FROM ride_hailing_trips WHERE trip_id = ?1", *trip), it->id);
  EXPECT_EQ(text("SELECT trip_start_date FROM ride_hailing_trips WHERE trip_id = ?1", *trip), "2024-05-01");
  EXPECT_EQ(text("SELECT trip_end_date FROM ride_hailing_trips WHERE trip_id = ?1", *trip), std::nullopt);

  // Aggregating again changes nothing; an invoice of 35.0 keys differently.
  auto again = aggregate_ride_hailing_trips(it->id);
  // The result has two layers: the outer one tells whether the call succeeded, the inner one
  // whether there is a trip. Hence the double dereference below.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, *trip);
  EXPECT_EQ(live_trips(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trip_invoice_links"), 1);

  // Itinerary first: the invoice's matching hands it over.
  auto it2 = save_ride_hailing_itinerary(itinerary("tt2", "2024-05-02", "12.34", "T3出行"));
  ASSERT_TRUE(it2);
  // An itinerary with a date and an amount makes a trip on its own, before its invoice exists. The
  // invoice saved next must join this trip and not open another.
  EXPECT_EQ(live_trips(), 2);
  auto inv2 = save_ride_hailing_invoice(invoice("ti2", "B", "2", "2024-05-02", "12.34", "南京领行信息技术有限公司"));
  ASSERT_TRUE(inv2);
  auto trip2 = text("SELECT trip_id FROM trip_itinerary_links WHERE itinerary_id = ?1", it2->id);
  EXPECT_EQ(text("SELECT trip_id FROM trip_invoice_links WHERE invoice_id = ?1", inv2->id), trip2);

  // No usable date or amount: nothing.
  auto bare = save_ride_hailing_itinerary(itinerary("tt3", nullptr, "10.00"));
  ASSERT_TRUE(bare);
  // An itinerary without a date is saved normally, and aggregating it succeeds with an empty inner
  // value. An unknown id, in contrast, is an error.
  auto none = aggregate_ride_hailing_trips(bare->id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = aggregate_ride_hailing_trips("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "行程单不存在: nope");
}

TEST_F(RideHailing, TwoConcurrentSavesOfOneItineraryMakeOneTrip) {
  auto it = save_ride_hailing_itinerary(itinerary("tt1", "2024-05-01", "35.00"));
  ASSERT_TRUE(it);
  ASSERT_TRUE(save_ride_hailing_invoice(invoice("ti1", "A", "1", "2024-05-01", "35.00")));
  // Back to two unaggregated documents, then four aggregations at once.
  exec("DELETE FROM ride_hailing_trips;");
  std::vector<std::thread> threads;
  // The returned values are dropped on purpose, as only the final state of the tables counts. The
  // lambda holds a reference to it, so the threads must be joined before the test ends.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)aggregate_ride_hailing_trips(it->id); });
  for (auto& t : threads) t.join();
  // Whichever thread comes first, the others must end up with its trip instead of adding one or
  // linking the invoice again.
  EXPECT_EQ(live_trips(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trip_invoice_links"), 1);
}

TEST_F(RideHailing, PlatformsAndAmounts) {
  struct {
    const char* seller;
    const char* platform;
  } detect[] = {{"北京小桔科技有限公司", "滴滴"}, {"南京领行信息技术有限公司", "T3"}, {"Shenzhou U-Car", "神州"},
                {" 某某出租 ", "某某出租"}, {"", ""}};
  // A seller that fits no known platform is returned as its own name with the blanks trimmed, and
  // an empty seller stays empty.
  for (const auto& c : detect) EXPECT_EQ(detect_ride_hailing_platform(c.seller), c.platform) << c.seller;
  struct {
    const char* a;
    const char* b;
    bool match;
  } pairs[] = {{"滴滴", "滴滴出行", true}, {"滴滴", "DiDi", true},  {"T3", "T3出行", true},
               {"曹操", "美团打车", false}, {"", "美团", true},     {"某某出租", "某某", true}};
  // Names match across spellings such as 滴滴 and DiDi, or when one contains the other, as 某某出租 and
  // 某某 do. An empty name does not rule a match out.
  for (const auto& c : pairs) EXPECT_EQ(ride_hailing_platform_matches(c.a, c.b), c.match) << c.a << "/" << c.b;
  EXPECT_EQ(normalize_match_date(std::string(" 2024/05/01 ")), "2024-05-01");
  // Separators are unified but digits are not padded, so this date does not equal the key
  // 2024-05-01.
  EXPECT_EQ(normalize_match_date(std::string("2024年5月1日")), "2024-5-1");
  EXPECT_EQ(normalize_match_amount(std::string("¥1,234.50")), "1234.50");
}

// The existing ids are compared without the blanks around them and with regard to case: "a,b"
// already holds "b", while "B" is new to "a, b". The old text is kept as written and ", " plus the
// id is put behind it. A list of one blank is not empty, so it becomes " , b".
TEST_F(RideHailing, AppendKeepsEachIdOnce) {
  struct {
    OptText list;
    const char* id;
    OptText after;
  } cases[] = {{std::nullopt, "b", "b"},      {"", "b", "b"},         {"a", "b", "a, b"},
               {"a, b", "b", "a, b"},         {"a,b", "b", "a,b"},    {"a , c", "b", "a , c, b"},
               {"a, b", "B", "a, b, B"},      {" ", "b", " , b"}};
  for (const auto& c : cases) {
    exec("DELETE FROM ride_hailing_trips");
    {
      // The inner block releases the lock before append_trip_invoice_id runs, since that function
      // is not handed this connection and has to get at it by itself.
      auto g = manager_->connection().lock();
      ASSERT_TRUE(g->execute("INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids) VALUES ('x', ?1)", c.list));
    }
    ASSERT_TRUE(append_trip_invoice_id("x", c.id));
    EXPECT_EQ(text("SELECT related_invoice_ids FROM ride_hailing_trips WHERE trip_id = 'x'"), c.after)
        << c.list.value_or("NULL");
  }
  // With no such trip there is no row to extend, which must come back as a failure and not as a
  // silent success.
  auto missing = append_trip_invoice_id("nope", "b");
  ASSERT_FALSE(missing);
}

TEST_F(RideHailing, TripListAndOrphanFilters) {
  auto inv = save_ride_hailing_invoice(invoice("ti1", "A", "1", "2024-05-01", "35.00"));
  auto it = save_ride_hailing_itinerary(itinerary("tt1", "2024-05-01", "35.00"));
  ASSERT_TRUE(inv && it);
  // A negative limit still lists the trip, whereas the limit 0 further down gives an empty list.
  auto list = list_ride_hailing_trips(-1);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  auto j = to_json(list->front());
  EXPECT_EQ(j["departure_time"], "08:00");
  // The name comes from the itinerary's ticket tt1, not from the invoice's ticket ti1.
  EXPECT_EQ(j["attachment_name"], "tt1");
  EXPECT_EQ(j["invoice"]["invoice"]["invoice_id"], inv->id);
  EXPECT_EQ(j["itinerary"]["itinerary"]["trip_count"], 2);
  EXPECT_EQ(j["itinerary"]["ticket"]["ticketRecordId"], "tt1");
  // The keys are collected in iteration order, so the comparison fixes their sequence in the JSON
  // as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"trip_id", "platform", "total_amount", "departure", "destination", "departure_time",
                     "arrival_time", "invoice", "itinerary", "attachment_name"}));
  // The invoice's archive ticket goes: the entry goes with it.
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = 'ti1'");
  list = list_ride_hailing_trips(10);
  ASSERT_TRUE(list);
  // Only the invoice part disappears; the trip itself is still listed.
  EXPECT_FALSE(list->front().invoice);
  auto zero = list_ride_hailing_trips(0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());

  // Held until the end of the test, so what follows may only use functions that take the
  // connection as an argument.
  auto g = manager_->connection().lock();
  std::vector<std::string> invoices{"missing", inv->id};
  // Ids are removed from the vector in place. The invoice stays although a trip links it, and so
  // does an id that matches no row.
  filter_orphan_ride_hailing_invoice_ids(*g, invoices);
  EXPECT_EQ(invoices, (V{"missing", inv->id}));
  std::vector<std::string> itineraries{it->id, "missing"};
  // Here the itinerary that belongs to a trip is removed, while the unknown id again stays.
  filter_orphan_ride_hailing_itinerary_ids(*g, itineraries);
  EXPECT_EQ(itineraries, (V{"missing"}));
  EXPECT_EQ(build_in_placeholders({"a", "b", "c"}), (V{"?", "?", "?"}));
}

}  // namespace
}  // namespace kvr::ride_hailing
