/*
 * Exercises the upkeep of links between trips, invoices and itineraries on hand-made rows. Links
 * live in two tables, trip_invoice_links and trip_itinerary_links, and these decide what a trip is
 * connected to; the id lists stored as text in the trip row do not. Cleanup removes stale links
 * and then soft-deletes trips left with none, relinking gives a trip that has only an itinerary a
 * matching invoice, and the orphan scan lists live trips without links. Each test builds its own
 * database, so no case sees another's links.
 */
#include "db/migration_steps.h"
#include "db/rows_ride_hailing_links.h"
#include "db/rows_support.h"

#include <gtest/gtest.h>

namespace kvr::db {
namespace {

using test::MigratedDb;
using test::query_texts;

// Tickets, invoices and itineraries used by the cases below.
void seed(MigratedDb& db) {
  // Tickets go in first because the invoices and itineraries below refer to them. Each of the two
  // tables then gets one live and one soft-deleted row, so a case can link to either kind.
  for (auto t : {"ti1", "ti2", "ti3", "tt1", "tt2", "tt3"}) db.add_ticket(t);
  db.exec(
      "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, invoice_date, "
      "total_amount, deleted_at) VALUES "
      "('inv-live', 'ti1', '1', '1', '2024-05-01', '20.00', NULL),"
      "('inv-gone', 'ti2', '2', '2', '2024-05-01', '20.00', '2024-06-01 00:00:00')");
  db.exec(
      "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, apply_date, total_amount, deleted_at) "
      "VALUES ('it-live', 'tt1', '2024-05-01', '20.00', NULL),"
      "       ('it-gone', 'tt2', '2024-05-02', '9.00', '2024-06-01 00:00:00')");
}

// A link is stale when either end is soft-deleted. The links have to go before the empty trips are
// looked for: only-gone-invoice still has a link at the start and becomes empty only once that
// link is removed.
TEST(LinkRepair, StaleLinksGoAndTripsLeftEmptyAreSoftDeleted) {
  MigratedDb db;
  seed(db);
  db.exec(
      "INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids, related_itinerary_ids, deleted_at) VALUES "
      "('only-gone-invoice', 'inv-gone', NULL, NULL),"
      "('only-gone-itinerary', NULL, 'it-gone', NULL),"
      "('live-invoice', 'inv-live', NULL, NULL),"
      "('deleted-trip', 'inv-live', 'it-live', '2020-01-01 00:00:00'),"
      "('no-links', NULL, NULL, NULL)");
  db.exec(
      "INSERT INTO trip_invoice_links VALUES ('only-gone-invoice', 'inv-gone'), ('live-invoice', 'inv-live'),"
      "('deleted-trip', 'inv-live');"
      "INSERT INTO trip_itinerary_links VALUES ('only-gone-itinerary', 'it-gone'), ('deleted-trip', 'it-live');");

  ASSERT_TRUE(cleanup_ride_hailing_trip_links(db.conn()));

  // The links of deleted-trip point to live rows and go all the same, since the trip itself is
  // deleted.
  EXPECT_EQ(query_texts(db.conn(), "SELECT trip_id || '>' || invoice_id FROM trip_invoice_links"),
            std::vector<std::string>{"live-invoice>inv-live"});
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trip_itinerary_links"), 0);
  // The trip no-links never had a link and is soft-deleted too: having none is enough, however it
  // came about.
  EXPECT_EQ(query_texts(db.conn(), "SELECT trip_id FROM ride_hailing_trips WHERE deleted_at IS NULL"),
            std::vector<std::string>{"live-invoice"});
  // An earlier soft delete keeps its time; the id lists stay as they were.
  EXPECT_EQ(db.text("SELECT deleted_at FROM ride_hailing_trips WHERE trip_id = 'deleted-trip'"), "2020-01-01 00:00:00");
  EXPECT_EQ(db.text("SELECT related_invoice_ids FROM ride_hailing_trips WHERE trip_id = 'only-gone-invoice'"),
            "inv-gone");
  // CURRENT_TIMESTAMP is UTC, and its format sorts by time when compared as text. A stamp in local
  // time would fail this check in a zone ahead of UTC.
  EXPECT_EQ(db.count("SELECT deleted_at IS NOT NULL AND deleted_at <= CURRENT_TIMESTAMP FROM ride_hailing_trips "
                     "WHERE trip_id = 'no-links'"),
            1);
  // Nothing else is soft-deleted or restored.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM ride_hailing_invoices WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM ride_hailing_itineraries WHERE deleted_at IS NULL"), 1);
}

// One trip, one itinerary and one invoice, given as raw texts. The case passes when the link
// appears, or stays away, as expected_list says.
struct RelinkCase {
  const char* name;
  const char* apply_date;
  const char* itinerary_amount;
  const char* invoice_date;
  const char* invoice_amount;
  const char* old_list;  // nullptr for NULL
  const char* expected_list;  // nullptr: no link made
};

// Dates and amounts are tidied first and then compared as text, not as values. 2024/05/03 and
// 2024年05月03日 both become 2024-05-03, and 1,035.00 equals 1035.00 once comma and blanks are
// dropped. Nothing pads or rounds, so 35 does not match 35.00, nor 2024-5-3 the padded date.
TEST(LinkRepair, ItineraryOnlyTripGetsTheInvoiceOfTheSameDateAndAmount) {
  const RelinkCase cases[] = {
      {"slashes and CJK date, yen sign", "2024/05/03", "¥35.00", "2024年05月03日", "35.00", nullptr, "inv"},
      {"appends to an existing list", " 2024-05-03 ", "35.00 ", "2024-05-03", "￥35.00", "a,b", "a,b,inv"},
      {"empty list counts as none", "2024-05-03", "1,035.00", "2024-05-03", " 1035.00 ", "", "inv"},
      {"35 is not 35.00", "2024-05-03", "35.00", "2024-05-03", "35", nullptr, nullptr},
      {"2024-5-3 is not 2024-05-03", "2024-05-03", "35.00", "2024-5-3", "35.00", nullptr, nullptr},
      {"empty apply date", "  ", "35.00", "2024-05-03", "35.00", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedDb db;
    db.add_ticket("ti");
    db.add_ticket("tt");
    // The texts are bound as parameters, so blanks, signs and separators reach the table exactly
    // as the case spells them.
    ASSERT_TRUE(db.conn().execute(
        "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_date, total_amount) "
        "VALUES ('inv', 'ti', ?1, ?2)",
        c.invoice_date, c.invoice_amount));
    ASSERT_TRUE(db.conn().execute(
        "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, apply_date, total_amount) "
        "VALUES ('it', 'tt', ?1, ?2)",
        c.apply_date, c.itinerary_amount));
    // Three starting lists are possible: NULL, empty, or filled. The first two must both end as
    // inv without a leading comma, while a,b ends as a,b,inv.
    ASSERT_TRUE(db.conn().execute("INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids) VALUES ('trip', ?1)",
                                  c.old_list ? std::optional<std::string>(c.old_list) : std::nullopt));
    // This link alone makes the trip itinerary-only. The case that already lists a,b has no
    // invoice links, so it still qualifies.
    db.exec("INSERT INTO trip_itinerary_links VALUES ('trip', 'it')");

    auto r = relink_itinerary_only_ride_hailing_trips(db.conn());
    ASSERT_TRUE(r) << r.error();
    if (c.expected_list) {
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM trip_invoice_links WHERE trip_id = 'trip' AND invoice_id = 'inv'"), 1);
      EXPECT_EQ(db.text("SELECT related_invoice_ids FROM ride_hailing_trips"), c.expected_list);
    } else {
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM trip_invoice_links"), 0);
    }
  }
}

// All three trips match both invoices by date and amount, and trip1 and trip3 even share an
// itinerary. An invoice linked to one trip must no longer be offered to the next. Which trip goes
// without is left open.
TEST(LinkRepair, OneInvoiceGoesToOneTripAndATripGainsOneInvoice) {
  MigratedDb db;
  for (auto t : {"ti1", "ti2", "tt1", "tt2"}) db.add_ticket(t);
  db.exec(
      "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, invoice_date, "
      "total_amount) VALUES ('inv1', 'ti1', '1', '1', '2024-05-03', '35.00'), "
      "('inv2', 'ti2', '2', '2', '2024-05-03', '35.00');"
      "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, apply_date, total_amount) VALUES "
      "('it1', 'tt1', '2024-05-03', '35.00'), ('it2', 'tt2', '2024-05-03', '35.00');"
      "INSERT INTO ride_hailing_trips (trip_id) VALUES ('trip1'), ('trip2'), ('trip3');"
      "INSERT INTO trip_itinerary_links VALUES ('trip1', 'it1'), ('trip2', 'it2'), ('trip3', 'it1');");
  ASSERT_TRUE(relink_itinerary_only_ride_hailing_trips(db.conn()));
  // Three trips, two matching invoices: two trips get one each, one gets none.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trip_invoice_links"), 2);
  // Two links in total could still mean one invoice used twice or one trip holding both. The
  // distinct count rules out the first, the largest count per trip the second.
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT invoice_id) FROM trip_invoice_links"), 2);
  EXPECT_EQ(db.count("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM trip_invoice_links GROUP BY trip_id)"), 1);
}

// A link of either kind keeps a trip off the list: b has an invoice, c an itinerary. That leaves a
// and e, while d is already dropped by the query's own condition.
TEST(OrphanTrips, LiveTripsWithoutAnyLinkInQueryOrder) {
  MigratedDb db;
  seed(db);
  db.exec(
      "INSERT INTO ride_hailing_trips (trip_id, deleted_at) VALUES ('a', NULL), ('b', NULL), ('c', NULL), "
      "('d', '2020-01-01'), ('e', NULL);"
      "INSERT INTO trip_invoice_links VALUES ('b', 'inv-live');"
      "INSERT INTO trip_itinerary_links VALUES ('c', 'it-live');");
  // The caller's query decides which trips are examined and in what order; the functions step
  // through it and probe the link tables for each id.
  auto st = db.conn().prepare("SELECT trip_id FROM ride_hailing_trips WHERE deleted_at IS NULL ORDER BY trip_id");
  ASSERT_TRUE(st);
  EXPECT_EQ(collect_orphan_ride_hailing_trip_ids(db.conn(), *st), (std::vector<std::string>{"a", "e"}));

  // Failing link probes count as no link.
  db.exec("DROP TABLE trip_invoice_links; DROP TABLE trip_itinerary_links;");
  // A fresh statement, because the first one has been read to its end.
  auto again = db.conn().prepare("SELECT trip_id FROM ride_hailing_trips WHERE deleted_at IS NULL ORDER BY trip_id");
  ASSERT_TRUE(again);
  // Each call goes on from where the last one left the statement, so the same statement must be
  // passed again to move forward.
  EXPECT_EQ(next_orphan_ride_hailing_trip_id(db.conn(), *again), "a");
  // Trip b was held back by its invoice link before. With the link tables gone the probe fails,
  // and b is now reported as an orphan, so a result from this scan is only as good as the probes
  // behind it.
  EXPECT_EQ(next_orphan_ride_hailing_trip_id(db.conn(), *again), "b");
}

}  // namespace
}  // namespace kvr::db
