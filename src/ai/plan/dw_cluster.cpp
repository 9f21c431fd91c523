#include "ai/plan/dw_cluster.h"

#include "ai/statistics/date_place.h"
#include "ai/trip_cluster/ticket_ids.h"
#include "db/etl/etl_values.h"
#include "util/clock.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_set>

namespace kvr::ai::plan {

namespace {

std::string basis_sql(ClusterPeriodBasis basis) {
  return basis == ClusterPeriodBasis::cluster_overlap ? "ct.cluster_start_date <= ?2 AND ct.cluster_end_date >= ?1"
                                                      : "tf.biz_start_date >= ?1 AND tf.biz_start_date <= ?2";
}

// Prepares `sql` and binds start, end and the condition's patterns from ?3.
util::sqlite::Result<util::sqlite::Statement> prepare_period(Connection& conn, const std::string& sql,
                                                             std::string_view start, std::string_view end,
                                                             const CityCondition& extra) {
  auto st = conn.prepare(sql);
  if (!st) return st;
  if (auto b = st->bind_all(start, end); !b) return std::unexpected(b.error());
  if (auto b = bind_texts(*st, 3, extra.patterns); !b) return std::unexpected(b.error());
  return st;
}

// Reads (text, count) rows into `put`; unreadable rows skipped, a stepping failure ends the rows.
template <class Put>
void each_city_count(util::sqlite::Statement& st, Put&& put) {
  for (;;) {
    auto has = st.step();
    if (!has || !*has) return;
    std::string city;
    if (!read_required_text(st, 0, city) || st.column_type(1) != SQLITE_INTEGER) continue;
    const std::string trimmed(util::text::trim(city));
    if (!trimmed.empty()) put(trimmed, st.column_int64(1).value_or(0));
  }
}

// Fills the per-type fields of one line-type row. Ride-hailing and dining
// lines carry the warehouse's own line types (the refresh writes ride-hailing
// invoices only; itineraries have no fact lines).
void apply_line_type(PeriodAggregate& a, std::string_view type, std::int64_t n, double amount) {
  if (type == "flight") {
    a.flight_count = n;
    a.flight_amount = amount;
  } else if (type == "train") {
    a.train_count = n;
    a.train_amount = amount;
  } else if (type == "ride_hailing_invoice") {
    a.ride_count = n;
    a.ride_amount = amount;
  } else if (type == "toll_invoice") {
    a.toll_count = n;
    a.toll_amount = amount;
  } else if (type == "dining_invoice") {
    a.food_count = n;
    a.food_amount = amount;
  } else if (type == "hotel_invoice") {
    a.hotel_amount += amount;
  }
}

// Runs a (line_type, count, amount) statement into `a`; `total_counts` adds the counts to total_tickets.
DwResult<void> read_line_types(Connection& conn, const std::string& sql, std::string_view start, std::string_view end,
                               const CityCondition& extra, PeriodAggregate& a, bool total_counts) {
  auto st = prepare_period(conn, sql, start, end, extra);
  if (!st) return std::unexpected(dw_database_error(st.error()));
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return {};
    std::string type;
    if (!read_required_text(*st, 0, type) || st->column_type(1) != SQLITE_INTEGER) continue;
    const int amount_type = st->column_type(2);
    if (amount_type != SQLITE_INTEGER && amount_type != SQLITE_FLOAT) continue;
    const std::int64_t n = st->column_int64(1).value_or(0);
    const double amount = st->column_double(2).value_or(0);
    if (total_counts) a.total_tickets += n;
    a.total_amount += amount;
    apply_line_type(a, type, n, amount);
  }
}

std::vector<CityCount> without_home_city(Connection& conn, std::vector<CityCount> list) {
  return to_city_counts(exclude_home_city(conn, to_pairs(list)));
}

// Condition placing a dwd_ticket_fact row in [?1, ?2] by the time role.
std::string time_role_sql(TimeRole role) {
  switch (role) {
    case TimeRole::hotel_stay:
      // The stays list their invoices by invoice id, which is the source id
      // of a hotel invoice's fact row.
      return "((dwd_ticket_fact.line_type = 'hotel_invoice' AND EXISTS (SELECT 1 FROM dwd_accommodation_stay st "
             "WHERE st.check_in_date <= ?2 AND st.check_out_date >= ?1 AND " +
             stay_lists_fact_sql("st", "dwd_ticket_fact") +
             ")) OR (dwd_ticket_fact.line_type != 'hotel_invoice' AND dwd_ticket_fact.biz_start_date >= ?1 AND "
             "dwd_ticket_fact.biz_start_date <= ?2))";
    case TimeRole::record_created:
      return "EXISTS (SELECT 1 FROM archive_tickets a WHERE a.ticket_record_id = dwd_ticket_fact.ticket_record_id "
             "AND date(a.created_at) >= ?1 AND date(a.created_at) <= ?2)";
    default: return "dwd_ticket_fact.biz_start_date >= ?1 AND dwd_ticket_fact.biz_start_date <= ?2";
  }
}

// Runs `sql` (period and city bound) and hands each row's first column, read
// as text, to `take`; rows that do not read are skipped.
template <class Take>
DwResult<void> each_text(Connection& conn, const std::string& sql, std::string_view start, std::string_view end,
                         const CityCondition& extra, Take&& take) {
  auto st = prepare_period(conn, sql, start, end, extra);
  if (!st) return std::unexpected(dw_database_error(st.error()));
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(dw_database_error(has.error()));
    if (!*has) return {};
    std::string text;
    if (read_required_text(*st, 0, text)) take(text);
  }
}

// Hotel nights of the trips' stays, each stay once with its own nights: the
// stays that list a hotel invoice line among the rows of `from`, and those
// whose folio ticket is a ticket of a cluster of the period and city (under
// the ticket-date basis, a stay that checks in inside the period, as its
// invoice lines are dated). The refresh writes no fact lines for folios, and
// one line per invoice of a stay.
DwResult<std::int64_t> cluster_stay_nights(Connection& conn, const std::string& from, std::string_view start,
                                           std::string_view end, ClusterPeriodBasis basis,
                                           const CityCondition& city_cond) {
  auto book = read_stay_book(conn);
  if (!book) return std::unexpected(book.error());
  std::unordered_set<std::size_t> reached;
  if (auto r = each_text(conn, "SELECT DISTINCT tf.source_id " + from + " AND tf.line_type = 'hotel_invoice'", start,
                         end, city_cond,
                         [&](const std::string& id) {
                           if (auto it = book->by_invoice.find(id); it != book->by_invoice.end())
                             reached.insert(it->second.begin(), it->second.end());
                         });
      !r)
    return std::unexpected(r.error());
  const auto dated = [&](const WarehouseStay& s) {
    return basis == ClusterPeriodBasis::cluster_overlap || (s.check_in && *s.check_in >= start && *s.check_in <= end);
  };
  if (auto r = each_text(conn,
                         "SELECT DISTINCT ct.ticket_record_id FROM dwd_cluster_ticket ct WHERE ct.cluster_start_date <= "
                         "?2 AND ct.cluster_end_date >= ?1 " +
                             city_cond.sql,
                         start, end, city_cond,
                         [&](const std::string& id) {
                           if (auto it = book->by_folio_ticket.find(id); it != book->by_folio_ticket.end())
                             for (std::size_t i : it->second)
                               if (dated(book->stays[i])) reached.insert(i);
                         });
      !r)
    return std::unexpected(r.error());
  std::int64_t nights = 0;
  for (std::size_t i : reached) nights += book->stays[i].nights;
  return nights;
}

DwResult<PeriodAggregate> cluster_branch(Connection& conn, std::string_view start, std::string_view end,
                                         const std::optional<std::string>& city, TimeRole role) {
  dw_info(fmt::format("[DW Query] trip_cluster_aggregate: start={}, end={}, city={}", start, end, debug_text(city)));
  const auto basis =
      role == TimeRole::travel_departure ? ClusterPeriodBasis::cluster_overlap : ClusterPeriodBasis::ticket_date;
  const CityCondition city_cond = city ? build_city_filter_sql(*city, 3) : CityCondition{};
  const std::string from = "FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON ct.ticket_record_id = "
                           "tf.ticket_record_id WHERE " +
                           basis_sql(basis) + " " + city_cond.sql;
  PeriodAggregate a;
  if (auto r = read_line_types(conn, "SELECT tf.line_type, COUNT(*), COALESCE(SUM(tf.amount), 0) " + from +
                                         " GROUP BY tf.line_type",
                               start, end, city_cond, a, true);
      !r)
    return std::unexpected(r.error());
  auto trips = trip_units_in_period(conn, start, end, city);
  if (!trips) return std::unexpected(trips.error());
  a.total_trips = *trips;
  a.hotel_nights = cluster_stay_nights(conn, from, start, end, basis, city_cond).value_or(0);
  auto cities = count_cluster_city_visits(conn, start, end, basis, city);
  if (!cities) return std::unexpected(cities.error());
  a.city_distribution = without_home_city(conn, std::move(*cities));
  return a;
}

DwResult<PeriodAggregate> all_tickets_branch(Connection& conn, std::string_view start, std::string_view end,
                                             const std::optional<std::string>& city, TimeRole role) {
  dw_info(fmt::format("[DW Query] aggregate_statistics: start={}, end={}, city={}, time_role={}", start, end,
                      debug_text(city), log_name(role)));
  const CityCondition city_cond = city ? build_fact_city_filter_sql(*city, "dwd_ticket_fact", 3) : CityCondition{};
  PeriodAggregate a;
  if (auto r = read_line_types(conn,
                               "SELECT line_type, COUNT(*), COALESCE(SUM(amount), 0) FROM dwd_ticket_fact WHERE " +
                                   time_role_sql(role) + " " + city_cond.sql + " GROUP BY line_type",
                               start, end, city_cond, a, false);
      !r)
    return std::unexpected(r.error());
  auto trips = trip_units_in_period(conn, start, end, city);
  if (!trips) return std::unexpected(trips.error());
  a.total_trips = *trips;
  a.hotel_nights = hotel_stay_count(conn, start, end, city).value_or(0);
  auto cities = count_city_visits(conn, start, end);
  if (!cities) return std::unexpected(cities.error());
  a.city_distribution = to_city_counts(exclude_home_city(conn, std::move(*cities)));
  auto tickets = ticket_list_records(conn, start, end, city);
  if (!tickets) return std::unexpected(tickets.error());
  a.total_tickets = *tickets;
  return a;
}

}  // namespace

DwResult<StayBook> read_stay_book(Connection& conn) {
  StayBook book;
  auto st = conn.prepare(
      "SELECT stay_id, check_in_date, check_out_date, stay_nights, folio_amount, related_invoice_ticket_ids, "
      "related_folio_ticket_ids FROM dwd_accommodation_stay");
  if (!st) return std::unexpected(dw_database_error(st.error()));
  auto list = [](const std::optional<std::string>& text) {
    return text ? trip_cluster::ticket_id_list(*text).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  };
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(dw_database_error(has.error()));
    if (!*has) break;
    WarehouseStay s;
    std::optional<std::string> check_in, check_out, invoices, folio_tickets;
    std::optional<double> folio;
    const int nights_type = st->column_type(3);
    if (!read_required_text(*st, 0, s.stay_id) || !read_optional_text(*st, 1, check_in) ||
        !read_optional_text(*st, 2, check_out) || (nights_type != SQLITE_NULL && nights_type != SQLITE_INTEGER) ||
        !read_optional_number(*st, 4, folio) || !read_optional_text(*st, 5, invoices) ||
        !read_optional_text(*st, 6, folio_tickets))
      continue;
    if (folio && *folio > 0) s.folio_amount = folio;
    // The night activities' rule of the refresh.
    if (const auto stored = st->column_int64(3); stored && *stored >= 1) {
      s.nights = *stored;
    } else if (check_in && check_out) {
      if (const auto days = db::etl::days_between(*check_in, *check_out)) s.nights = std::max<long>(*days, 0);
    }
    if (check_in) {
      const std::string_view day = util::text::trim(*check_in);
      if (!day.empty()) s.check_in = statistics::normalize_statistics_date(day);
    }
    const std::size_t i = book.stays.size();
    for (const auto& id : list(invoices)) book.by_invoice[id].push_back(i);
    for (const auto& id : list(folio_tickets)) book.by_folio_ticket[id].push_back(i);
    book.by_id.try_emplace(s.stay_id, i);
    book.stays.push_back(std::move(s));
  }
  return book;
}

DwResult<std::vector<CityCount>> count_cluster_city_visits(Connection& conn, std::string_view start,
                                                           std::string_view end, ClusterPeriodBasis basis,
                                                           const std::optional<std::string>& city) {
  const CityCondition city_cond = city ? build_city_filter_sql(*city, 3) : CityCondition{};
  const std::string where = " WHERE " + basis_sql(basis) + " " + city_cond.sql;
  std::map<std::string, std::int64_t> counts;
  auto arrivals = prepare_period(
      conn,
      "SELECT tf.dest_city, COUNT(*) FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON ct.ticket_record_id = "
      "tf.ticket_record_id" +
          where +
          " AND tf.line_type IN ('flight', 'train') AND tf.dest_city IS NOT NULL AND TRIM(tf.dest_city) != '' AND "
          "(tf.line_type != 'train' OR tf.refund_flag IS NULL OR TRIM(tf.refund_flag) = '' OR tf.refund_flag NOT IN "
          "('退票', '差额退票')) GROUP BY tf.dest_city",
      start, end, city_cond);
  if (!arrivals) return std::unexpected(dw_database_error(arrivals.error()));
  each_city_count(*arrivals, [&](const std::string& c, std::int64_t n) { counts[c] = n; });

  if (dw_table_exists(conn, "dwd_accommodation_stay")) {
    auto stays = prepare_period(
        conn,
        "SELECT st.city, COUNT(DISTINCT st.stay_id) FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON "
        "ct.ticket_record_id = tf.ticket_record_id JOIN dwd_accommodation_stay st ON " +
            stay_lists_fact_sql("st", "tf") + where + " AND st.city IS NOT NULL AND TRIM(st.city) != '' GROUP BY st.city",
        start, end, city_cond);
    if (!stays) return std::unexpected(dw_database_error(stays.error()));
    each_city_count(*stays, [&](const std::string& c, std::int64_t n) { counts.try_emplace(c, n); });
  }
  std::vector<CityCount> out;
  for (auto& [c, n] : counts) out.push_back({c, n});
  std::stable_sort(out.begin(), out.end(), [](const CityCount& a, const CityCount& b) { return a.count > b.count; });
  return out;
}

DwResult<PeriodAggregate> trip_cluster_aggregate(Connection& conn, std::string_view start, std::string_view end,
                                                 const std::optional<std::string>& city, ScopeMode scope_mode,
                                                 TimeRole time_role) {
  if (scope_mode == ScopeMode::trip_cluster) return cluster_branch(conn, start, end, city, time_role);
  return all_tickets_branch(conn, start, end, city, time_role);
}

std::pair<std::string, std::string> effective_date_range(const TimeSpec& time) {
  if (time.absolute_range) return {time.absolute_range->start_date, time.absolute_range->end_date};
  const auto now = util::Clock::now();
  return {util::Clock::format_local(now - std::chrono::hours(24 * 30), "%Y-%m-%d"),
          util::Clock::format_local(now, "%Y-%m-%d")};
}

}  // namespace kvr::ai::plan
