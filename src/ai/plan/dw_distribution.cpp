/*
 * Gathers the travel statistics of a period from several independent reads of the warehouse. Both
 * dates are checked first, because the later date arithmetic relies on their form. A stay book is
 * then loaded once and shared: the trip aggregate, the spend per city and the hotel amounts take
 * the cost of a stay from it, so they agree. The trip figures, the stay book and the spend per
 * city return an error when they cannot be read, while the transport, hotel and expense reads go
 * through each_row and leave their part empty or zero if the statement cannot run. The grand total
 * is put together last from partial sums collected on the way.
 */
#include "ai/plan/dw_distribution.h"

#include "ai/plan/dw_cluster.h"
#include "ai/trip_cluster/home_city.h"
#include "db/refund_flag.h"
#include "util/text.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <map>
#include <unordered_set>

namespace kvr::ai::plan {

namespace {

using Statement = util::sqlite::Statement;

DwQueryError invalid(std::string text) { return {DwQueryError::Kind::invalid_time_range, std::move(text)}; }

// SQLite's SUM gives an integer when its inputs are all integers and a float otherwise, and the
// COALESCE fallback of 0 is an integer, so an amount column may arrive as either.
bool is_number(const Statement& st, int col) {
  const int t = st.column_type(col);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

// Runs `sql` with ?1 = start, ?2 = end and calls `row` per step; a statement
// that cannot run leaves nothing (the caller keeps its empty list).
template <class Row>
void each_row(Connection& conn, const std::string& sql, std::string_view start, std::string_view end, Row&& row) {
  auto st = conn.prepare(sql);
  if (!st || !st->bind_all(start, end)) return;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return;
    row(*st);
  }
}

// Goes through sys_days so that month ends and leap years come out right: 2024-03-01 shifted by -1
// is 2024-02-29, and by -365 is 2023-03-02. The result is padded with zeros because it is compared
// as text in SQL.
std::string shift_days(std::string_view ymd, int days) {
  // `ymd` passed parse_ymd_date: digits at fixed places.
  auto digits = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (ymd[i] - '0');
    return v;
  };
  const int y = digits(0, 4);
  const unsigned m = static_cast<unsigned>(digits(5, 2)), d = static_cast<unsigned>(digits(8, 2));
  const auto date = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} +
                    std::chrono::days{days};
  const std::chrono::year_month_day out{date};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(out.year()), static_cast<unsigned>(out.month()),
                     static_cast<unsigned>(out.day()));
}

// True when a stay overlaps the period; one without a check-out date counts as its check-in day
// alone. For 2024-02-01 to 2024-02-28, a stay from 2024-01-30 to 2024-02-02 matches, since it
// begins before the end and leaves after the start.
constexpr std::string_view kStayCondition = "check_in_date <= ?2 AND COALESCE(check_out_date, check_in_date) >= ?1";

}  // namespace

DwResult<std::chrono::year_month_day> parse_ymd_date(std::string_view text) {
  // The length is tested first, which keeps the fixed indexes below within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::unexpected(invalid(fmt::format("invalid date (expected YYYY-MM-DD): {}", text)));
  // Signs and spaces are refused too, so the digit arithmetic below cannot give a wrong number.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9'))
      return std::unexpected(invalid(fmt::format("invalid date (non-numeric): {}", text)));
  const int y = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  const unsigned m = (text[5] - '0') * 10 + (text[6] - '0');
  const unsigned d = (text[8] - '0') * 10 + (text[9] - '0');
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Catches what the form alone lets through: 2023-02-29 or month 13 has the right shape but is no
  // calendar date.
  if (!date.ok()) return std::unexpected(invalid(fmt::format("invalid calendar date: {}", text)));
  return date;
}

DwResult<TripDistributionStats> trip_distribution_stats(Connection& conn, std::string_view start,
                                                        std::string_view end) {
  if (auto c = parse_ymd_date(start); !c) return std::unexpected(c.error());
  if (auto c = parse_ymd_date(end); !c) return std::unexpected(c.error());
  dw_info(fmt::format("[DW Query] trip_distribution_stats: start={}, end={}", start, end));
  TripDistributionStats s{.start_date = std::string(start), .end_date = std::string(end)};
  // One stay book serves the aggregate and the stays read below.
  auto read = read_stay_book(conn);
  if (!read) return std::unexpected(read.error());
  const StayBook& book = *read;
  auto agg = trip_cluster_aggregate(conn, book, start, end, std::nullopt, ScopeMode::trip_cluster,
                                    TimeRole::travel_departure);
  if (!agg) return std::unexpected(agg.error());
  s.total_trips = agg->total_trips;

  // Spend per trip city: arrivals, then the stays that list a trip ticket.
  std::map<std::string, double> spend;
  // Adds the (city, amount) rows of one statement to `spend`. Rows without a text city or a
  // numeric amount are skipped, and names are trimmed before they become keys, so groups that
  // differ only in outer spaces are added together.
  auto add_city_amounts = [&](const std::string& sql) -> DwResult<void> {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(dw_database_error(st.error()));
    if (auto b = st->bind_all(start, end); !b) return std::unexpected(dw_database_error(b.error()));
    for (;;) {
      auto has = st->step();
      if (!has || !*has) return {};
      std::string city;
      if (!read_required_text(*st, 0, city) || !is_number(*st, 1)) continue;
      const std::string trimmed(util::text::trim(city));
      if (!trimmed.empty()) spend[trimmed] += st->column_double(1).value_or(0);
    }
  };
  const std::string from = "FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON ct.ticket_record_id = "
                           "tf.ticket_record_id";
  // A cluster counts when any part of it falls in the period, so the amounts include tickets dated
  // outside the period if their cluster reaches into it.
  const std::string overlap = " WHERE ct.cluster_start_date <= ?2 AND ct.cluster_end_date >= ?1";
  // Spend goes to the city a flight or train arrives in. The refund condition is applied to train
  // rows only.
  if (auto r = add_city_amounts(
          "SELECT tf.dest_city, COALESCE(SUM(tf.amount), 0) " + from + overlap +
          " AND tf.line_type IN ('flight', 'train') AND tf.dest_city IS NOT NULL AND TRIM(tf.dest_city) != '' AND "
          "(tf.line_type != 'train' OR " KVR_NOT_REFUNDED_SQL("tf.refund_flag") ") GROUP BY tf.dest_city");
      !r)
    return std::unexpected(r.error());
  // Each stay once, by what it costs: its folio, else its invoices.
  if (dw_table_exists(conn, "dwd_accommodation_stay")) {
    auto trip_stays = trip_stays_in_period(conn, book, start, end);
    if (!trip_stays) return std::unexpected(trip_stays.error());
    // The values are indexes into book.stays, not row ids.
    for (std::size_t i : *trip_stays) {
      const WarehouseStay& st = book.stays[i];
      const std::string trimmed(st.city ? util::text::trim(*st.city) : "");
      if (!trimmed.empty()) spend[trimmed] += st.amount;
    }
  }
  // The amount of the stays a grouped row lists by their row ids.
  auto stays_amount = [&](const Statement& st, int col) {
    double sum = 0;
    const auto ids = st.column_text(col);
    if (!ids) return sum;
    for (std::string_view id : util::text::split(*ids, ",")) {
      std::int64_t rowid = 0;
      if (std::from_chars(id.data(), id.data() + id.size(), rowid).ec != std::errc()) continue;
      if (auto it = book.by_rowid.find(rowid); it != book.by_rowid.end()) sum += book.stays[it->second].amount;
    }
    return sum;
  };
  // The aggregate decides which cities appear and in what order; spend is only looked up by name,
  // so a city without any shows 0.
  for (const auto& c : agg->city_distribution) {
    auto it = spend.find(c.city);
    s.city_rows.push_back({c.city, c.count, it == spend.end() ? 0.0 : it->second});
  }

  // The 365 days that end the day before the period: for a start of 2024-01-01 they run from
  // 2023-01-01 to 2023-12-31.
  const std::string prev_start = shift_days(start, -365), prev_end = shift_days(start, -1);
  // With a failed or empty earlier read there is nothing to compare against, so new_cities stays
  // empty instead of naming every city.
  if (auto prev = count_cluster_city_visits(conn, book, prev_start, prev_end, ClusterPeriodBasis::cluster_overlap,
                                            std::nullopt);
      prev && !prev->empty()) {
    for (const auto& row : s.city_rows) {
      bool seen = false;
      // Names are compared through is_same_city and not by equality, since both lists come from
      // separate counts.
      for (const auto& p : *prev) seen = seen || trip_cluster::is_same_city(row.name, p.city);
      if (!seen) s.new_cities.push_back(row.name);
    }
  }

  double legs_amount = 0;
  each_row(conn,
           "SELECT leg_type, COUNT(*), COALESCE(SUM(amount), 0) FROM dwd_transport_leg WHERE depart_date >= ?1 AND "
           "depart_date <= ?2 GROUP BY leg_type ORDER BY COUNT(*) DESC",
           start, end, [&](const Statement& st) {
             TransportModeRow r;
             if (!read_required_text(st, 0, r.mode) || st.column_type(1) != SQLITE_INTEGER || !is_number(st, 2)) return;
             r.leg_count = st.column_int64(1).value_or(0);
             r.amount = st.column_double(2).value_or(0);
             // The leg count and the amount are summed here because this grouping has no LIMIT;
             // the route list below is cut to ten and leaves out legs with a blank end.
             s.transport_leg_count += r.leg_count;
             legs_amount += r.amount;
             s.transport_mode_rows.push_back(std::move(r));
           });
  each_row(conn,
           "SELECT origin, destination, COUNT(*), COALESCE(SUM(amount), 0) FROM dwd_transport_leg WHERE depart_date >= "
           "?1 AND depart_date <= ?2 AND origin IS NOT NULL AND origin != '' AND destination IS NOT NULL AND "
           "destination != '' AND origin != destination GROUP BY origin, destination ORDER BY COUNT(*) DESC LIMIT 10",
           start, end, [&](const Statement& st) {
             RouteRow r;
             if (!read_required_text(st, 0, r.origin) || !read_required_text(st, 1, r.destination) ||
                 st.column_type(2) != SQLITE_INTEGER || !is_number(st, 3))
               return;
             r.count = st.column_int64(2).value_or(0);
             r.amount = st.column_double(3).value_or(0);
             s.top_routes.push_back(std::move(r));
           });
  // NULL, empty and blank names fall into one group under a placeholder. The same expression
  // stands in SELECT and GROUP BY, so the label shown is the one grouped by.
  const std::string city_expr = "COALESCE(NULLIF(TRIM(city), ''), '未知')";
  const std::string hotel_expr = "COALESCE(NULLIF(TRIM(hotel_name), ''), '未知酒店')";
  each_row(conn,
           fmt::format("SELECT {0}, COUNT(*), COALESCE(SUM(stay_nights), 0), GROUP_CONCAT(rowid) FROM "
                       "dwd_accommodation_stay WHERE {1} GROUP BY {0} ORDER BY SUM(stay_nights) DESC LIMIT 20",
                       city_expr, kStayCondition),
           start, end, [&](const Statement& st) {
             HotelCityRow r;
             if (!read_required_text(st, 0, r.city) || st.column_type(1) != SQLITE_INTEGER ||
                 st.column_type(2) != SQLITE_INTEGER)
               return;
             r.stay_count = st.column_int64(1).value_or(0);
             r.nights = st.column_int64(2).value_or(0);
             r.amount = stays_amount(st, 3);
             s.hotel_by_city.push_back(std::move(r));
           });
  each_row(conn,
           fmt::format("SELECT {0}, {1}, COUNT(*), COALESCE(SUM(stay_nights), 0), GROUP_CONCAT(rowid) FROM "
                       "dwd_accommodation_stay WHERE {2} GROUP BY {0}, {1} ORDER BY SUM(stay_nights) DESC LIMIT 15",
                       hotel_expr, city_expr, kStayCondition),
           start, end, [&](const Statement& st) {
             HotelStayRow r;
             if (!read_required_text(st, 0, r.hotel_name) || !read_required_text(st, 1, r.city) ||
                 st.column_type(2) != SQLITE_INTEGER || st.column_type(3) != SQLITE_INTEGER)
               return;
             r.stay_count = st.column_int64(2).value_or(0);
             r.nights = st.column_int64(3).value_or(0);
             r.amount = stays_amount(st, 4);
             s.hotel_rows.push_back(std::move(r));
           });
  double stay_amount = 0;
  // Read without grouping, because the two lists above are cut to 20 and 15 rows and could not
  // give the full nights and amount.
  each_row(conn,
           fmt::format("SELECT COALESCE(SUM(stay_nights), 0), GROUP_CONCAT(rowid) FROM dwd_accommodation_stay "
                       "WHERE {}",
                       kStayCondition),
           start, end, [&](const Statement& st) {
             s.hotel_nights = st.column_int64(0).value_or(0);
             stay_amount = stays_amount(st, 1);
           });
  double other = 0;
  each_row(conn,
           "SELECT COALESCE(SUM(amount), 0) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND biz_start_date <= ?2 "
           "AND line_type IN ('dining_invoice', 'toll_invoice', 'food')",
           start, end, [&](const Statement& st) { other = st.column_double(0).value_or(0); });
  // A hotel invoice no stay lists counts by its own amount, placed by its
  // date as the other expenses are.
  std::vector<HotelInvoiceLine> unlisted;
  // Invoice ids already taken, so an invoice with several fact rows is counted once, by the first
  // usable one.
  std::unordered_set<std::string> seen;
  each_row(conn,
           "SELECT source_id, amount FROM dwd_ticket_fact WHERE line_type = 'hotel_invoice' AND biz_start_date >= ?1 "
           "AND biz_start_date <= ?2",
           start, end, [&](const Statement& st) {
             HotelInvoiceLine line;
             // The insert stands last in the chain: an id is marked as taken only after its row
             // has passed the other tests, so an unreadable row does not block a later good one.
             if (read_required_text(st, 0, line.invoice_id) && read_optional_number(st, 1, line.amount) &&
                 !book.by_invoice.contains(line.invoice_id) && seen.insert(line.invoice_id).second)
               unlisted.push_back(std::move(line));
           });
  // Invoices that a stay lists were kept out of `unlisted`, so their cost enters through
  // stay_amount alone.
  s.total_amount = other + stay_amount + hotel_spend(book, {}, unlisted) + legs_amount;
  return s;
}

}  // namespace kvr::ai::plan
