#include "ai/plan/dw_query.h"

#include "ai/statistics/period_comparison.h"
#include "ai/trip_cluster/home_city.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

WarehouseQueryError db_error(std::string detail) { return {WarehouseQueryError::Kind::database, std::move(detail)}; }

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

std::string city_text(const std::optional<std::string>& city) { return city ? *city : std::string("None"); }

bool table_exists(Connection& conn, std::string_view name) {
  auto n = conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
  return n && n->value_or(0) > 0;
}

// Runs a one-value count with S, E and, when given, the city bound as ?3.
DwResult<std::int64_t> count(Connection& conn, const std::string& sql, std::string_view start, std::string_view end,
                             const std::optional<std::string>& city) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db_error(st.error()));
  auto b = st->bind_all(start, end);
  if (b && city) b = st->bind(3, *city);
  if (!b) return std::unexpected(db_error(b.error()));
  auto has = st->step();
  if (!has) return std::unexpected(db_error(has.error()));
  return *has ? st->column_int64(0).value_or(0) : 0;
}

}  // namespace

std::string WarehouseQueryError::text() const {
  switch (kind) {
    case Kind::table_not_found: return "Table not found: " + detail;
    case Kind::invalid_time_range: return "Invalid time range: " + detail;
    default: return "Database error: " + detail;
  }
}

DwResult<std::int64_t> ticket_list_records(Connection& conn, std::string_view start, std::string_view end,
                                           const std::optional<std::string>& city) {
  auto generic = count(conn,
                       std::string("SELECT COUNT(DISTINCT ticket_record_id) FROM dwd_ticket_fact "
                                   "WHERE biz_start_date >= ?1 AND biz_start_date <= ?2 AND line_type NOT IN "
                                   "('hotel_invoice', 'hotel_folio', 'ride_hailing_invoice', 'ride_hailing_itinerary')") +
                           (city ? " AND (origin_city = ?3 OR dest_city = ?3)" : ""),
                       start, end, city);
  if (!generic) return generic;
  std::int64_t stays = 0, rides = 0;
  if (table_exists(conn, "hotel_stays")) {
    auto n = count(conn,
                   std::string("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND stay_start_date IS NOT "
                               "NULL AND stay_start_date <= ?2 AND COALESCE(stay_end_date, stay_start_date) >= ?1") +
                       (city ? " AND city_name = ?3" : ""),
                   start, end, city);
    if (!n) return n;
    stays = *n;
  }
  if (table_exists(conn, "ride_hailing_trips")) {
    auto n = count(conn,
                   std::string("SELECT COUNT(DISTINCT t.trip_id) FROM ride_hailing_trips t WHERE t.deleted_at IS NULL "
                               "AND t.trip_start_date <= ?2 AND COALESCE(t.trip_end_date, t.trip_start_date) >= ?1") +
                       (city ? " AND (t.departure LIKE '%' || ?3 || '%' OR t.destination LIKE '%' || ?3 || '%')" : ""),
                   start, end, city);
    if (!n) return n;
    rides = *n;
  }
  const std::int64_t total = *generic + stays + rides;
  info(fmt::format("[DW Query] ticket_list_records: {}-{} city={} -> {} (hotel_stays={}, generic={}, ride_trips={})",
                   start, end, city_text(city), total, stays, *generic, rides));
  return total;
}

DwResult<std::int64_t> hotel_stay_count(Connection& conn, std::string_view start, std::string_view end,
                                        const std::optional<std::string>& city) {
  info(fmt::format("[DW Query] hotel_stay_count: start={}, end={}, city={}", start, end, city_text(city)));
  auto n = count(conn,
                 std::string("SELECT COALESCE(SUM(stay_nights), 0) FROM dwd_accommodation_stay "
                             "WHERE check_in_date <= ?2 AND check_out_date >= ?1") +
                     (city ? " AND city = ?3" : ""),
                 start, end, city);
  if (n) info(fmt::format("[DW Query] hotel_stay_count: {} nights", *n));
  return n;
}

DwResult<std::int64_t> trip_units_in_period(Connection& conn, std::string_view start, std::string_view end,
                                            const std::optional<std::string>& city) {
  auto n = count(conn,
                 std::string("SELECT COUNT(DISTINCT cluster_id) FROM dwd_cluster_ticket "
                             "WHERE cluster_start_date <= ?2 AND cluster_end_date >= ?1") +
                     (city ? " AND cluster_city = ?3" : ""),
                 start, end, city);
  if (n)
    info(fmt::format("[DW Query] trip_units_in_period: start={}, end={}, city={}, count={}", start, end,
                     city_text(city), *n));
  return n;
}

DwResult<CityCounts> count_city_visits(Connection& conn, std::string_view start, std::string_view end) {
  CityCounts out;
  auto put = [&](std::string city, std::int64_t n, bool only_new) {
    for (auto& [c, v] : out)
      if (c == city) {
        if (!only_new) v = n;
        return;
      }
    out.emplace_back(std::move(city), n);
  };
  auto walk = [&](std::string_view sql, bool only_new) -> DwResult<void> {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(db_error(st.error()));
    if (auto b = st->bind_all(start, end); !b) return std::unexpected(db_error(b.error()));
    for (;;) {
      auto has = st->step();
      if (!has || !*has) return {};
      auto city = st->column_text(0);
      auto n = st->column_int64(1);
      if (!city || !n) continue;
      const std::string trimmed(util::text::trim(*city));
      if (!trimmed.empty()) put(trimmed, *n, only_new);
    }
  };
  if (auto r = walk("SELECT dest_city, COUNT(*) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND biz_start_date "
                    "<= ?2 AND line_type IN ('flight', 'train') AND dest_city IS NOT NULL AND trim(dest_city) != '' "
                    "AND NOT (line_type = 'train' AND COALESCE(refund_flag, '') IN ('退票', '差额退票')) GROUP BY dest_city",
                    false);
      !r)
    return std::unexpected(r.error());
  if (auto r = walk("SELECT city, COUNT(DISTINCT stay_id) FROM dwd_accommodation_stay WHERE check_in_date <= ?2 AND "
                    "check_out_date >= ?1 AND city IS NOT NULL AND trim(city) != '' GROUP BY city",
                    true);
      !r)
    return std::unexpected(r.error());
  return out;
}

CityCounts exclude_home_city(Connection& conn, CityCounts list) {
  auto home = trip_cluster::identify_home_city(conn);
  if (!home || !*home) return list;
  CityCounts out;
  for (auto& entry : list)
    if (!statistics::is_same_city(entry.first, **home)) out.push_back(std::move(entry));
  return out;
}

std::unordered_map<std::string, std::int64_t> count_line_type_tickets(Connection& conn, std::string_view start,
                                                                      std::string_view end) {
  std::unordered_map<std::string, std::int64_t> out;
  auto st = conn.prepare(
      "SELECT f.line_type, COUNT(DISTINCT f.ticket_record_id) FROM dwd_ticket_fact f LEFT JOIN archive_tickets at ON "
      "at.ticket_record_id = f.ticket_record_id WHERE f.biz_start_date >= ?1 AND f.biz_start_date <= ?2 AND "
      "at.deleted_at IS NULL AND f.ticket_record_id != '' AND f.line_type IN ('flight', 'train', 'ride_hailing_invoice') "
      "GROUP BY f.line_type");
  if (!st || !st->bind_all(start, end)) return out;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return out;
    auto type = st->column_text(0);
    if (type) out[*type] = st->column_int64(1).value_or(0);
  }
}

}  // namespace kvr::ai::plan
