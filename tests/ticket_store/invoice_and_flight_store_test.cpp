/*
 * Saves hotel invoices, dining invoices and flight tickets into a test database and reads the rows
 * back in SQL to see what each save left there. Ticket records are seeded first, since a save for
 * an unknown ticket fails on the foreign key. The returned id and inserted flag are then compared
 * with the stored row, which tells an update in place from a second row. One fixture serves the
 * hotel, dining and flight tests alike, and it clears the invoice linker, which lives outside the
 * fixture, after each test.
 */
#include "ticket_store/dining_invoice_store.h"
#include "ticket_store/flight_ticket_store.h"
#include "ticket_store/hotel_invoice_store.h"

#include "hotel_stay/stay_test_support.h"
#include "ticket_dedup/ticket_duplicate_check.h"

#include <gtest/gtest.h>

namespace kvr::ticket_store {
namespace {

using hotel_stay::test::StayTest;

// Code and number go in exactly as given: blanks stay, and nullopt stays distinct from an empty
// string, so a test controls the stored form.
HotelInvoice invoice(const std::string& ticket, std::optional<std::string> code, std::optional<std::string> number,
                     const std::string& amount = "100.00") {
  HotelInvoice v;
  v.ticket_record_id = ticket;
  v.invoice_code = std::move(code);
  v.invoice_number = std::move(number);
  v.seller_name = std::string("南京金陵饭店有限公司");
  v.total_amount = amount;
  return v;
}

class HotelInvoiceStore : public StayTest {
 protected:
  // The linker outlives the test that sets it, and one test's linker captures locals by reference.
  // Left in place, a later save would call into a stack frame that is gone.
  void TearDown() override {
    set_hotel_invoice_linker(nullptr);
    StayTest::TearDown();
  }
};

TEST_F(HotelInvoiceStore, SameNumberUpdatesInPlaceAndTheCodeKeyIsTrimmed) {
  add_ticket("t1");
  add_ticket("t2");
  auto first = save_hotel_invoice(invoice("t1", " 032 ", "0001"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->inserted);
  // The stored key joins code and number with "_" and keeps their blanks. The second save would
  // give "032_ 0001 ", so comparing raw keys could not find this row; the trimmed values have to
  // match.
  EXPECT_EQ(text("SELECT invoice_code_number FROM hotel_invoices"), " 032 _0001");  // the trigger's form
  // Another ticket's invoice with the same number takes the row over.
  auto second = save_hotel_invoice(invoice("t2", "032", " 0001 ", "120.00"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->inserted);
  // The row keeps its id while its owner and amount change, so anything that refers to the invoice
  // id now reaches t2's invoice.
  EXPECT_EQ(second->invoice_id, first->invoice_id);
  EXPECT_EQ(text("SELECT ticket_record_id || '|' || total_amount FROM hotel_invoices"), "t2|120.00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_invoices"), 1);
}

// "The same invoice" is the same code and number, or the same number when
// neither has a code (fully electronic invoices); code and number compare
// trimmed; an invoice without a number is the same as no other. Each pair is
// saved in both orders: the second invoice is first checked for a duplicate,
// then saved, and the rows afterwards are those of one invoice (the second's
// values) or of two.
TEST_F(HotelInvoiceStore, TheSameInvoiceIsTheSameCodeAndNumber) {
  add_ticket("t1");
  add_ticket("t2");
  using O = std::optional<std::string>;
  struct Side {
    O code, number;
  };
  const struct Pair {
    const char* name;
    Side a, b;
    bool same;            // one invoice: the second save updates the first row
    bool first_deleted;   // the first row is soft-deleted before the second save
  } pairs[] = {
      {"same code and number", {"011001900111", "00012345"}, {"011001900111", "00012345"}, true, false},
      {"same number, other code", {"011001900111", "00012345"}, {"022001900222", "00012345"}, false, false},
      {"20-digit number without code", {std::nullopt, "24112000000012345678"}, {"", "24112000000012345678"}, true,
       false},
      {"20-digit numbers that differ", {std::nullopt, "24112000000012345678"}, {std::nullopt, "24112000000012345679"},
       false, false},
      {"number with blanks", {"011001900111", " 00012345\u3000"}, {" 011001900111", "00012345"}, true, false},
      {"soft-deleted twin", {"011001900111", "00012345"}, {"011001900111", "00012345"}, false, true},
      // OCR read the code but missed the number: nothing says they are one.
      {"same code, no number", {"011001900111", std::nullopt}, {"011001900111", std::nullopt}, false, false},
      {"same code, blank numbers", {"011001900111", " "}, {"011001900111", " "}, false, false},
  };
  // Spells a row as the query below does. A missing code shows as NULL and an empty one as
  // nothing, so "t2|NULL|1|live" and "t2||1|live" stay different.
  auto row_of = [](const std::string& ticket, const Side& s, bool live) {
    return ticket + "|" + s.code.value_or("NULL") + "|" + s.number.value_or("NULL") + (live ? "|live" : "|deleted");
  };
  for (const Pair& p : pairs) {
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (swapped ? ", other order" : ""));
      // Each of the 16 runs (eight pairs, two orders) starts from an empty invoice table; the
      // ticket records t1 and t2 stay.
      exec("DELETE FROM hotel_invoices");
      Side first = swapped ? p.b : p.a, second = swapped ? p.a : p.b;
      auto a = save_hotel_invoice(invoice("t1", first.code, first.number));
      ASSERT_TRUE(a) << a.error();
      // Deleted before both the check and the second save, so both have to pass over the dead row:
      // no duplicate is reported and t2 gets a row of its own.
      if (p.first_deleted) exec("UPDATE hotel_invoices SET deleted_at = CURRENT_TIMESTAMP");

      // The map holds plain strings, so a missing code or number reaches the check as an empty
      // string and must count as missing there too.
      std::map<std::string, std::string> fields{{"invoice_code", second.code.value_or("")},
                                                {"invoice_number", second.number.value_or("")}};
      // Runs before t2 is saved, so t1's row is the only one that can be reported. The verdict and
      // the save that follows must agree on p.same.
      auto verdict = ticket_dedup::check_ticket_duplicate("t2", "酒店发票", fields);
      ASSERT_TRUE(verdict) << verdict.error();
      EXPECT_EQ(verdict->is_duplicate, p.same);
      EXPECT_EQ(verdict->duplicate_ticket_id, p.same ? O("t1") : std::nullopt);

      auto b = save_hotel_invoice(invoice("t2", second.code, second.number));
      ASSERT_TRUE(b) << b.error();
      EXPECT_EQ(b->inserted, !p.same);
      EXPECT_EQ(b->invoice_id == a->invoice_id, p.same);
      // One invoice leaves only t2's values, as the first row was overwritten. Two leave t1's row,
      // live or deleted, and then t2's, in the query's ticket order.
      std::vector<std::string> expected;
      if (!p.same) expected.push_back(row_of("t1", first, !p.first_deleted));
      expected.push_back(row_of("t2", second, true));
      // COALESCE is needed because joining with NULL in SQL makes the whole text NULL.
      EXPECT_EQ(column("SELECT ticket_record_id || '|' || COALESCE(invoice_code, 'NULL') || '|' || "
                       "COALESCE(invoice_number, 'NULL') || '|' || IIF(deleted_at IS NULL, 'live', 'deleted') "
                       "FROM hotel_invoices ORDER BY ticket_record_id"),
                expected);
    }
  }
}

TEST_F(HotelInvoiceStore, ConflictsRestoreAndOverwriteTheExistingRow) {
  add_ticket("t1");
  add_ticket("t2");
  auto saved = save_hotel_invoice(invoice("t1", "A", "1"));
  ASSERT_TRUE(saved);
  exec("UPDATE hotel_invoices SET deleted_at = CURRENT_TIMESTAMP");
  // The same ticket again, with another number: conflict on the ticket record.
  auto again = save_hotel_invoice(invoice("t1", "B", "2", "300"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->inserted);
  // The soft-deleted row is still found through its ticket record. It is revived under its old id,
  // and its key is rebuilt from the new values, from A_1 to B_2.
  EXPECT_EQ(again->invoice_id, saved->invoice_id);
  EXPECT_EQ(text("SELECT COALESCE(deleted_at, 'live') || '|' || invoice_code_number FROM hotel_invoices"), "live|B_2");

  // A number stored with blanks is found by its trimmed form.
  exec("UPDATE hotel_invoices SET invoice_number = ' 7', invoice_code = 'C'");
  // The row belongs to t1 and the save is for t2, so the match can only come from code and number,
  // not from the ticket.
  auto blank = save_hotel_invoice(invoice("t2", "C", " 7"));
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->invoice_id, saved->invoice_id);
}

TEST_F(HotelInvoiceStore, KeylessInvoicesCoexistAndOtherFailuresChangeNothing) {
  add_ticket("t1");
  add_ticket("t2");
  // Neither code nor number: the key "_" identifies nothing, both are kept.
  ASSERT_TRUE(save_hotel_invoice(invoice("t1", std::nullopt, std::nullopt)));
  // A number of blanks only counts as no number, so this save does not take over t1's row.
  auto keyless = save_hotel_invoice(invoice("t2", std::nullopt, " "));
  ASSERT_TRUE(keyless) << keyless.error();
  EXPECT_TRUE(keyless->inserted);
  // The message is the store's own prefix followed by SQLite's text. The count below stays at two,
  // so the failed save leaves nothing behind.
  auto fk = save_hotel_invoice(invoice("no-such-ticket", "X", "9"));
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error(), "保存酒店发票失败: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_invoices"), 2);
  // With no manager in place a save returns an error instead of touching a connection. The
  // fixture's manager is put back at the end so the shared pointer is not left null.
  db::testing::replace_database_manager(nullptr);
  auto none = save_hotel_invoice(invoice("t1", "A", "1"));
  EXPECT_EQ(none.error(), "数据库未初始化");
  db::testing::replace_database_manager(manager_);
}

TEST_F(HotelInvoiceStore, LinkingRunsAfterTheCommitAndItsFailureKeepsTheSave) {
  add_ticket("t1");
  std::string seen;
  set_hotel_invoice_linker([&](const std::string& id, const HotelInvoice& v) -> Result<void> {
    // The save's lock is released: the linker can open its own transaction.
    auto g = manager_->connection().lock();
    // Looks the row up by the id the linker was handed, so seen ends in "|t1" only if the row is
    // already there when the linker runs.
    seen = id + "|" + *g->query_text("SELECT ticket_record_id FROM hotel_invoices WHERE invoice_id = ?1", id).value();
    return std::unexpected(std::string("no stay"));
  });
  auto r = save_hotel_invoice(invoice("t1", "A", "1"));
  // The linker's "no stay" error does not reach the caller; the save still reports success with
  // the same id.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen, r->invoice_id + "|t1");
}

TEST_F(HotelInvoiceStore, DiningRowsAreOverwrittenAndRestoredSeparately) {
  add_ticket("t1", "e1", "餐饮发票");
  // Inserted already deleted, so the update and the restore can be told apart by their effect on
  // deleted_at.
  exec("INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, deleted_at) "
       "VALUES ('d1', 't1', 'A', '1', '2024-01-01')");
  DiningInvoice v;
  v.ticket_record_id = "t1";
  v.invoice_code = std::string("B");
  v.invoice_number = std::string("2");
  v.tax_amount = std::string("6.00");
  // The update replaces the values and the key follows, from A_1 to B_2, but the deletion date
  // stays. Only the restore below clears it, so a caller who wants a live row needs both calls.
  in_transaction([&](Connection& c) { return update_dining_invoice(c, "d1", v); });
  EXPECT_EQ(text("SELECT invoice_code_number || '|' || tax_amount || '|' || deleted_at FROM dining_invoices"),
            "B_2|6.00|2024-01-01");
  in_transaction([&](Connection& c) { return restore_dining_invoice(c, "d1"); });
  EXPECT_EQ(text("SELECT deleted_at FROM dining_invoices"), std::nullopt);
}

// Only three fields are set; the others stay absent, and a save writes them as NULL.
FlightTicket flight(const std::string& ticket, std::optional<std::string> number) {
  FlightTicket t;
  t.ticket_record_id = ticket;
  t.ticket_number = std::move(number);
  t.flight_number = std::string("MU5101");
  return t;
}

TEST_F(HotelInvoiceStore, FlightTicketsKeepOneLiveRowPerNumber) {
  add_ticket("t1", "e1", "机票");
  add_ticket("t2", "e1", "机票");
  auto first = save_flight_ticket(flight("t1", "781-1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_new);
  EXPECT_EQ(text("SELECT currency FROM flight_tickets"), std::nullopt);  // named column, no default
  // A live number blocks each further save of it, even by t1, which owns the row. Unlike a hotel
  // invoice, a flight ticket is not taken over by a second save.
  for (const char* ticket : {"t1", "t2"}) {
    auto dup = save_flight_ticket(flight(ticket, "781-1"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "保存机票返回空结果");
  }
  // Without a number the record's own row is overwritten in full.
  auto plain = save_flight_ticket(flight("t1", std::nullopt));
  // With no number there is nothing to clash on but the ticket record, so t1's row is updated
  // under its old id and its number 781-1 becomes NULL.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_new);
  EXPECT_EQ(plain->ticket_id, first->ticket_id);
  EXPECT_EQ(text("SELECT ticket_number FROM flight_tickets"), std::nullopt);

  // A ticket whose row was soft-deleted is saved again into that row.
  exec("UPDATE flight_tickets SET deleted_at = CURRENT_TIMESTAMP");
  auto back = save_flight_ticket(flight("t1", "781-2"));
  ASSERT_TRUE(back) << back.error();
  // The old id comes back and the deletion mark is gone, so saving again also restores.
  EXPECT_EQ(back->ticket_id, first->ticket_id);
  EXPECT_EQ(text("SELECT COALESCE(deleted_at, 'live') || '|' || ticket_number FROM flight_tickets"), "live|781-2");

  auto fk = save_flight_ticket(flight("nobody", "781-3"));
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error(), "保存机票失败: FOREIGN KEY constraint failed");
}

TEST_F(HotelInvoiceStore, FlightListIsNewestFirstWithinTheLimit) {
  add_ticket("t1", "e1", "机票");
  add_ticket("t2", "e1", "机票");
  ASSERT_TRUE(save_flight_ticket(flight("t1", "A")));
  ASSERT_TRUE(save_flight_ticket(flight("t2", "B")));
  // Fixed times make the order independent of the clock: A gets 2024-01-01 and B gets 2024-01-02,
  // so B comes first.
  exec("UPDATE flight_tickets SET created_at = '2024-01-0' || CASE ticket_number WHEN 'A' THEN 1 ELSE 2 END");
  auto list = [&](std::int64_t limit) {
    std::vector<std::string> out;
    in_transaction([&](Connection& c) -> Result<void> {
      auto r = list_flight_tickets(c, limit);
      EXPECT_TRUE(r) << r.error();
      // EXPECT_TRUE reports a failure but does not stop the lambda, so the result is tested again
      // before it is read.
      if (r)
        for (auto& t : *r) out.push_back(*t.ticket_number);
      return {};
    });
    return out;
  };
  // A negative limit means no limit, while 0 gives an empty list rather than all rows.
  EXPECT_EQ(list(-1), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(list(1), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(list(0).empty());
  auto j = to_json(flight("t1", std::nullopt));
  // Absent fields are written as null instead of being left out, so the object has 26 keys however
  // few are set. A new field changes this count.
  EXPECT_EQ(j.size(), 26u);
  EXPECT_EQ(j.begin().key(), "ticketId");
  EXPECT_TRUE(j["ticketNumber"].is_null());
  EXPECT_EQ(j["ticketRecordId"], "t1");
}

}  // namespace
}  // namespace kvr::ticket_store
