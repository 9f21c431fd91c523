/*
 * Adds up one period's fact rows into spend and counts per line type, and orders city differences
 * for comparing two periods. The summary is built in steps: grouped sums from the fact table come
 * first, then the hotel share is replaced by a figure worked out from the stay book, then ticket,
 * trip and night counts are filled in. The overloads without a book either read one and pass it on
 * or leave that to the cluster counter.
 */
#include "ai/plan/dw_period.h"

#include "ai/plan/dw_cluster.h"
#include "db/refund_flag.h"

#include <algorithm>
#include <cstdlib>

namespace kvr::ai::plan {

DwResult<std::int64_t> count_fact_rows_in_range(Connection& conn, std::string_view start, std::string_view end) {
  // Both ends are inclusive and a row with a NULL date is not counted. Unlike the summary's query,
  // this one has no spent filter, so its count can exceed the rows behind the sums.
  auto n = conn.query_int64("SELECT COUNT(*) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND biz_start_date <= ?2",
                            start, end);
  if (!n) return std::unexpected(dw_database_error(n.error()));
  return n->value_or(0);
}

DwResult<PeriodSummary> aggregate_all_tickets_in_period(Connection& conn, std::string_view start,
                                                        std::string_view end) {
  auto book = read_stay_book(conn);
  if (!book) return std::unexpected(book.error());
  return aggregate_all_tickets_in_period(conn, *book, start, end);
}

DwResult<PeriodSummary> aggregate_all_tickets_in_period(Connection& conn, const StayBook& book,
                                                        std::string_view start, std::string_view end) {
  PeriodSummary s{.start_date = std::string(start), .end_date = std::string(end)};
  auto st = conn.prepare(
      "SELECT line_type, COUNT(*), COALESCE(SUM(amount), 0) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND "
      "biz_start_date <= ?2 AND " KVR_FACT_SPENT_SQL("dwd_ticket_fact") " GROUP BY line_type");
  if (!st) return std::unexpected(dw_database_error(st.error()));
  if (auto b = st->bind_all(start, end); !b) return std::unexpected(dw_database_error(b.error()));
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    std::string type;
    // A group skipped here or by the amount check below reaches neither the total nor a field of
    // its own.
    if (!read_required_text(*st, 0, type) || st->column_type(1) != SQLITE_INTEGER) continue;
    const int amount_type = st->column_type(2);
    if (amount_type != SQLITE_INTEGER && amount_type != SQLITE_FLOAT) continue;
    const std::int64_t n = st->column_int64(1).value_or(0);
    const double sum = st->column_double(2).value_or(0);
    // Added before the type is looked at, so a line type with no field of its own still counts
    // towards the total.
    s.total_amount += sum;
    if (type == "train") {
      s.train_count = n;
      s.train_amount = sum;
    } else if (type == "flight") {
      s.flight_count = n;
      s.flight_amount = sum;
    } else if (type == "toll_invoice") {
      s.toll_count = n;
      s.toll_amount = sum;
    } else if (type == "hotel_invoice") {
      s.hotel_amount = sum;
    }
  }
  // Each stay once, by its folio or else its invoices, as every period total counts it.
  auto hotel = period_hotel_spend(conn, book, start, end, std::nullopt, TimeRole::unspecified);
  if (!hotel) return std::unexpected(hotel.error());
  // Swaps the invoice sum inside the total for the stay-based spend, so it must run before
  // hotel_amount is overwritten. With a total of 1000 holding 300 of hotel invoices and a stay
  // spend of 450, the total becomes 1150.
  s.total_amount += *hotel - s.hotel_amount;
  s.hotel_amount = *hotel;
  auto tickets = ticket_list_records(conn, start, end, std::nullopt);
  if (!tickets) return std::unexpected(tickets.error());
  s.total_tickets = *tickets;
  auto trips = trip_units_in_period(conn, start, end, std::nullopt);
  if (!trips) return std::unexpected(trips.error());
  s.total_trips = *trips;
  s.hotel_nights = hotel_stay_count(conn, start, end, std::nullopt).value_or(0);
  return s;
}

DwResult<std::vector<CityCount>> cluster_city_counts_in_period(Connection& conn, std::string_view start,
                                                               std::string_view end) {
  return count_cluster_city_visits(conn, start, end, ClusterPeriodBasis::cluster_overlap, std::nullopt);
}

DwResult<std::vector<CityCount>> cluster_city_counts_in_period(Connection& conn, const StayBook& book,
                                                               std::string_view start, std::string_view end) {
  return count_cluster_city_visits(conn, book, start, end, ClusterPeriodBasis::cluster_overlap, std::nullopt);
}

void sort_city_changes(std::vector<CityChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const CityChange& a, const CityChange& b) {
    // The sign is dropped, so 5 against 2 and 2 against 5 tie at 3 and keep their incoming order.
    return std::llabs(a.count_a - a.count_b) < std::llabs(b.count_a - b.count_b);
  });
}

}  // namespace kvr::ai::plan
