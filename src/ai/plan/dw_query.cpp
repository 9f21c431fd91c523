#include "ai/plan/dw_query.h"

#include "ai/query/hotel_history.h"
#include "ai/statistics/period_comparison.h"
#include "ai/trip_cluster/home_city.h"
#include "city_mapping/english_names.h"
#include "logger/logger.h"
#include "util/debug_text.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvr::ai::plan {

namespace {

WarehouseQueryError db_error(std::string detail) { return {WarehouseQueryError::Kind::database, std::move(detail)}; }

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

bool table_exists(Connection& conn, std::string_view name) {
  auto n = conn.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", name);
  return n && n->value_or(0) != 0;
}

// "AND (t1 OR t2 ...)" with one "<column> LIKE ?N" per column and variant,
// variant by variant, numbered from `first`; the patterns in the same order.
CityCondition like_any(std::string_view city, std::initializer_list<std::string_view> columns, int first) {
  CityCondition out;
  std::string terms;
  for (const auto& variant : city_mapping::get_city_name_variants(city)) {
    for (auto column : columns) {
      if (!terms.empty()) terms += " OR ";
      terms += fmt::format("{} LIKE ?{}", column, first + static_cast<int>(out.patterns.size()));
      out.patterns.push_back("%" + variant + "%");
    }
  }
  out.sql = "AND (" + terms + ")";
  return out;
}

// Runs a one-value count: the period bound as ?1 and ?2, then the patterns.
DwResult<std::int64_t> count(Connection& conn, const std::string& sql, std::string_view start, std::string_view end,
                             const std::vector<std::string>& patterns = {}) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db_error(st.error()));
  auto b = st->bind_all(start, end);
  for (std::size_t i = 0; b && i < patterns.size(); ++i) b = st->bind(static_cast<int>(i) + 3, patterns[i]);
  if (!b) return std::unexpected(db_error(b.error()));
  auto has = st->step();
  if (!has) return std::unexpected(db_error(has.error()));
  if (!*has) return std::unexpected(db_error("Query returned no rows"));
  if (st->column_type(0) != SQLITE_INTEGER) return std::unexpected(db_error("Invalid column type"));
  return *st->column_int64(0);
}

}  // namespace

std::string WarehouseQueryError::text() const {
  switch (kind) {
    case Kind::table_not_found: return "Table not found: " + detail;
    case Kind::invalid_time_range: return "Invalid time range: " + detail;
    default: return "Database error: " + detail;
  }
}

CityCondition build_fact_city_filter_sql(std::string_view city, std::string_view alias, int first_param) {
  const std::string a(alias);
  return like_any(city, {a + ".dest_city", a + ".origin_city", a + ".hotel_name"}, first_param);
}

CityCondition build_city_filter_sql(std::string_view city, int first_param) {
  CityCondition clusters = like_any(city, {"ct.cluster_city"}, first_param);
  CityCondition tickets = like_any(city, {"tf.dest_city", "tf.origin_city", "tf.hotel_name"},
                                   first_param + static_cast<int>(clusters.patterns.size()));
  CityCondition out;
  out.sql = "AND ((" + clusters.sql.substr(5) +
            " OR EXISTS (SELECT 1 FROM dwd_cluster_ticket ct_city JOIN dwd_ticket_fact tf ON "
            "ct_city.ticket_record_id = tf.ticket_record_id WHERE ct_city.cluster_id = ct.cluster_id " +
            tickets.sql + "))";
  out.patterns = std::move(clusters.patterns);
  out.patterns.insert(out.patterns.end(), tickets.patterns.begin(), tickets.patterns.end());
  return out;
}

std::string format_daily_amounts_error(const WarehouseQueryError& error) {
  return "DWD 查询每日金额失败: " + error.text();
}

DwResult<std::int64_t> ticket_list_records(Connection& conn, std::string_view start, std::string_view end,
                                           const std::optional<std::string>& city) {
  // Stays and ride-hailing trips count once each; their failures count as 0.
  std::int64_t stays = 0;
  if (table_exists(conn, "hotel_stays")) {
    // Its bare "?" placeholders follow ?1 and ?2, so the city values bind from 3.
    auto c = city ? query::build_city_match_condition(*city) : query::CityMatchCondition{};
    auto n = count(conn,
                   "SELECT COUNT(*) FROM hotel_stays hs WHERE hs.deleted_at IS NULL AND hs.stay_start_date IS NOT NULL "
                   "AND hs.stay_start_date <= ?2 AND COALESCE(hs.stay_end_date, hs.stay_start_date) >= ?1" +
                       c.sql,
                   start, end, c.values);
    stays = n.value_or(0);
  }
  CityCondition fact = city ? build_fact_city_filter_sql(*city, "dwd_ticket_fact", 3) : CityCondition{};
  auto generic = count(conn,
                       "SELECT COUNT(DISTINCT ticket_record_id) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND "
                       "biz_start_date <= ?2 AND line_type NOT IN ('hotel_invoice', 'hotel_folio', "
                       "'ride_hailing_invoice', 'ride_hailing_itinerary') " +
                           fact.sql,
                       start, end, fact.patterns);
  if (!generic) return generic;
  std::int64_t rides = 0;
  if (table_exists(conn, "ride_hailing_trips")) {
    CityCondition c = city ? like_any(*city, {"t.departure", "t.destination"}, 3) : CityCondition{};
    auto n = count(conn,
                   "SELECT COUNT(DISTINCT t.trip_id) FROM ride_hailing_trips t LEFT JOIN trip_itinerary_links til ON "
                   "t.trip_id = til.trip_id LEFT JOIN ride_hailing_itineraries rhi ON til.itinerary_id = "
                   "rhi.itinerary_id AND rhi.deleted_at IS NULL WHERE t.deleted_at IS NULL " +
                       c.sql +
                       " AND (rhi.itinerary_id IS NULL OR (rhi.trip_start_date IS NOT NULL AND rhi.trip_start_date <= "
                       "?2 AND COALESCE(rhi.trip_end_date, rhi.trip_start_date) >= ?1))",
                   start, end, c.patterns);
    rides = n.value_or(0);
  }
  const std::int64_t total = stays + *generic + rides;
  info(fmt::format("[DW Query] ticket_list_records: {}-{} city={} -> {} (hotel_stays={}, generic={}, ride_trips={})",
                   start, end, util::debug_optional(city), total, stays, *generic, rides));
  return total;
}

DwResult<std::int64_t> hotel_stay_count(Connection& conn, std::string_view start, std::string_view end,
                                        const std::optional<std::string>& city) {
  info(fmt::format("[DW Query] hotel_stay_count: start={}, end={}, city={}", start, end, util::debug_optional(city)));
  CityCondition c = city ? like_any(*city, {"city"}, 3) : CityCondition{};
  auto n = count(conn,
                 "SELECT COALESCE(SUM(stay_nights), 0) FROM dwd_accommodation_stay WHERE check_in_date <= ?2 AND "
                 "check_out_date >= ?1 " +
                     c.sql,
                 start, end, c.patterns);
  if (n) info(fmt::format("[DW Query] hotel_stay_count: {} nights", *n));
  return n;
}

DwResult<std::int64_t> trip_units_in_period(Connection& conn, std::string_view start, std::string_view end,
                                            const std::optional<std::string>& city) {
  CityCondition c = city ? build_city_filter_sql(*city, 3) : CityCondition{};
  auto n = count(conn,
                 "SELECT COUNT(DISTINCT ct.cluster_id) FROM dwd_cluster_ticket ct WHERE ct.cluster_start_date <= ?2 "
                 "AND ct.cluster_end_date >= ?1 " +
                     c.sql,
                 start, end, c.patterns);
  if (n)
    info(fmt::format("[DW Query] trip_units_in_period: start={}, end={}, city={}, count={}", start, end,
                     util::debug_optional(city), *n));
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
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
      const std::string trimmed(util::text::trim(*st->column_text(0)));
      if (!trimmed.empty()) put(trimmed, *st->column_int64(1), only_new);
    }
  };
  if (auto r = walk("SELECT dest_city, COUNT(*) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND biz_start_date "
                    "<= ?2 AND line_type IN ('flight', 'train') AND dest_city IS NOT NULL AND TRIM(dest_city) != '' "
                    "AND (dwd_ticket_fact.line_type != 'train' OR dwd_ticket_fact.refund_flag IS NULL OR "
                    "TRIM(dwd_ticket_fact.refund_flag) = '' OR dwd_ticket_fact.refund_flag NOT IN ('退票', '差额退票')) "
                    "GROUP BY dest_city",
                    false);
      !r)
    return std::unexpected(r.error());
  if (auto r = walk("SELECT city, COUNT(DISTINCT stay_id) FROM dwd_accommodation_stay WHERE check_in_date <= ?2 AND "
                    "check_out_date >= ?1 AND city IS NOT NULL AND TRIM(city) != '' GROUP BY city",
                    true);
      !r)
    return std::unexpected(r.error());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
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
