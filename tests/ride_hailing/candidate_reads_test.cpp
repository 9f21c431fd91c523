// The saves' candidate reads pick rows through indexes; on rows in every
// form (plain and odd dates, amounts and id lists, substrings of ids, deleted
// rows, equal creation times) they answer what the full scans answer.
#include "ride_hailing/trip_aggregation.h"
#include "ride_hailing/trip_store.h"

#include "hotel_stay/stay_test_support.h"

#include <gtest/gtest.h>

namespace kvr::ride_hailing {
namespace {

using V = std::vector<std::string>;

// The two ids differ only in their first eight characters, so a search for the full id or for
// x.substr(1) separates them. Both contain a lowercase "a", which makes the one-letter search hit
// either.
constexpr const char* kX = "0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b";
constexpr const char* kZ = "99999999-4f50-4617-8a9b-0c1d2e3f4a5b";

class CandidateReads : public hotel_stay::test::StayTest {
 protected:
  // Runs a read under the connection lock and unwraps its result. EXPECT is used because ASSERT
  // cannot return from a function that has a value; a failed read is reported and then yields an
  // empty container.
  template <class Read>
  auto read(Read&& r) {
    // The guard lives until the function returns, so the lock covers the whole read.
    auto g = manager_->connection().lock();
    auto rows = r(*g);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? std::move(*rows) : typename decltype(rows)::value_type{};
  }
  // Takes the id column as a member pointer, so trips and itineraries share it. A null id becomes
  // "?" rather than being skipped, which keeps the lists comparable position by position.
  template <class Row>
  static V ids(const std::vector<Row>& rows, OptText Row::*id) {
    V out;
    for (const auto& r : rows) out.push_back((r.*id).value_or("?"));
    return out;
  }
};

// Whole vectors are compared and the scan has no ORDER BY, so the indexed read must return its
// rows in the scan's order, not just the same set.
TEST_F(CandidateReads, TripsOfAnItineraryAreTheScansTrips) {
  const std::string x = kX;
  struct Row {
    const char* id;
    OptText list;
    bool deleted;
  };
  const Row rows[] = {
      {"same-1", x, false},
      {"other", std::string(kZ), false},
      {"listed", std::string(kZ) + ", " + x, false},
      {"padded", x + " ", false},
      {"longer", "a" + x, false},
      {"prefix", x.substr(0, 35), false},
      {"upper", "0B1C2D3E-4F50-4617-8A9B-0C1D2E3F4A5B", false},
      {"none", std::nullopt, false},
      {"deleted", x, true},
      {"same-2", x, false},
  };
  for (const auto& r : rows) {
    auto g = manager_->connection().lock();
    // A CASE without ELSE yields NULL, so a row bound with 0 stays live and one bound with 1 gets
    // a deletion time.
    ASSERT_TRUE(g->execute(
        "INSERT INTO ride_hailing_trips (trip_id, related_itinerary_ids, deleted_at, created_at) VALUES "
        "(?1, ?2, CASE WHEN ?3 THEN '2024-01-02 00:00:00' END, '2024-01-01 00:00:00')",
        r.id, r.list, r.deleted ? 1 : 0));
  }
  auto scan = [&](const std::string& id) {
    V out;
    auto g = manager_->connection().lock();
    // instr finds substrings and respects case: "a" + x and x + " " count as hits, the uppercase
    // id does not. For a NULL list the comparison is NULL, which drops the row.
    auto st = g->prepare(
        "SELECT trip_id FROM ride_hailing_trips WHERE instr(related_itinerary_ids, ?1) > 0 AND deleted_at IS NULL");
    EXPECT_TRUE(st && st->bind(1, id));
    while (*st->step()) out.push_back(st->column_text_or_empty(0));
    return out;
  };
  // The last two terms are not complete ids, so a lookup that matched whole list entries only
  // would miss rows. "a" even hits the row "prefix", whose list is x without its last character.
  for (const std::string id : {x, std::string(kZ), std::string("a"), x.substr(1)}) {
    SCOPED_TRACE(id);
    auto trips = read([&](auto& c) { return find_trips_by_itinerary(c, id); });
    EXPECT_EQ(ids(trips, &RideHailingTrip::trip_id), scan(id));
  }
  // The fixed list keeps the comparison above from passing when both sides are wrong in the same
  // way, for example both empty.
  EXPECT_EQ(scan(x), (V{"same-1", "listed", "padded", "longer", "same-2"}));
}

// Both reads may return more rows than the keys ask for. What must agree is the part that survives
// normalization, including its order.
TEST_F(CandidateReads, InvoicesWithTheKeysAreTheScansInTheirOrder) {
  struct Row {
    const char* id;
    OptText date, amount;
    const char* created;
    bool deleted = false;
  };
  const Row rows[] = {
      {"plain-1", "2024-05-01", "35.00", "2024-01-01 00:00:00"},
      {"slashes", "2024/05/01", "¥35.00", "2024-01-01 00:00:00"},
      {"words", "2024年05月01日", "35.00", "2024-01-03 00:00:00"},
      {"blank", " 2024-05-01", "35.00", "2024-01-01 00:00:00"},
      {"time", "2024-05-01 10:00", "35.00", "2024-01-01 00:00:00"},
      {"longer", "2024-05-011", "35.00", "2024-01-01 00:00:00"},
      {"thousands", "2024-05-01", "1,035.00", "2024-01-01 00:00:00"},
      {"short", "2024-05-01", "35.0", "2024-01-01 00:00:00"},
      {"other-day", "2024-05-02", "35.00", "2024-01-01 00:00:00"},
      {"no-date", std::nullopt, "35.00", "2024-01-01 00:00:00"},
      {"deleted", "2024-05-01", "35.00", "2024-01-01 00:00:00", true},
      {"plain-2", "2024-05-01", "35.00", "2024-01-01 00:00:00"},
      {"newest", "2024-05-01", "35.00", "2024-01-05 00:00:00"},
  };
  for (const auto& r : rows) {
    add_ticket(std::string("t-") + r.id, "e1", "网约车发票");
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->execute(
        "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_date, total_amount, deleted_at, "
        "created_at) VALUES (?1, ?2, ?3, ?4, CASE WHEN ?5 THEN '2024-01-09 00:00:00' END, ?6)",
        r.id, std::string("t-") + r.id, r.date, r.amount, r.deleted ? 1 : 0, r.created));
  }
  // Narrows a list to the invoices whose normalized date and amount equal the keys, keeping the
  // order in which they came.
  auto matching = [](const std::vector<RideHailingInvoice>& list, const std::string& date, const std::string& amount) {
    V out;
    for (const auto& inv : list)
      if (normalize_match_date(inv.invoice_date) == date && normalize_match_amount(inv.total_amount) == amount)
        out.push_back(inv.invoice_id.value_or("?"));
    return out;
  };
  // Some keys are only pieces of stored values: "2024-05" begins the dates and "5.00" ends
  // "35.00". "1035.00" is the normalized form of "1,035.00", so it has to reach the row
  // "thousands".
  const std::pair<std::string, std::string> keys[] = {
      {"2024-05-01", "35.00"}, {"2024-05-01", "1035.00"}, {"2024-05-01 10:00", "35.00"},
      {"2024-05", "35.00"},    {"2024-05-02", "35.00"},   {"2024-05-01", "5.00"},
  };
  for (const auto& [date, amount] : keys) {
    SCOPED_TRACE(date + " " + amount);
    auto scan = read([&](auto& c) { return list_ride_hailing_invoices_for_keys(c, date, amount); });
    auto picked = read([&](auto& c) { return list_ride_hailing_invoice_candidates_for_keys(c, date, amount); });
    EXPECT_EQ(matching(picked, date, amount), matching(scan, date, amount));
  }
  auto scan = read([&](auto& c) { return list_ride_hailing_invoices_for_keys(c, "2024-05-01", "35.00"); });
  // Newest creation time first: "newest" (5 January), "words" (3 January), then the four rows of 1
  // January in insertion order. "short" is left out because 35.0 does not normalize to 35.00.
  EXPECT_EQ(matching(scan, "2024-05-01", "35.00"), (V{"newest", "words", "plain-1", "slashes", "blank", "plain-2"}));
}

// No filter is applied after these reads, unlike the invoice test, so the candidate read may
// return neither an extra row nor a missing one.
TEST_F(CandidateReads, ItinerariesNearAnAmountAreTheScansRowsInTheirOrder) {
  struct Row {
    const char* id;
    OptText amount;
    const char* created;
    bool deleted = false;
  };
  const Row rows[] = {
      {"plain-1", "35.00", "2024-01-01 00:00:00"},  {"whole", "35", "2024-01-01 00:00:00"},
      {"cent-up", "35.01", "2024-01-01 00:00:00"},  {"cent-down", "34.99", "2024-01-02 00:00:00"},
      {"far", "35.05", "2024-01-01 00:00:00"},      {"sign", "¥35.00", "2024-01-01 00:00:00"},
      {"unit", "35.00元", "2024-01-01 00:00:00"},   {"empty", "", "2024-01-01 00:00:00"},
      {"none", std::nullopt, "2024-01-01 00:00:00"}, {"dots", "3.5.00", "2024-01-01 00:00:00"},
      {"bigger", "135.00", "2024-01-01 00:00:00"},  {"deleted", "35.00", "2024-01-01 00:00:00", true},
      {"plain-2", "35.00", "2024-01-01 00:00:00"},  {"exponent", "3.5e1", "2024-01-03 00:00:00"},
  };
  for (const auto& r : rows) {
    add_ticket(std::string("t-") + r.id, "e1", "网约车行程单");
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->execute(
        "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, total_amount, deleted_at, created_at) "
        "VALUES (?1, ?2, ?3, CASE WHEN ?4 THEN '2024-01-09 00:00:00' END, ?5)",
        r.id, std::string("t-") + r.id, r.amount, r.deleted ? 1 : 0, r.created));
  }
  // 35.02 shifts the window off the stored amounts, while 0.0 and 1e300 probe the ends of the
  // range.
  for (double amount : {35.0, 35.02, 135.0, 0.0, 1e300}) {
    SCOPED_TRACE(amount);
    auto scan = read([&](auto& c) { return list_ride_hailing_itineraries_near_amount(c, amount); });
    auto picked = read([&](auto& c) { return list_ride_hailing_itinerary_candidates_near_amount(c, amount); });
    EXPECT_EQ(ids(picked, &RideHailingItinerary::itinerary_id), ids(scan, &RideHailingItinerary::itinerary_id));
  }
  auto scan = read([&](auto& c) { return list_ride_hailing_itineraries_near_amount(c, 35.0); });
  // Around 35.0 the amounts 34.99 and 35.01 are in, 35.05 and 135.00 are out. Rows whose amount is
  // empty, NULL or "3.5.00" are returned as well. Order is by creation time, newest first, with
  // ties in insertion order.
  EXPECT_EQ(ids(scan, &RideHailingItinerary::itinerary_id),
            (V{"exponent", "cent-down", "plain-1", "whole", "cent-up", "sign", "unit", "empty", "none", "dots",
               "plain-2"}));
}

}  // namespace
}  // namespace kvr::ride_hailing
