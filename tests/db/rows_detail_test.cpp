/*
 * Checks that the ensure-empty functions leave a ticket with one live detail row whose details are
 * NULL, whatever stood there before. A table of cases pairs each detail table with its function
 * and seed SQL, and three tests walk it: no row yet, an earlier row of the same ticket, and a
 * deleted row whose key another ticket now holds. The verdict comes from expect_empty, which takes
 * the column list from the database itself, so a column added by a migration is checked without a
 * change here. The remaining tests cover a row with a NULL id, error texts, and the itinerary soft
 * delete, which needs the shared clock held still.
 */
#include "db/rows_detail.h"
#include "db/rows_support.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

namespace kvr::db {
namespace {

using test::MigratedDb;
using EnsureFn = std::function<std::expected<std::string, std::string>(Connection&, std::string_view)>;

struct Case {
  const char* table;
  const char* id_column;
  EnsureFn ensure;
  // Must contain the text 'old', 't1' exactly as spelled, because the rival test finds and
  // replaces it.
  const char* full_insert;   // a row of ticket 't1' with details, id 'old'
  const char* detail_check;  // a detail column that the full row fills
  // True where an emptied row keeps a made-up invoice_number, PENDING_ plus the row id, instead of
  // NULL.
  bool placeholder_number;
};

const Case kCases[] = {
    {"hotel_folios", "folio_id", ensure_empty_hotel_folio_row,
     "INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, currency, content_hash) "
     "VALUES ('old', 't1', 'H', 'USD', 'hash')",
     "content_hash", false},
    {"train_tickets", "ticket_id", ensure_empty_train_ticket_row,
     "INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, invoice_code, invoice_number, refund_flag) "
     "VALUES ('old', 't1', 'G1', 'C', 'N', '正常')",
     "invoice_code", false},
    {"flight_tickets", "ticket_id", ensure_empty_flight_ticket_row,
     "INSERT INTO flight_tickets (ticket_id, ticket_record_id, ticket_number, currency) VALUES ('old', 't1', '7', 'CNY')",
     "ticket_number", false},
    {"hotel_invoices", "invoice_id", ensure_empty_hotel_invoice_row,
     "INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, seller_name) "
     "VALUES ('old', 't1', 'C', 'N', 'S')",
     "invoice_code", true},
    {"dining_invoices", "invoice_id", ensure_empty_dining_invoice_row,
     "INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, tax_amount) "
     "VALUES ('old', 't1', 'C', 'N', '1')",
     "tax_amount", true},
    {"ride_hailing_invoices", "invoice_id", ensure_empty_ride_hailing_invoice_row,
     "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, items_json) "
     "VALUES ('old', 't1', 'C', 'N', '[]')",
     "items_json", true},
    {"ride_hailing_itineraries", "itinerary_id", ensure_empty_ride_hailing_itinerary_row,
     "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, platform, content_hash, trip_count) "
     "VALUES ('old', 't1', 'P', 'hash', 2)",
     "content_hash", false},
};

// Every column that must be NULL in an emptied row: all but the keys, the
// time stamps and the (placeholder or generated) code-number pair.
std::vector<std::string> detail_columns(MigratedDb& db, const Case& c) {
  // The names come from table_xinfo because plain table_info leaves generated columns out. A
  // column that an ensure function may rightly fill has to be added to the exceptions below, or
  // expect_empty will demand NULL for it.
  std::vector<std::string> out;
  for (auto& name : test::query_texts(db.conn(), std::string("SELECT name FROM pragma_table_xinfo('") + c.table + "')")) {
    // invoice_number is excused only for the placeholder tables. In train_tickets it must become
    // NULL like the other details.
    if (name == c.id_column || name == "ticket_record_id" || name == "deleted_at" || name == "created_at" ||
        name == "updated_at" || name == "invoice_code_number" || (c.placeholder_number && name == "invoice_number"))
      continue;
    out.push_back(name);
  }
  return out;
}

void expect_empty(MigratedDb& db, const Case& c, const std::string& id) {
  // One query per column, so that a failure names the exact table and column that kept its value.
  for (auto& col : detail_columns(db, c)) {
    EXPECT_EQ(db.count(fmt::format("SELECT {} IS NULL FROM {} WHERE {} = '{}'", col, c.table, c.id_column, id)), 1)
        << c.table << "." << col;
  }
  EXPECT_EQ(db.count(fmt::format("SELECT deleted_at IS NULL FROM {} WHERE {} = '{}'", c.table, c.id_column, id)), 1);
  // The placeholder carries the row id, so two emptied rows never share an invoice key. For the
  // row 'old' the number is PENDING_old and the combined key _PENDING_old: the code before the
  // underscore is NULL and adds nothing.
  if (c.placeholder_number) {
    EXPECT_EQ(db.text(fmt::format("SELECT invoice_number FROM {} WHERE {} = '{}'", c.table, c.id_column, id)),
              "PENDING_" + id);
    EXPECT_EQ(db.text(fmt::format("SELECT invoice_code_number FROM {} WHERE {} = '{}'", c.table, c.id_column, id)),
              "_PENDING_" + id);
  }
}

TEST(EnsureEmptyRow, NewRowForATicketWithoutOne) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table);
    MigratedDb db;
    db.add_ticket("t1");
    db.add_ticket("t2");
    auto a = c.ensure(db.conn(), "t1");
    ASSERT_TRUE(a) << a.error();
    // Pins only the length of the generated id, not its form.
    EXPECT_EQ(a->size(), 36u);
    expect_empty(db, c, *a);
    EXPECT_EQ(db.count(fmt::format("SELECT created_at IS NOT NULL FROM {} WHERE {} = '{}'", c.table, c.id_column, *a)),
              1);
    // A second ticket changed to the same type: its own keys, no conflict.
    auto b = c.ensure(db.conn(), "t2");
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(*a, *b);
    expect_empty(db, c, *b);
  }
}

// Whether the earlier row is live or soft-deleted, the outcome must be the same: same id, same
// creation time, details gone, and no second row.
TEST(EnsureEmptyRow, EarlierRowIsRestoredOrEmptiedInPlace) {
  for (const auto& c : kCases) {
    for (bool deleted : {true, false}) {
      SCOPED_TRACE(std::string(c.table) + (deleted ? " deleted" : " live"));
      MigratedDb db;
      db.add_ticket("t1");
      db.exec(c.full_insert);
      // A fixed old time, so that a row deleted and inserted anew would show up by its fresh
      // created_at.
      db.exec(fmt::format("UPDATE {} SET created_at = '2024-01-01 00:00:00'", c.table));
      if (deleted) db.exec(fmt::format("UPDATE {} SET deleted_at = CURRENT_TIMESTAMP", c.table));
      // Guards the test itself: if the seed did not fill the column, the later check for NULL
      // would prove nothing.
      ASSERT_EQ(db.count(fmt::format("SELECT {} IS NOT NULL FROM {}", c.detail_check, c.table)), 1);

      auto id = c.ensure(db.conn(), "t1");
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(*id, "old");
      expect_empty(db, c, "old");
      EXPECT_EQ(db.text(fmt::format("SELECT created_at FROM {}", c.table)), "2024-01-01 00:00:00");
      EXPECT_EQ(db.count(fmt::format("SELECT COUNT(*) FROM {}", c.table)), 1);
    }
  }
}

// Another ticket took the deleted row's live-unique key (invoice key, ticket
// number, digest) meanwhile: getting the emptied row back must not collide.
TEST(EnsureEmptyRow, DeletedRowComesBackWhileAnotherTicketHoldsItsKey) {
  // The order matters: the first row is soft-deleted before the rival goes in, as two live rows
  // with the same key would be refused. Ensuring must then shed the old key no later than it
  // clears deleted_at, or the restored row would clash with the rival.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table);
    MigratedDb db;
    db.add_ticket("t1");
    db.add_ticket("t2");
    db.exec(c.full_insert);
    db.exec(fmt::format("UPDATE {} SET deleted_at = CURRENT_TIMESTAMP", c.table));
    std::string rival = c.full_insert;
    // 11 is the length of 'old', 't1' with its quotes, comma and space. The rival thus differs in
    // id and ticket only and repeats every key value.
    rival.replace(rival.find("'old', 't1'"), 11, "'rival', 't2'");
    db.exec(rival);

    auto id = c.ensure(db.conn(), "t1");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "old");
    expect_empty(db, c, "old");
    // The rival must come through untouched, still live and with its details.
    EXPECT_EQ(db.count(fmt::format("SELECT {} IS NOT NULL AND deleted_at IS NULL FROM {} WHERE {} = 'rival'",
                                   c.detail_check, c.table, c.id_column)),
              1);
  }
}

TEST(EnsureEmptyRow, FoundRowWithoutIdIsLeftAlone) {
  MigratedDb db;
  db.add_ticket("t1");
  // A NULL text primary key is possible in SQLite (legacy behaviour).
  db.exec("INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, deleted_at) VALUES (NULL, 't1', 'H', 'x')");
  // With no id to address the row by, the function succeeds with an empty string and changes
  // nothing, not even deleted_at. Callers therefore have to look for an empty id as well as for an
  // error.
  auto id = ensure_empty_hotel_folio_row(db.conn(), "t1");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "");
  EXPECT_EQ(db.text("SELECT hotel_name FROM hotel_folios"), "H");
  EXPECT_EQ(db.text("SELECT deleted_at FROM hotel_folios"), "x");
}

TEST(EnsureEmptyRow, ErrorsComeBackUnchanged) {
  MigratedDb db;
  // No such ticket exists, so the insert of the new row breaks the foreign key and SQLite's own
  // message has to reach the caller.
  auto unknown_ticket = ensure_empty_hotel_invoice_row(db.conn(), "missing");
  ASSERT_FALSE(unknown_ticket);
  EXPECT_NE(unknown_ticket.error().find("FOREIGN KEY"), std::string::npos) << unknown_ticket.error();
  db.exec("DROP TABLE dining_invoices");
  // Ticket t1 was not added either, but SQLite rejects a statement on a dropped table before any
  // key is checked.
  auto no_table = ensure_empty_dining_invoice_row(db.conn(), "t1");
  ASSERT_FALSE(no_table);
  EXPECT_NE(no_table.error().find("no such table"), std::string::npos);
}

// The row i1 already has a deletion time from 2020, and it is overwritten: this delete does not
// skip rows that are already deleted. The row of the other ticket stays live.
TEST(ItinerarySoftDelete, StampsLocalTimeOnEveryRowOfTheTicket) {
  MigratedDb db;
  db.add_ticket("t1");
  db.add_ticket("t2");
  db.exec(
      "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, deleted_at) VALUES "
      "('i1', 't1', '2020-01-01 00:00:00'), ('i2', 't2', NULL)");
  // With the clock held still, the stamp written by the function and the one computed below cannot
  // differ by a second. The expected text is computed, not spelled out, because it depends on the
  // machine's time zone.
  util::Clock::set(std::chrono::system_clock::from_time_t(1717200000));  // fixed instant
  auto r = soft_delete_ride_hailing_itinerary_by_ticket(db.conn(), "t1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(db.text("SELECT deleted_at FROM ride_hailing_itineraries WHERE itinerary_id = 'i1'"),
            util::Clock::local_now("%Y-%m-%d %H:%M:%S"));
  EXPECT_EQ(db.text("SELECT deleted_at FROM ride_hailing_itineraries WHERE itinerary_id = 'i2'"), "<null>");
  // A ticket without itineraries is a success, not an error.
  EXPECT_TRUE(soft_delete_ride_hailing_itinerary_by_ticket(db.conn(), "nobody"));
  // The clock is static and outlives this test, so the fixed instant is taken off again.
  util::Clock::set(std::nullopt);
}

}  // namespace
}  // namespace kvr::db
