// A migrated database installed as the shared connection, with seeding helpers
// for hotel invoices, folios and stays (each document gets its archived
// ticket under one archive run, detail and mail).
#pragma once

#include "archive_record_service/store_test_support.h"
#include "hotel_stay/stay_records.h"
#include "hotel_stay/stay_repository.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvr::hotel_stay::test {

using OptText = std::optional<std::string>;

// The seeding helpers take the shared connection's lock for themselves and release it on return,
// so a test calls them without holding that lock.
class StayTest : public archive_record_service::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Parents go in before their children: the run, its detail, then two mails under that detail.
    // Having two mails lets a test put tickets under different ones.
    exec("INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', '2024-01-01');"
         "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
         "VALUES ('d', 'ar', 's', 'a@b', '2024-01-01');"
         "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('e1', 'd', 's', 'u1');"
         "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('e2', 'd', 's', 'u2');");
  }

  // The ticket id doubles as the ticket name, since ?1 is bound to both columns.
  void add_ticket(const std::string& ticket_id, const std::string& email = "e1",
                  const std::string& type = "酒店发票") {
    auto g = manager_->connection().lock();
    auto r = g->execute(
        "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, ocr_status) "
        "VALUES (?1, ?2, ?1, ?3, 'success')",
        ticket_id, email, type);
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(r) << r.error();
  }

  // A live folio with its ticket "t-<id>"; created_at may be fixed.
  void add_folio(const std::string& id, const OptText& hotel, const OptText& check_in, const OptText& check_out,
                 const OptText& number = std::nullopt, const OptText& amount = std::nullopt,
                 const OptText& created_at = std::nullopt) {
    // The ticket goes in first because the folio row refers to it, and before the lock is taken
    // below, because add_ticket locks the same connection.
    add_ticket("t-" + id, "e1", "酒店水单");
    auto g = manager_->connection().lock();
    // Guest and room are the same for every folio. Without a created_at, COALESCE falls back to
    // the current time; tests that depend on creation order pass their own value.
    auto r = g->execute(
        "INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, guest_name, room_number, check_in_date, "
        "check_out_date, folio_number, total_amount, created_at) "
        "VALUES (?1, ?2, ?3, '张三', '801', ?4, ?5, ?6, ?7, COALESCE(?8, CURRENT_TIMESTAMP))",
        id, "t-" + id, hotel, check_in, check_out, number, amount, created_at);
    ASSERT_TRUE(r) << r.error();
  }

  // The id also serves as the invoice number while the code stays 'C', so invoices with different
  // ids differ in number as well. The ticket keeps the default mail and type of add_ticket.
  void add_invoice(const std::string& id, const OptText& seller, const OptText& date, const OptText& amount,
                   const OptText& created_at = std::nullopt) {
    add_ticket("t-" + id);
    auto g = manager_->connection().lock();
    auto r = g->execute(
        "INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, invoice_date, "
        "seller_name, total_amount, created_at) VALUES (?1, ?2, 'C', ?1, ?3, ?4, ?5, COALESCE(?6, CURRENT_TIMESTAMP))",
        id, "t-" + id, date, seller, amount, created_at);
    ASSERT_TRUE(r) << r.error();
  }

  // Both id lists are stored exactly as given, with no trimming and no check that the documents
  // exist, which lets a test start from untidy text such as " a , b,, c ". No ticket is made, and
  // nights is left unset.
  void add_stay(const std::string& id, const OptText& name, const OptText& city, const OptText& start,
                const OptText& end, const OptText& invoices, const OptText& folios,
                const OptText& created_at = std::nullopt) {
    auto g = manager_->connection().lock();
    auto r = g->execute(
        "INSERT INTO hotel_stays (stay_id, hotel_name_cn, city_name, stay_start_date, stay_end_date, "
        "related_invoice_ids, related_folio_ids, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "COALESCE(?8, CURRENT_TIMESTAMP))",
        id, name, city, start, end, invoices, folios, created_at);
    ASSERT_TRUE(r) << r.error();
  }

  // The lookup has two levels: f tells whether the query worked, *f whether a row was found. If
  // either fails, the test is marked as failed and gets an empty folio, so the caller never
  // dereferences a missing one.
  HotelFolio folio(const std::string& id) {
    auto g = manager_->connection().lock();
    auto f = get_hotel_folio_by_id(*g, id);
    EXPECT_TRUE(f && *f) << (f ? "missing" : f.error());
    return f && *f ? **f : HotelFolio{};
  }

  // Live stays (id, folio list, invoice list) that list the folio / invoice.
  std::vector<std::string> stays_of_folio(const std::string& folio_id) {
    // Commas around the list make the match work on whole elements: "a,c" becomes ",a,c,", which
    // contains ",a," but would not match an id that is only part of an element. A NULL list stays
    // NULL when joined and matches nothing.
    return column("SELECT stay_id FROM hotel_stays WHERE deleted_at IS NULL AND ',' || related_folio_ids || ',' "
                  "LIKE '%," + folio_id + ",%' ORDER BY stay_id");
  }
  std::vector<std::string> stays_of_invoice(const std::string& invoice_id) {
    return column("SELECT stay_id FROM hotel_stays WHERE deleted_at IS NULL AND ',' || related_invoice_ids || ',' "
                  "LIKE '%," + invoice_id + ",%' ORDER BY stay_id");
  }
  // The column name is put into the SQL text because a column cannot be a bound parameter; the id
  // is bound. Deleted stays are read as well, unlike in the helpers above.
  std::optional<std::string> stay_field(const std::string& stay_id, const std::string& column_name) {
    return text("SELECT " + column_name + " FROM hotel_stays WHERE stay_id = ?1", stay_id);
  }
  std::int64_t live_stays() { return count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL"); }
};

}  // namespace kvr::hotel_stay::test
