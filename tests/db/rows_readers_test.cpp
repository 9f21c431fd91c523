/*
 * Reads rows back through the typed readers and mappers and pins what they make of NULL,
 * soft-deleted, oddly typed and missing values. A reader's result has two layers: the outer one
 * fails on a database or column error, the inner one is empty when no row matches, so the tests
 * check them in that order. Dates and amounts come back as the stored text, while trip_count is a
 * checked integer. The last two tests cover the search for a folio by content hash and the
 * write-once store of original data.
 */
#include "db/rows.h"
#include "db/rows_original_data.h"
#include "db/rows_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace kvr::db {
namespace {

using test::MigratedDb;

// The two lookups treat a soft-deleted ticket differently: by number it vanishes, by ticket record
// it is still returned with its deleted_at set.
TEST(FlightReaders, DeletedRowByTicketOnlyAndLiveRowByNumber) {
  MigratedDb db;
  db.add_ticket("t1");
  db.exec(
      "INSERT INTO flight_tickets (ticket_id, ticket_record_id, ticket_number, total_amount, class, currency, "
      "description) VALUES ('f1', 't1', '781', '1,230.00', 'Y', NULL, '描述')");

  auto live = get_flight_ticket_by_ticket_number(db.conn(), "781");
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(*live);
  EXPECT_EQ((*live)->ticket_id, "f1");
  EXPECT_EQ((*live)->total_amount, "1,230.00");  // separators stay
  EXPECT_EQ((*live)->class_, "Y");
  EXPECT_FALSE((*live)->currency);  // NULL stays absent despite the column default
  EXPECT_EQ((*live)->description, "描述");

  db.exec("UPDATE flight_tickets SET deleted_at = '2024-06-01 00:00:00' WHERE ticket_id = 'f1'");
  auto by_number = get_flight_ticket_by_ticket_number(db.conn(), "781");
  // The outer check passes and the inner one is empty: a deleted ticket is "not found", not a
  // failure.
  ASSERT_TRUE(by_number);
  EXPECT_FALSE(*by_number);
  auto by_ticket = get_flight_ticket_by_ticket_record_id_including_deleted(db.conn(), "t1");
  ASSERT_TRUE(by_ticket) << by_ticket.error();
  ASSERT_TRUE(*by_ticket);
  EXPECT_EQ((*by_ticket)->deleted_at, "2024-06-01 00:00:00");
  EXPECT_TRUE((*by_ticket)->created_at);

  auto none = get_flight_ticket_by_ticket_record_id_including_deleted(db.conn(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(FlightReaders, BlobAndInvalidUtf8AreColumnErrors) {
  MigratedDb db;
  db.add_ticket("t1");
  // SQLite keeps a BLOB as a BLOB even in a text column, so the reader really meets the wrong
  // type. The message has to name both the type and the column.
  db.exec("INSERT INTO flight_tickets (ticket_id, ticket_record_id, airline) VALUES ('f1', 't1', X'00FF')");
  auto blob = get_flight_ticket_by_ticket_record_id_including_deleted(db.conn(), "t1");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().find("BLOB"), std::string::npos) << blob.error();
  EXPECT_NE(blob.error().find("airline"), std::string::npos) << blob.error();

  // The cast relabels the bytes as text without checking them. C3 opens a two-byte UTF-8 sequence,
  // and 28 cannot continue it, as a second byte must lie between 80 and BF.
  db.exec("UPDATE flight_tickets SET airline = CAST(X'C328' AS TEXT) WHERE ticket_id = 'f1'");
  auto bad = get_flight_ticket_by_ticket_record_id_including_deleted(db.conn(), "t1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("airline"), std::string::npos) << bad.error();
}

TEST(DiningReaders, LiveReaderAndMapperByColumnName) {
  MigratedDb db;
  db.add_ticket("t1");
  db.add_ticket("t2");
  db.exec(
      "INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, tax_amount, items_json) "
      "VALUES ('d1', 't1', 'C', 'N', '1.20', '[{\"n\":1}]'), ('d2', 't2', NULL, 'M', NULL, NULL)");
  db.exec("UPDATE dining_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE invoice_id = 'd2'");

  auto live = get_dining_invoice_by_ticket_record_id(db.conn(), "t1");
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(*live);
  // The insert does not set this column; it is built from code, underscore and number, here C and
  // N.
  EXPECT_EQ((*live)->invoice_code_number, "C_N");
  EXPECT_EQ((*live)->tax_amount, "1.20");
  EXPECT_EQ((*live)->items_json, "[{\"n\":1}]");
  EXPECT_TRUE((*live)->updated_at);

  // The ticket has an invoice, but a deleted one, so the live reader reports no row and only the
  // second reader finds it.
  auto deleted_only = get_dining_invoice_by_ticket_record_id(db.conn(), "t2");
  ASSERT_TRUE(deleted_only);
  EXPECT_FALSE(*deleted_only);
  auto including = get_dining_invoice_by_ticket_record_id_including_deleted(db.conn(), "t2");
  ASSERT_TRUE(including && *including);
  // A NULL code counts as empty text here. Joined with a plain || it would have made the whole
  // value NULL.
  EXPECT_EQ((*including)->invoice_code_number, "_M");

  // Columns in another order are the same record; a missing one is an error.
  auto st = db.conn().prepare(
      "SELECT updated_at, created_at, deleted_at, items_json, remarks, tax_amount, subtotal_amount, total_amount_cn, "
      "total_amount, seller_bank_account, seller_address_phone, seller_tax_id, seller_name, purchaser_bank_account, "
      "purchaser_address_phone, purchaser_tax_id, purchaser_name, invoice_date, invoice_code_number, "
      "invoice_number, invoice_code, invoice_type, ticket_record_id, invoice_id FROM dining_invoices "
      "WHERE invoice_id = 'd1'");
  ASSERT_TRUE(st) << st.error();
  // The mapper reads the statement's current row, so the statement must have been stepped onto one
  // first.
  ASSERT_TRUE(*st->step());
  auto reordered = map_dining_invoice_row(*st);
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(reordered->invoice_id, (*live)->invoice_id);
  EXPECT_EQ(reordered->tax_amount, (*live)->tax_amount);
  EXPECT_EQ(reordered->ticket_record_id, "t1");

  // Only the two ids are selected. A column left out of the query must not pass for NULL, or a
  // shortened SELECT would silently lose data.
  auto partial = db.conn().prepare("SELECT invoice_id, ticket_record_id FROM dining_invoices");
  ASSERT_TRUE(partial && *partial->step());
  auto missing = map_dining_invoice_row(*partial);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("invoice_type"), std::string::npos) << missing.error();
}

// Three values of the same column: 3 is read, a number too large for 32 bits and a text are both
// errors that fail the whole row.
TEST(RowMappers, ItineraryTripCountMustFitThirtyTwoBits) {
  MigratedDb db;
  db.add_ticket("t1");
  db.exec("INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, trip_count) VALUES ('i1', 't1', 3)");
  auto ok = get_ride_hailing_itinerary_by_ticket_record_id_including_deleted(db.conn(), "t1");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->trip_count, 3);

  // This is 2 to the power of 32. Cut down to 32 bits it would read as 0, a believable but wrong
  // count.
  db.exec("UPDATE ride_hailing_itineraries SET trip_count = 4294967296");
  auto big = get_ride_hailing_itinerary_by_ticket_record_id_including_deleted(db.conn(), "t1");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("trip_count"), std::string::npos);
  // The text cannot be turned into a number, so SQLite stores it as text whatever the column's
  // type.
  db.exec("UPDATE ride_hailing_itineraries SET trip_count = 'two'");
  EXPECT_FALSE(get_ride_hailing_itinerary_by_ticket_record_id_including_deleted(db.conn(), "t1"));
}

TEST(RowMappers, DigitOnlyFolioDateReadsBackAsText) {
  MigratedDb db;
  db.add_ticket("t1");
  db.exec("INSERT INTO hotel_folios (folio_id, ticket_record_id, check_in_date) VALUES ('f1', 't1', '20240305')");
  // Confirms the premise: the text of digits went in quoted, but the column's numeric affinity
  // turned it into an integer. A date with hyphens would have stayed text.
  ASSERT_EQ(db.count("SELECT typeof(check_in_date) = 'integer' FROM hotel_folios"), 1);
  auto row = get_hotel_folio_by_ticket_record_id_including_deleted(db.conn(), "t1");
  ASSERT_TRUE(row) << row.error();
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->check_in_date, "20240305");
  // The insert leaves currency out, so the default shows. An explicit NULL, as in the flight test
  // above, stays absent.
  EXPECT_EQ((*row)->currency, "CNY");
}

// Hash h belongs to the deleted f1 and the live f2. The live one wins although f1 was inserted
// first.
TEST(FolioByContentHash, PrefersLiveRowsAndCanLeaveOutOneTicket) {
  MigratedDb db;
  for (auto t : {"t1", "t2", "t3"}) db.add_ticket(t);
  db.exec(
      "INSERT INTO hotel_folios (folio_id, ticket_record_id, content_hash, deleted_at) VALUES "
      "('f1', 't1', 'h', '2024-06-01 00:00:00'), ('f2', 't2', 'h', NULL), ('f3', 't3', 'other', NULL)");

  auto any = find_hotel_folio_by_content_hash(db.conn(), "h");
  ASSERT_TRUE(any && *any) << (any ? "" : any.error());
  EXPECT_EQ((*any)->folio_id, "f2");

  // The examined ticket's own live folio is not its duplicate: the deleted
  // folio of another ticket is the match then.
  auto others = find_hotel_folio_by_content_hash(db.conn(), "h", "t2");
  ASSERT_TRUE(others && *others);
  EXPECT_EQ((*others)->folio_id, "f1");
  EXPECT_EQ((*others)->deleted_at, "2024-06-01 00:00:00");

  // Only t3 itself has this hash, so leaving t3 out leaves no match, which is an empty result and
  // not an error.
  auto own_only = find_hotel_folio_by_content_hash(db.conn(), "other", "t3");
  ASSERT_TRUE(own_only);
  EXPECT_FALSE(*own_only);
  auto unknown = find_hotel_folio_by_content_hash(db.conn(), "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(OriginalData, WriteOnceAndFailuresReadAsAbsent) {
  MigratedDb db;
  db.add_ticket("t1");
  EXPECT_FALSE(has_ticket_original_data(db.conn(), "t1"));

  auto first = insert_ticket_original_data(db.conn(), "t1", "{\"a\":1}");
  ASSERT_TRUE(first) << first.error();
  // The id is a version 4 UUID in lower case: the third group starts with 4, the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *first;
  EXPECT_TRUE(has_ticket_original_data(db.conn(), "t1"));

  // The first document wins. A second insert succeeds with an empty id and leaves the stored text
  // alone, so the empty id is how a caller learns that nothing was written.
  auto second = insert_ticket_original_data(db.conn(), "t1", "{\"a\":2}");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "");
  EXPECT_EQ(db.text("SELECT original_data FROM ticket_original_data WHERE ticket_record_id = 't1'"), "{\"a\":1}");

  db.add_ticket("t2");
  // Empty text is a value like any other and gets its row.
  auto empty = insert_ticket_original_data(db.conn(), "t2", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(db.text("SELECT original_data FROM ticket_original_data WHERE ticket_record_id = 't2'"), "");

  auto unknown_ticket = insert_ticket_original_data(db.conn(), "missing", "x");
  EXPECT_FALSE(unknown_ticket);  // foreign key

  db.exec("DROP TABLE ticket_original_data");
  // The existence check turns a failed query into false, while the insert reports it. A false here
  // therefore does not prove that the ticket has no data.
  EXPECT_FALSE(has_ticket_original_data(db.conn(), "t1"));
  EXPECT_FALSE(insert_ticket_original_data(db.conn(), "t1", "x"));
}

}  // namespace
}  // namespace kvr::db
