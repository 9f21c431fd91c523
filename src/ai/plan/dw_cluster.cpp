#include "ai/plan/dw_cluster.h"

#include "ai/trip_cluster/home_city.h"
#include "db/refund_flag.h"
#include "util/clock.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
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

// Runs `sql` (period and city bound) and hands each row to `row`; a failing
// step is the error.
template <class Row>
DwResult<void> each_period_row(Connection& conn, const std::string& sql, std::string_view start,
                               std::string_view end, const CityCondition& extra, Row&& row) {
  auto st = prepare_period(conn, sql, start, end, extra);
  if (!st) return std::unexpected(dw_database_error(st.error()));
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(dw_database_error(has.error()));
    if (!*has) return {};
    row(*st);
  }
}

// Each row's first column, read as text, to `take`; rows that do not read are skipped.
template <class Take>
DwResult<void> each_text(Connection& conn, const std::string& sql, std::string_view start, std::string_view end,
                         const CityCondition& extra, Take&& take) {
  return each_period_row(conn, sql, start, end, extra, [&](const util::sqlite::Statement& st) {
    std::string text;
    if (read_required_text(st, 0, text)) take(text);
  });
}

// Each (invoice id, amount) row to `take`; rows that do not read are skipped.
template <class Take>
DwResult<void> each_invoice_line(Connection& conn, const std::string& sql, std::string_view start,
                                 std::string_view end, const CityCondition& extra, Take&& take) {
  return each_period_row(conn, sql, start, end, extra, [&](const util::sqlite::Statement& st) {
    HotelInvoiceLine line;
    if (read_required_text(st, 0, line.invoice_id) && read_optional_number(st, 1, line.amount)) take(std::move(line));
  });
}

// The stays a period's fact lines reach, each once, and its hotel invoice
// lines, each invoice once.
struct PeriodStays {
  std::vector<std::size_t> stays;
  std::vector<HotelInvoiceLine> lines;
  std::vector<bool> seen;  // by index into the book
  std::unordered_set<std::string> seen_lines;
  void add_stay(std::size_t i) {
    if (i >= seen.size()) seen.resize(std::max(i + 1, seen.size() * 2));
    if (seen[i]) return;
    seen[i] = true;
    stays.push_back(i);
  }
  // A hotel invoice line, with the stays that list it (a line no stay lists
  // keeps its own amount). An invoice taken for a stay's own brings no stay:
  // it is dated by itself, not by the stay, and the stay's folio places the
  // stay where it belongs.
  void add_line(const StayBook& book, HotelInvoiceLine line) {
    if (!seen_lines.insert(line.invoice_id).second) return;
    if (auto it = book.by_invoice.find(line.invoice_id);
        it != book.by_invoice.end() && !book.own_invoice.contains(line.invoice_id))
      for (std::size_t i : it->second) add_stay(i);
    lines.push_back(std::move(line));
  }
};

// Hands `take` each stay whose folio ticket is a ticket of a cluster of the
// period and city (under the ticket-date basis, a stay that checks in inside
// the period, as its invoice lines are dated), once per such ticket.
template <class Take>
DwResult<void> each_folio_stay(Connection& conn, const StayBook& book, std::string_view start, std::string_view end,
                               ClusterPeriodBasis basis, const CityCondition& city_cond, Take&& take) {
  const auto dated = [&](const WarehouseStay& s) {
    return basis == ClusterPeriodBasis::cluster_overlap || (s.check_in && *s.check_in >= start && *s.check_in <= end);
  };
  return each_text(conn,
                   "SELECT DISTINCT ct.ticket_record_id FROM dwd_cluster_ticket ct WHERE ct.cluster_start_date <= ?2 AND "
                   "ct.cluster_end_date >= ?1 " +
                       city_cond.sql,
                   start, end, city_cond, [&](const std::string& id) {
                     if (auto it = book.by_folio_ticket.find(id); it != book.by_folio_ticket.end())
                       for (std::size_t i : it->second)
                         if (dated(book.stays[i])) take(i);
                   });
}

// The trips' stays and hotel invoice lines of a period: the hotel invoice
// lines among the rows of `from` (those no stay lists too) with the stays
// that list them, and the stays whose folio ticket is a ticket of a
// cluster of the period and city (under the ticket-date basis, a stay that
// checks in inside the period, as its invoice lines are dated). The refresh
// writes no fact lines for folios, and one line per invoice of a stay.
DwResult<PeriodStays> cluster_period_stays(Connection& conn, const StayBook& book, const std::string& from,
                                           std::string_view start, std::string_view end, ClusterPeriodBasis basis,
                                           const CityCondition& city_cond) {
  PeriodStays out;
  if (auto r = each_invoice_line(conn, "SELECT DISTINCT tf.source_id, tf.amount " + from +
                                           " AND tf.line_type = 'hotel_invoice'",
                                 start, end, city_cond,
                                 [&](HotelInvoiceLine line) { out.add_line(book, std::move(line)); });
      !r)
    return std::unexpected(r.error());
  if (auto r = each_folio_stay(conn, book, start, end, basis, city_cond, [&](std::size_t i) { out.add_stay(i); }); !r)
    return std::unexpected(r.error());
  return out;
}

// Puts the hotel money of `stays` in place of the hotel invoice lines the
// line-type statement summed.
void apply_hotel_spend(PeriodAggregate& a, const StayBook& book, const PeriodStays& stays) {
  const double hotel = hotel_spend(book, stays.stays, stays.lines);
  a.total_amount += hotel - a.hotel_amount;
  a.hotel_amount = hotel;
}

DwResult<PeriodAggregate> cluster_branch(Connection& conn, const StayBook& book, std::string_view start,
                                         std::string_view end, const std::optional<std::string>& city, TimeRole role) {
  dw_info(fmt::format("[DW Query] trip_cluster_aggregate: start={}, end={}, city={}", start, end, debug_text(city)));
  const auto basis =
      role == TimeRole::travel_departure ? ClusterPeriodBasis::cluster_overlap : ClusterPeriodBasis::ticket_date;
  const CityCondition city_cond = city ? build_city_filter_sql(conn, *city, 3) : CityCondition{};
  const std::string from = "FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON ct.ticket_record_id = "
                           "tf.ticket_record_id WHERE " +
                           basis_sql(basis) + " " + city_cond.sql;
  PeriodAggregate a;
  if (auto r = read_line_types(conn, "SELECT tf.line_type, COUNT(*), COALESCE(SUM(tf.amount), 0) " + from +
                                         " AND " KVR_FACT_SPENT_SQL("tf") " GROUP BY tf.line_type",
                               start, end, city_cond, a, true);
      !r)
    return std::unexpected(r.error());
  auto trips = trip_units_in_period(conn, start, end, city);
  if (!trips) return std::unexpected(trips.error());
  a.total_trips = *trips;
  auto stays = cluster_period_stays(conn, book, from, start, end, basis, city_cond);
  if (!stays) return std::unexpected(stays.error());
  a.hotel_nights = stays_nights(book, stays->stays);
  apply_hotel_spend(a, book, *stays);
  auto cities = count_cluster_city_visits(conn, book, start, end, basis, city);
  if (!cities) return std::unexpected(cities.error());
  a.city_distribution = without_home_city(conn, std::move(*cities));
  return a;
}

// The stays of a period over all tickets: those that list a hotel invoice
// line the time role places in it, and the stays with a folio placed by the
// same role (the refresh writes no fact lines for folios): by their check-in,
// as their invoice lines are dated; by their nights for the hotel-stay role;
// by their folio tickets' creation for the record-created role. With a city,
// such a stay counts when it lies in that city.
DwResult<PeriodStays> period_stays(Connection& conn, const StayBook& book, std::string_view start,
                                   std::string_view end, const std::optional<std::string>& city,
                                   const CityCondition& city_cond, TimeRole role) {
  PeriodStays out;
  // A long period reads most of the book's lines: grown once, not rehashed on the way.
  out.seen_lines.reserve(book.invoice_lines.size());
  out.lines.reserve(book.invoice_lines.size());
  if (auto r = each_invoice_line(conn,
                                 "SELECT source_id, amount FROM dwd_ticket_fact WHERE " + time_role_sql(role) + " " +
                                     city_cond.sql + " AND line_type = 'hotel_invoice'",
                                 start, end, city_cond,
                                 [&](HotelInvoiceLine line) { out.add_line(book, std::move(line)); });
      !r)
    return std::unexpected(r.error());
  std::unordered_set<std::size_t> created;  // stays with a folio ticket created in the period
  if (role == TimeRole::record_created) {
    auto st = conn.prepare("SELECT 1 FROM archive_tickets WHERE ticket_record_id = ?1 AND date(created_at) >= ?2 AND "
                           "date(created_at) <= ?3");
    if (!st) return std::unexpected(dw_database_error(st.error()));
    for (const auto& [ticket, stays] : book.by_folio_ticket) {
      st->reset();
      if (auto b = st->bind_all(ticket, start, end); !b) return std::unexpected(dw_database_error(b.error()));
      auto has = st->step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      if (*has) created.insert(stays.begin(), stays.end());
    }
  }
  for (std::size_t i = 0; i < book.stays.size(); ++i) {
    const WarehouseStay& s = book.stays[i];
    if (!s.folio_amount) continue;
    bool placed = false;
    if (role == TimeRole::record_created) {
      placed = created.contains(i);
    } else if (role == TimeRole::hotel_stay) {
      const auto& out_day = s.check_out ? s.check_out : s.check_in;
      placed = s.check_in && *s.check_in <= end && *out_day >= start;
    } else {
      placed = s.check_in && *s.check_in >= start && *s.check_in <= end;
    }
    if (placed && city) placed = s.city && trip_cluster::is_same_city(util::text::trim(*s.city), util::text::trim(*city));
    if (placed) out.add_stay(i);
  }
  return out;
}

DwResult<PeriodAggregate> all_tickets_branch(Connection& conn, const StayBook& book, std::string_view start,
                                             std::string_view end, const std::optional<std::string>& city,
                                             TimeRole role) {
  dw_info(fmt::format("[DW Query] aggregate_statistics: start={}, end={}, city={}, time_role={}", start, end,
                      debug_text(city), log_name(role)));
  const CityCondition city_cond = city ? build_fact_city_filter_sql(conn, *city, "dwd_ticket_fact", 3) : CityCondition{};
  PeriodAggregate a;
  if (auto r = read_line_types(conn,
                               "SELECT line_type, COUNT(*), COALESCE(SUM(amount), 0) FROM dwd_ticket_fact WHERE " +
                                   time_role_sql(role) + " " + city_cond.sql +
                                   " AND " KVR_FACT_SPENT_SQL("dwd_ticket_fact") " GROUP BY line_type",
                               start, end, city_cond, a, false);
      !r)
    return std::unexpected(r.error());
  auto trips = trip_units_in_period(conn, start, end, city);
  if (!trips) return std::unexpected(trips.error());
  a.total_trips = *trips;
  a.hotel_nights = hotel_stay_count(conn, start, end, city).value_or(0);
  auto hotel = period_hotel_spend(conn, book, start, end, city, role);
  if (!hotel) return std::unexpected(hotel.error());
  a.total_amount += *hotel - a.hotel_amount;
  a.hotel_amount = *hotel;
  auto cities = count_city_visits(conn, start, end);
  if (!cities) return std::unexpected(cities.error());
  a.city_distribution = to_city_counts(exclude_home_city(conn, std::move(*cities)));
  auto tickets = ticket_list_records(conn, start, end, city);
  if (!tickets) return std::unexpected(tickets.error());
  a.total_tickets = *tickets;
  return a;
}

}  // namespace

DwResult<double> period_hotel_spend(Connection& conn, std::string_view start, std::string_view end,
                                    const std::optional<std::string>& city, TimeRole role) {
  auto book = read_stay_book(conn);
  if (!book) return std::unexpected(book.error());
  return period_hotel_spend(conn, *book, start, end, city, role);
}

DwResult<double> period_hotel_spend(Connection& conn, const StayBook& book, std::string_view start,
                                    std::string_view end, const std::optional<std::string>& city, TimeRole role) {
  const CityCondition city_cond = city ? build_fact_city_filter_sql(conn, *city, "dwd_ticket_fact", 3) : CityCondition{};
  auto stays = period_stays(conn, book, start, end, city, city_cond, role);
  if (!stays) return std::unexpected(stays.error());
  return hotel_spend(book, stays->stays, stays->lines);
}

DwResult<std::vector<HotelHistoryRow>> hotel_history_rows(Connection& conn, const StayBook& book,
                                                          std::string_view start, std::string_view end,
                                                          const std::optional<std::string>& city) {
  const CityCondition city_cond = city ? build_fact_city_filter_sql(conn, *city, "dwd_ticket_fact", 3) : CityCondition{};
  auto stays = period_stays(conn, book, start, end, city, city_cond, TimeRole::unspecified);
  if (!stays) return std::unexpected(stays.error());
  std::vector<HotelHistoryRow> rows;
  std::unordered_map<std::size_t, std::size_t> row_of_stay;
  auto add_stay = [&](std::size_t i, std::optional<double> amount) {
    if (!row_of_stay.try_emplace(i, rows.size()).second) return;
    rows.push_back({.stay = i, .amount = amount});
  };
  for (std::size_t i : stays->stays) add_stay(i, book.stays[i].folio_amount);
  // The lines as hotel_spend counts them: a folio stands for its stay's
  // invoices; another line is its stay's money, or a row of its own.
  std::vector<std::size_t> own_rows;
  for (const HotelInvoiceLine& line : stays->lines) {
    const auto holders = book.by_invoice.find(line.invoice_id);
    std::optional<std::size_t> holder_row;
    if (holders != book.by_invoice.end()) {
      if (std::ranges::any_of(holders->second, [&](std::size_t i) { return book.stays[i].folio_amount.has_value(); }))
        continue;
      for (std::size_t i : holders->second)
        if (auto it = row_of_stay.find(i); it != row_of_stay.end()) {
          holder_row = it->second;
          break;
        }
    }
    if (holder_row) {
      auto& amount = rows[*holder_row].amount;
      amount = amount.value_or(0) + line.amount.value_or(0);
      continue;
    }
    own_rows.push_back(rows.size());
    rows.push_back({.invoice_id = line.invoice_id, .amount = line.amount});
  }
  // The stays checked in then that the total counts no money for.
  for (std::size_t i = 0; i < book.stays.size(); ++i) {
    const WarehouseStay& s = book.stays[i];
    if (!s.check_in || *s.check_in < start || *s.check_in > end) continue;
    if (city && !(s.city && trip_cluster::is_same_city(util::text::trim(*s.city), util::text::trim(*city)))) continue;
    add_stay(i, std::nullopt);
  }
  if (!own_rows.empty()) {
    // Each unlisted invoice's first fact line, found in one pass over the
    // hotel invoice lines: no index leads to a line by its source id, and a
    // search per invoice would walk them all each time.
    std::unordered_map<std::string, std::vector<std::size_t>> wanted;
    for (std::size_t r : own_rows) wanted[rows[r].invoice_id].push_back(r);
    auto st = conn.prepare(
        "SELECT source_id, biz_start_date, service_provider, dest_city FROM dwd_ticket_fact WHERE line_type = "
        "'hotel_invoice' AND source_id IS NOT NULL ORDER BY rowid");
    if (!st) return std::unexpected(dw_database_error(st.error()));
    while (!wanted.empty()) {
      auto has = st->step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      if (!*has) break;
      auto found = wanted.find(st->column_text(0).value_or(std::string()));
      if (found == wanted.end()) continue;
      for (std::size_t r : found->second) {
        HotelHistoryRow& row = rows[r];
        row.date = st->column_text(1);
        row.seller = st->column_text(2);
        row.city = st->column_text(3);
      }
      wanted.erase(found);
    }
  }
  // A stay's hotel as its own row names it (the warehouse keeps a normalised
  // name), where the stay is still there.
  if (dw_table_exists(conn, "hotel_stays")) {
    auto st = conn.prepare("SELECT hotel_name_cn FROM hotel_stays WHERE stay_id = ?1 AND deleted_at IS NULL");
    if (!st) return std::unexpected(dw_database_error(st.error()));
    for (HotelHistoryRow& row : rows) {
      if (!row.stay) continue;
      row.hotel = book.stays[*row.stay].hotel_name;
      st->reset();
      if (auto b = st->bind_all(book.stays[*row.stay].stay_id); !b) return std::unexpected(dw_database_error(b.error()));
      auto has = st->step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      if (*has)
        if (auto name = st->column_text(0); name && !util::text::trim(*name).empty()) row.hotel = std::move(name);
    }
  }
  auto day = [&](const HotelHistoryRow& r) -> std::string_view {
    const auto& d = r.stay ? book.stays[*r.stay].check_in : r.date;
    return d ? std::string_view(*d) : std::string_view();
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const HotelHistoryRow& a, const HotelHistoryRow& b) { return day(a) > day(b); });
  return rows;
}

DwResult<std::vector<std::size_t>> trip_stays_in_period(Connection& conn, const StayBook& book, std::string_view start,
                                                        std::string_view end) {
  auto stays = cluster_period_stays(conn, book,
                                    "FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON ct.ticket_record_id = "
                                    "tf.ticket_record_id WHERE " +
                                        basis_sql(ClusterPeriodBasis::cluster_overlap),
                                    start, end, ClusterPeriodBasis::cluster_overlap, CityCondition{});
  if (!stays) return std::unexpected(stays.error());
  return std::move(stays->stays);
}

DwResult<std::vector<CityCount>> count_cluster_city_visits(Connection& conn, std::string_view start,
                                                           std::string_view end, ClusterPeriodBasis basis,
                                                           const std::optional<std::string>& city) {
  StayBook book;
  if (dw_table_exists(conn, "dwd_accommodation_stay")) {
    auto b = read_stay_book(conn);
    if (!b) return std::unexpected(b.error());
    book = std::move(*b);
  }
  return count_cluster_city_visits(conn, book, start, end, basis, city);
}

DwResult<std::vector<CityCount>> count_cluster_city_visits(Connection& conn, const StayBook& book,
                                                           std::string_view start, std::string_view end,
                                                           ClusterPeriodBasis basis,
                                                           const std::optional<std::string>& city) {
  const CityCondition city_cond = city ? build_city_filter_sql(conn, *city, 3) : CityCondition{};
  const std::string where = " WHERE " + basis_sql(basis) + " " + city_cond.sql;
  std::map<std::string, std::int64_t> counts;
  auto arrivals = prepare_period(
      conn,
      "SELECT tf.dest_city, COUNT(*) FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON ct.ticket_record_id = "
      "tf.ticket_record_id" +
          where +
          " AND tf.line_type IN ('flight', 'train') AND tf.dest_city IS NOT NULL AND TRIM(tf.dest_city) != '' AND "
          "(tf.line_type != 'train' OR " KVR_NOT_REFUNDED_SQL("tf.refund_flag") ") GROUP BY tf.dest_city",
      start, end, city_cond);
  if (!arrivals) return std::unexpected(dw_database_error(arrivals.error()));
  each_city_count(*arrivals, [&](const std::string& c, std::int64_t n) { counts[c] = n; });

  if (dw_table_exists(conn, "dwd_accommodation_stay")) {
    // The distinct stays per city: those that list a trip ticket's fact line,
    // and those whose folio ticket is a trip ticket (folios have no fact lines).
    std::map<std::string, std::unordered_set<std::string>> stays_of;
    auto stays = prepare_period(
        conn,
        "SELECT DISTINCT st.city, st.stay_id FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON "
        "ct.ticket_record_id = tf.ticket_record_id JOIN dwd_accommodation_stay st ON " +
            stay_lists_fact_sql("st", "tf") + where + " AND st.city IS NOT NULL AND TRIM(st.city) != ''",
        start, end, city_cond);
    if (!stays) return std::unexpected(dw_database_error(stays.error()));
    for (;;) {
      auto has = stays->step();
      if (!has || !*has) break;
      std::string c, id;
      if (!read_required_text(*stays, 0, c) || !read_required_text(*stays, 1, id)) continue;
      const std::string trimmed(util::text::trim(c));
      if (!trimmed.empty()) stays_of[trimmed].insert(std::move(id));
    }
    if (auto r = each_folio_stay(conn, book, start, end, basis, city_cond,
                                 [&](std::size_t i) {
                                   const WarehouseStay& s = book.stays[i];
                                   const std::string trimmed(s.city ? util::text::trim(*s.city) : "");
                                   if (!trimmed.empty()) stays_of[trimmed].insert(s.stay_id);
                                 });
        !r)
      return std::unexpected(r.error());
    for (const auto& [c, ids] : stays_of) counts.try_emplace(c, static_cast<std::int64_t>(ids.size()));
  }
  std::vector<CityCount> out;
  for (auto& [c, n] : counts) out.push_back({c, n});
  std::stable_sort(out.begin(), out.end(), [](const CityCount& a, const CityCount& b) { return a.count > b.count; });
  return out;
}

DwResult<PeriodAggregate> trip_cluster_aggregate(Connection& conn, std::string_view start, std::string_view end,
                                                 const std::optional<std::string>& city, ScopeMode scope_mode,
                                                 TimeRole time_role) {
  auto book = read_stay_book(conn);
  if (!book) return std::unexpected(book.error());
  return trip_cluster_aggregate(conn, *book, start, end, city, scope_mode, time_role);
}

DwResult<PeriodAggregate> trip_cluster_aggregate(Connection& conn, const StayBook& book, std::string_view start,
                                                 std::string_view end, const std::optional<std::string>& city,
                                                 ScopeMode scope_mode, TimeRole time_role) {
  if (scope_mode == ScopeMode::trip_cluster) return cluster_branch(conn, book, start, end, city, time_role);
  return all_tickets_branch(conn, book, start, end, city, time_role);
}

std::pair<std::string, std::string> effective_date_range(const TimeSpec& time) {
  if (time.absolute_range) return {time.absolute_range->start_date, time.absolute_range->end_date};
  const auto now = util::Clock::now();
  return {util::Clock::format_local(now - std::chrono::hours(24 * 30), "%Y-%m-%d"),
          util::Clock::format_local(now, "%Y-%m-%d")};
}

}  // namespace kvr::ai::plan
