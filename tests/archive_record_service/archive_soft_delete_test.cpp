// Soft delete of a whole archive run and the repair of stays and trips.
#include "archive_record_service/archive_soft_delete.h"
#include "archive_record_service/hotel_stays.h"

#include "store_test_support.h"

#include <gtest/gtest.h>

namespace kvr::archive_record_service {
namespace {

// Builds runs with mails, tickets and typed documents, soft-deletes one run through the cascade,
// and checks what was marked, what was repaired and what was left alone. Seeding order matters:
// tickets and mails go to the run seeded last, so everything for one run is created before the
// next is seeded. The cascade also looks past the run, at hotel stays and ride trips across the
// whole database, and the returned counts do not cover that wider sweep. Results are compared as
// one JSON array of ten counters in a fixed order.
class ArchiveSoftDeleteTest : public test::StoreTest {
 protected:
  // Seeds a ticket of the given type and the document row that points to it, and answers the
  // ticket's id, not the document's. The values are joined straight into the SQL, so pass plain
  // names without quotes.
  std::string typed(const std::string& type, const std::string& table, const std::string& id_column,
                    const std::string& id) {
    std::string ticket = seed_ticket(type);
    exec("INSERT INTO " + table + " (" + id_column + ", ticket_record_id) VALUES ('" + id + "', '" + ticket + "')");
    return ticket;
  }
  // The two lists are comma-separated id texts. A null pointer stores NULL and "" stores empty
  // text, so that tests can cover both forms of an empty list.
  void stay(const std::string& id, const char* invoices, const char* folios) {
    auto g = manager_->connection().lock();
    auto r = g->execute("INSERT INTO hotel_stays (stay_id, related_invoice_ids, related_folio_ids) VALUES (?1, ?2, ?3)",
                        id, invoices ? std::optional<std::string>(invoices) : std::nullopt,
                        folios ? std::optional<std::string>(folios) : std::nullopt);
    ASSERT_TRUE(r) << r.error();
  }
  // The cascade works on a connection that it is handed; the wrapper supplies it and puts the
  // prefix in front of any error.
  RowResult<ArchiveSoftDeleteCounts> soft_delete(const std::string& run) {
    return run_store_operation("级联软删除归档记录失败: ",
                               [&](Connection& c) { return soft_delete_archive_record_cascade(c, run); });
  }
  bool deleted(const std::string& table, const std::string& column, const std::string& id) {
    return text("SELECT deleted_at FROM " + table + " WHERE " + column + " = ?1", id).has_value();
  }
  std::string counts_json(const ArchiveSoftDeleteCounts& c) { return to_json(c).dump(); }
};

TEST_F(ArchiveSoftDeleteTest, RunWithEveryKindOfDocument) {
  std::string run = seed_run();
  std::string inv_a = typed("酒店发票", "hotel_invoices", "invoice_id", "invA");
  typed("酒店水单", "hotel_folios", "folio_id", "folA");
  typed("网约车发票", "ride_hailing_invoices", "invoice_id", "riA");
  typed("火车票", "train_tickets", "ticket_id", "trA");
  typed("餐饮发票", "dining_invoices", "invoice_id", "dnA");
  typed("机票", "flight_tickets", "ticket_id", "flA");
  // A type without a document table of its own. It brings the tickets and their mails to seven,
  // with six typed documents.
  seed_ticket("其他票据");

  seed_run();  // another run
  typed("酒店发票", "hotel_invoices", "invoice_id", "invB");
  typed("酒店发票", "hotel_invoices", "invoice_id", "invC");
  typed("网约车行程单", "ride_hailing_itineraries", "itinerary_id", "rtB");

  // Each stay shows a different outcome: shared loses one of two invoices, only_a loses
  // everything, dead_members names ids that exist nowhere, blank_items needs only tidying, and
  // empty_lists has no members to begin with.
  stay("shared", "invA,invB", nullptr);
  stay("only_a", "invA", "folA");
  stay("dead_members", "gone1", "gone2");
  stay("blank_items", " invB ,, invC ", nullptr);
  stay("empty_lists", nullptr, "");
  // Both trips use the run's invoice riA, but t_ab also holds an itinerary of the other run, which
  // is what must keep it alive.
  exec(
      "INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids, related_itinerary_ids) VALUES "
      "('t_a', 'riA', NULL), ('t_ab', 'riA', 'rtB')");
  exec("INSERT INTO trip_invoice_links (trip_id, invoice_id) VALUES ('t_a', 'riA'), ('t_ab', 'riA')");
  exec("INSERT INTO trip_itinerary_links (trip_id, itinerary_id) VALUES ('t_ab', 'rtB')");

  auto counts = soft_delete(run);
  ASSERT_TRUE(counts) << counts.error();
  // details, mails, tickets, hotel invoices, folios, stays repaired, ride invoices,
  // itineraries, trains, dining
  EXPECT_EQ(counts_json(*counts), "[1,7,7,1,1,2,1,0,1,1]");

  EXPECT_TRUE(deleted("archive_records", "archive_id", run));
  EXPECT_TRUE(deleted("archive_tickets", "ticket_record_id", inv_a));
  for (auto [table, column, id] : {std::tuple{"hotel_invoices", "invoice_id", "invA"},
                                   {"hotel_folios", "folio_id", "folA"},
                                   {"ride_hailing_invoices", "invoice_id", "riA"},
                                   {"train_tickets", "ticket_id", "trA"},
                                   {"dining_invoices", "invoice_id", "dnA"},
                                   {"flight_tickets", "ticket_id", "flA"}})
    EXPECT_TRUE(deleted(table, column, id)) << table;
  EXPECT_FALSE(deleted("hotel_invoices", "invoice_id", "invB"));

  EXPECT_EQ(text("SELECT related_invoice_ids FROM hotel_stays WHERE stay_id = 'shared'"), "invB");
  EXPECT_FALSE(deleted("hotel_stays", "stay_id", "shared"));
  EXPECT_TRUE(deleted("hotel_stays", "stay_id", "only_a"));
  EXPECT_TRUE(deleted("hotel_stays", "stay_id", "dead_members"));
  EXPECT_TRUE(deleted("hotel_stays", "stay_id", "empty_lists"));
  // Neither invoice belongs to the deleted run, yet the sweep rewrites the list: spaces are
  // trimmed and the empty item is dropped.
  EXPECT_EQ(text("SELECT related_invoice_ids FROM hotel_stays WHERE stay_id = 'blank_items'"), "invB,invC");

  EXPECT_EQ(count("SELECT COUNT(*) FROM trip_invoice_links"), 0);
  EXPECT_TRUE(deleted("ride_hailing_trips", "trip_id", "t_a"));
  EXPECT_FALSE(deleted("ride_hailing_trips", "trip_id", "t_ab"));
  // Trips live by their link rows, not by this text. The link to riA is gone while the list still
  // names it, unlike stays, whose lists are rewritten.
  EXPECT_EQ(text("SELECT related_invoice_ids FROM ride_hailing_trips WHERE trip_id = 't_ab'"), "riA");
  EXPECT_EQ(count("SELECT COUNT(*) FROM trip_itinerary_links"), 1);

  // Again: everything of the run is gone already.
  auto again = soft_delete(run);
  ASSERT_TRUE(again);
  // The counts cover rows newly marked by this call, so deleting the same run twice is a success
  // with zeros.
  EXPECT_EQ(counts_json(*again), "[0,0,0,0,0,0,0,0,0,0]");
}

TEST_F(ArchiveSoftDeleteTest, UnknownRunStillSweepsTheWholeDatabase) {
  stay("dead", "gone", nullptr);
  exec("INSERT INTO ride_hailing_trips (trip_id) VALUES ('lonely')");
  auto counts = soft_delete("no-such-run");
  ASSERT_TRUE(counts) << counts.error();
  // All zeros does not mean that nothing changed: the stay and the trip below are both deleted by
  // the sweep.
  EXPECT_EQ(counts_json(*counts), "[0,0,0,0,0,0,0,0,0,0]");
  EXPECT_TRUE(deleted("hotel_stays", "stay_id", "dead"));
  EXPECT_TRUE(deleted("ride_hailing_trips", "trip_id", "lonely"));
}

TEST_F(ArchiveSoftDeleteTest, DetailsWithoutMailsAndMailsWithoutTickets) {
  std::string run = seed_run();
  ASSERT_TRUE(create_archive_detail(run, "pop", "b@example.com"));
  auto counts = soft_delete(run);
  ASSERT_TRUE(counts);
  // Two details: the one that comes with the seeded run and the pop one added here. Neither has
  // mails, and the cascade must cope with the empty set.
  EXPECT_EQ(counts_json(*counts), "[2,0,0,0,0,0,0,0,0,0]");

  std::string run2 = seed_run();
  seed_mail("m1");
  seed_mail("m2");
  counts = soft_delete(run2);
  ASSERT_TRUE(counts);
  // The first run's deleted details are not counted again; this is the second run's one detail and
  // its two mails.
  EXPECT_EQ(counts_json(*counts), "[1,2,0,0,0,0,0,0,0,0]");
}

// More mails than one statement may carry parameters for.
TEST_F(ArchiveSoftDeleteTest, RunWithMoreMailsThanTheParameterLimit) {
  std::string run = seed_run();
  // Generates the mails m1 to m33000 in a single statement. The number is above 32766, SQLite's
  // default limit on parameters, so the cascade cannot bind all the mail ids at once.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 33000) "
       "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) "
       "SELECT 'm' || i, '" + last_detail_ + "', 'srv', 'u' || i FROM n");
  // Dropping the leading m leaves the number, and every 330th mail gets a ticket: 33000 / 330 =
  // 100. Spreading them over the whole range makes a skipped batch of mails show up as a missing
  // ticket.
  exec("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, local_path) "
       "SELECT 't' || email_record_id, email_record_id, 'n', '火车票', '/f/' || email_record_id FROM archive_emails "
       "WHERE CAST(substr(email_record_id, 2) AS INTEGER) % 330 = 0");
  auto counts = soft_delete(run);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts_json(*counts), "[1,33000,100,0,0,0,0,0,0,0]");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM archive_tickets WHERE deleted_at IS NULL"), "0");
}

TEST_F(ArchiveSoftDeleteTest, AFailureInTheMiddleLeavesEverythingAsBefore) {
  std::string run = seed_run();
  typed("网约车发票", "ride_hailing_invoices", "invoice_id", "riA");
  typed("酒店发票", "hotel_invoices", "invoice_id", "invA");
  stay("s", "invA", nullptr);
  exec("INSERT INTO ride_hailing_trips (trip_id) VALUES ('t')");
  // The trigger below fires once per deleted row, so without this link nothing would be refused
  // and the cascade would succeed.
  exec("INSERT INTO trip_invoice_links (trip_id, invoice_id) VALUES ('t', 'riA')");
  exec("CREATE TRIGGER refuse_unlink BEFORE DELETE ON trip_invoice_links BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto counts = soft_delete(run);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), "级联软删除归档记录失败: refused");
  // Tickets, invoice, stay and run must all still be live, which holds only if the whole cascade
  // is one transaction that rolls back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NOT NULL"), 0);
  EXPECT_FALSE(deleted("hotel_invoices", "invoice_id", "invA"));
  EXPECT_FALSE(deleted("hotel_stays", "stay_id", "s"));
  EXPECT_FALSE(deleted("archive_records", "archive_id", run));
}

TEST_F(ArchiveSoftDeleteTest, LiveStayWithoutTextIdFailsTheSweep) {
  // The stay has no tie to the run asked for, but the sweep reads the live stays of the whole
  // database, so one unreadable id fails the entire delete.
  exec("INSERT INTO hotel_stays (stay_id, related_invoice_ids) VALUES (NULL, 'x')");
  auto counts = soft_delete("any");
  ASSERT_FALSE(counts);
  EXPECT_NE(counts.error().find("stay_id"), std::string::npos) << counts.error();
}

TEST_F(ArchiveSoftDeleteTest, FolioLinkingFailureCarriesThePlainText) {
  std::string ticket = typed("酒店水单", "hotel_folios", "folio_id", "f1");
  exec("ALTER TABLE hotel_stays RENAME TO hotel_stays_elsewhere");  // every stay statement now fails
  db::HotelFolioRow folio;
  folio.folio_id = "f1";
  folio.ticket_record_id = ticket;
  folio.hotel_name = "如家";
  folio.folio_number = "N1";
  auto r = link_folio_to_stay_in_transaction("f1", folio);
  ASSERT_FALSE(r);
  // The missing table's error arrives behind two prefixes, the operation's own and "Invalid
  // parameter name: ". Only these are compared, since the rest is SQLite's wording.
  EXPECT_EQ(r.error().rfind("关联住宿记录事务失败: Invalid parameter name: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace kvr::archive_record_service
