// Typed row readers by ticket record and the export file-name rule.
#include "archive_record_service/ticket_readers.h"
#include "ticket_exporter/export_file_name.h"

#include "store_test_support.h"

#include <gtest/gtest.h>

namespace kvr::archive_record_service {
namespace {

// Checks that typed row readers find an invoice, folio, itinerary or flight row by its ticket
// record id, and that an export name gets a file extension when it lacks one. The reader tests
// seed a ticket, insert a detail row pointing at it with raw SQL, then read it back through the
// locked connection. The export-name test needs no store and runs a table of names and source
// paths.
class TicketReadersTest : public test::StoreTest {};

TEST_F(TicketReadersTest, ReadersSeeOnlyLiveRowsOfTheirOwnTable) {
  std::string hotel = seed_ticket("酒店发票");
  std::string ride = seed_ticket("网约车发票");
  std::string flight = seed_ticket("机票");
  exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number) VALUES ('h1', '" + hotel + "', '1')");
  exec("INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number) VALUES ('r1', '" + ride +
       "', '2')");
  exec("INSERT INTO flight_tickets (ticket_id, ticket_record_id, currency) VALUES ('f1', '" + flight + "', NULL)");

  auto g = manager_->connection().lock();
  auto h = load_hotel_invoice_by_ticket_record_id(*g, hotel);
  // Two layers are checked: the outer result says whether the read worked, the inner one whether a
  // row was found. The error text exists only when the outer one failed.
  ASSERT_TRUE(h && *h) << (h ? "none" : h.error());
  EXPECT_EQ((*h)->invoice_id, "h1");
  EXPECT_FALSE(*load_hotel_invoice_by_ticket_record_id(*g, ride));  // own table only
  EXPECT_TRUE(*load_ride_hailing_invoice_by_ticket_record_id(*g, ride));
  EXPECT_FALSE(*load_hotel_folio_by_ticket_record_id(*g, ""));
  EXPECT_FALSE(*load_ride_hailing_itinerary_by_ticket_record_id(*g, "none"));

  auto f = load_flight_ticket_by_ticket_record_id(*g, flight);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->ticket_record_id, flight);
  // The NULL inserted above must arrive as an absent value, not as empty text.
  EXPECT_FALSE((*f)->currency);

  // Marking the row deleted hides it from its reader, while the ticket's own record still loads.
  ASSERT_TRUE(g->exec("UPDATE hotel_invoices SET deleted_at = CURRENT_TIMESTAMP"));
  EXPECT_FALSE(*load_hotel_invoice_by_ticket_record_id(*g, hotel));
  auto core = load_archive_ticket_by_record_id(*g, hotel);
  ASSERT_TRUE(core && *core);
  EXPECT_EQ((*core)->ticket_type, "酒店发票");
}

TEST_F(TicketReadersTest, DigitOnlyDatesStoredAsNumbersStillRead) {
  // DATE columns turn "20240305" into an integer; readers take its text.
  std::string folio_ticket = seed_ticket("酒店水单");
  exec("INSERT INTO hotel_folios (folio_id, ticket_record_id, check_in_date) VALUES ('f1', '" + folio_ticket +
       "', '20240305')");
  auto g = manager_->connection().lock();
  auto f = load_hotel_folio_by_ticket_record_id(*g, folio_ticket);
  ASSERT_TRUE(f && *f) << (f ? "none" : f.error());
  EXPECT_EQ((*f)->check_in_date, "20240305");
}

TEST(ExportFileName, KeepsOrBorrowsTheExtension) {
  struct Case {
    const char* name;
    const char* source;
    const char* expected;
  };
  // A suffix of ten bytes counts as an extension and eleven do not: 发票 is 6 bytes and stays, 发票发票
  // is 12 and gains .pdf. The digits in 1234.50 are an amount's tail, so .PDF is added with its
  // case kept.
  const Case cases[] = {
      {"火车票-G1234", "C:\\archive\\a\\x.pdf", "火车票-G1234.pdf"},
      {"酒店发票-abc.pdf", "whatever.jpg", "酒店发票-abc.pdf"},
      {"机票-1234.50", "t.PDF", "机票-1234.50.PDF"},
      {"a.b-c", "f.jpeg", "a.b-c.jpeg"},
      {"x.abcdefghij", "f.pdf", "x.abcdefghij"},
      {"x.abcdefghijk", "f.pdf", "x.abcdefghijk.pdf"},
      {"x.发票", "f.pdf", "x.发票"},
      {"x.发票发票", "f.pdf", "x.发票发票.pdf"},
      {"report.", "f.pdf", "report..pdf"},
      {"收据", "/dir/noext", "收据"},
      {"收据", "/dir/.hidden", "收据"},
      {"收据", "/dir/..", "收据"},
      {"收据", "/dir/file.", "收据."},
      {"", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ticket_exporter::ensure_export_file_extension(c.name, c.source), c.expected) << c.name << " " << c.source;
}

}  // namespace
}  // namespace kvr::archive_record_service
