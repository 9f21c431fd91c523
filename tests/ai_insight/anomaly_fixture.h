// A migrated kvr.db for the anomaly rules, with row writers for the warehouse
// facts, clusters, stays and the operational ticket tables the rules read.
#pragma once

#include "lib/test_support.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvr::test {

namespace seed = etl_seed;

// One row of dwd_ticket_fact as fact() writes it. The id is the ticket's, not the row's, so two
// facts with the same id give one ticket two rows.
struct Fact {
  std::string id;
  std::string line_type;
  // Written as given, with no check that it is a date; a test can pass "2024-03-1x" to see how a
  // rule copes.
  std::string date;
  // From here on a field may be left out of the braces, and a field left out is stored as NULL.
  std::optional<double> amount = {};
  std::optional<std::string> origin = {}, dest = {};
  std::optional<std::string> end_date = {}, departure = {}, arrival = {}, refund = {};
};

class AnomalyDbTest : public ::testing::Test {
 public:
  // A fatal failure here makes gtest skip the test body, so conn() is not reached with an empty
  // guard_.
  void SetUp() override {
    auto m = seed::open_seed_database(tmp_.path() / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    // Taken once and held, so helpers must go through conn(); asking the manager for the lock
    // again from a test would compete with this guard.
    guard_.emplace(manager_->connection().lock());
  }
  // Lets the lock go while the manager that owns the connection is still alive. After a failed
  // SetUp the optional is empty and the reset does nothing.
  void TearDown() override { guard_.reset(); }

  // The connection stays locked for the test's whole body.
  util::sqlite::Connection& conn() { return **guard_; }

  // ASSERT_TRUE returns from this helper only: the failure is recorded, but the test body that
  // called it runs on.
  void ok(const seed::Result<>& r) { ASSERT_TRUE(r) << r.error(); }
  // For statements the row writers cannot express, such as setting a column to NULL or storing
  // text in a number column. The SQL is printed with the error.
  void exec(const std::string& sql) {
    auto r = conn().exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }

  // Writes only the ticket itself; its facts and invoices need calls of their own. A deleted
  // ticket keeps its row and gets a fixed deletion time.
  void ticket(const std::string& id, const std::string& type = "其他票据", bool deleted = false) {
    ok(seed::add_ticket(conn(), id, type, nullptr, deleted ? seed::Value("2024-06-01 00:00:00") : seed::Value(nullptr)));
  }
  void fact(const Fact& f) {
    // Static, so the count runs on across tests in the process and each fact gets a new row id
    // even when its ticket repeats. The number in an id therefore depends on which tests ran
    // before.
    static int row = 0;
    auto opt = [](const std::optional<std::string>& v) { return v ? seed::Value(*v) : seed::Value(nullptr); };
    ok(seed::insert_row(conn(), "dwd_ticket_fact",
                        {{"dwd_row_id", "row-" + std::to_string(++row)},
                         {"ticket_record_id", f.id},
                         {"line_type", f.line_type},
                         {"source_table", "test"},
                         {"source_id", f.id},
                         {"biz_start_date", f.date},
                         {"biz_end_date", opt(f.end_date)},
                         {"amount", f.amount ? seed::Value(*f.amount) : seed::Value(nullptr)},
                         {"origin_city", opt(f.origin)},
                         {"dest_city", opt(f.dest)},
                         {"departure_time", opt(f.departure)},
                         {"arrival_time", opt(f.arrival)},
                         {"refund_flag", opt(f.refund)}}));
  }
  // Puts one ticket into a cluster. Dates and city are repeated on each row, so calls for the same
  // cluster should pass the same values; a city left out is stored as an empty string, not NULL.
  void cluster(const std::string& cluster_id, const std::string& ticket_id, const std::string& start,
               const std::string& end, const std::string& city = "") {
    ok(seed::insert_row(conn(), "dwd_cluster_ticket",
                        {{"cluster_id", cluster_id},
                         {"ticket_record_id", ticket_id},
                         {"cluster_start_date", start},
                         {"cluster_end_date", end},
                         {"cluster_city", city}}));
  }
  // Here an empty code or number becomes NULL, while code_invoice stores the empty string as it
  // is. The total is text, so a test can also pass something that is no number.
  void hotel_invoice(const std::string& ticket_id, const std::string& invoice_id, std::optional<std::string> total,
                     const std::string& code = "", const std::string& number = "", bool deleted = false) {
    ok(seed::insert_row(conn(), "hotel_invoices",
                        {{"invoice_id", invoice_id},
                         {"ticket_record_id", ticket_id},
                         {"invoice_code", code.empty() ? seed::Value(nullptr) : seed::Value(code)},
                         {"invoice_number", number.empty() ? seed::Value(nullptr) : seed::Value(number)},
                         {"total_amount", total ? seed::Value(*total) : seed::Value(nullptr)},
                         {"deleted_at", deleted ? seed::Value("2024-06-01") : seed::Value(nullptr)}}));
  }
  // The folio's ticket need not be the invoice's: a rule can pair the two through a shared ticket
  // or through the id lists of a stay.
  void hotel_folio(const std::string& ticket_id, const std::string& folio_id, std::optional<std::string> total,
                   bool deleted = false) {
    ok(seed::insert_row(conn(), "hotel_folios",
                        {{"folio_id", folio_id},
                         {"ticket_record_id", ticket_id},
                         {"total_amount", total ? seed::Value(*total) : seed::Value(nullptr)},
                         {"deleted_at", deleted ? seed::Value("2024-06-01") : seed::Value(nullptr)}}));
  }
  // The id lists are comma-separated text and are stored untouched, so blanks and stray commas
  // reach the rules. nullopt gives NULL, which is a different case from an empty list.
  void hotel_stay(const std::string& stay_id, std::optional<std::string> invoices, std::optional<std::string> folios,
                  bool deleted = false) {
    auto opt = [](const std::optional<std::string>& v) { return v ? seed::Value(*v) : seed::Value(nullptr); };
    ok(seed::insert_row(conn(), "hotel_stays",
                        {{"stay_id", stay_id},
                         {"related_invoice_ids", opt(invoices)},
                         {"related_folio_ids", opt(folios)},
                         {"deleted_at", deleted ? seed::Value("2024-06-01") : seed::Value(nullptr)}}));
  }
  // Serves the invoice tables that share these columns, with the table chosen by name. The invoice
  // id is built from the ticket id, r1 giving inv-r1, so a second call for the same ticket and
  // table would repeat it.
  void code_invoice(const std::string& table, const std::string& ticket_id, const std::string& code,
                    const std::string& number, bool deleted = false,
                    std::optional<std::string> total = std::nullopt) {
    ok(seed::insert_row(conn(), table,
                        {{"invoice_id", "inv-" + ticket_id},
                         {"ticket_record_id", ticket_id},
                         {"invoice_code", code},
                         {"invoice_number", number},
                         {"total_amount", total ? seed::Value(*total) : seed::Value(nullptr)},
                         {"deleted_at", deleted ? seed::Value("2024-06-01") : seed::Value(nullptr)}}));
  }
  // Itineraries have no fact rows: the rules date them by their own trip dates.
  void ride_itinerary(const std::string& ticket_id, const std::string& itinerary_id,
                      std::optional<std::string> total = std::nullopt, bool deleted = false,
                      std::optional<std::string> trip_start = std::nullopt) {
    // Only the start date is written, and without it the itinerary has no date to fall into a
    // range by. Total and deleted come first in the argument list, so a caller that gives a date
    // must pass both.
    ok(seed::insert_row(conn(), "ride_hailing_itineraries",
                        {{"itinerary_id", itinerary_id},
                         {"ticket_record_id", ticket_id},
                         {"total_amount", total ? seed::Value(*total) : seed::Value(nullptr)},
                         {"deleted_at", deleted ? seed::Value("2024-06-01") : seed::Value(nullptr)},
                         {"trip_start_date", trip_start ? seed::Value(*trip_start) : seed::Value(nullptr)}}));
  }
  // Both lists are plain strings, so this writer cannot store NULL; a test that needs it updates
  // the row afterwards.
  void ride_trip(const std::string& trip_id, const std::string& invoices, const std::string& itineraries,
                 bool deleted = false) {
    ok(seed::insert_row(conn(), "ride_hailing_trips",
                        {{"trip_id", trip_id},
                         {"related_invoice_ids", invoices},
                         {"related_itinerary_ids", itineraries},
                         {"deleted_at", deleted ? seed::Value("2024-06-01") : seed::Value(nullptr)}}));
  }
  // The nights are stored as passed, not worked out from the two dates, so a test can make them
  // disagree. The folio amount is a number here, unlike the text totals of the invoice writers.
  void accommodation(const std::string& stay_id, const std::string& in, const std::string& out, int nights,
                     std::optional<double> folio, std::optional<std::string> hotel, std::optional<std::string> city,
                     std::optional<std::string> related = std::nullopt) {
    auto opt = [](const std::optional<std::string>& v) { return v ? seed::Value(*v) : seed::Value(nullptr); };
    ok(seed::insert_row(conn(), "dwd_accommodation_stay",
                        {{"stay_row_id", "sr-" + stay_id},
                         {"stay_id", stay_id},
                         {"check_in_date", in},
                         {"check_out_date", out},
                         {"stay_nights", nights},
                         {"folio_amount", folio ? seed::Value(*folio) : seed::Value(nullptr)},
                         {"hotel_name", opt(hotel)},
                         {"city", opt(city)},
                         {"related_invoice_ticket_ids", opt(related)}}));
  }

  // Members are destroyed in reverse order, so the guard and then this reference to the manager go
  // before the directory that holds the database file. Keep the three in this order.
  TempDir tmp_;
  std::shared_ptr<db::DatabaseManager> manager_;
  std::optional<db::SharedConnection::Guard> guard_;
};

}  // namespace kvr::test
