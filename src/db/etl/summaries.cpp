// The small stages: type-group dimension, cluster membership, night grain,
// the four daily summaries and the two distribution logs.
#include "db/etl/etl_run.h"
#include "db/etl/etl_values.h"
#include "db/etl/stages.h"
#include "logger/logger.h"
#include "util/crypto.h"

#include <fmt/format.h>

#include <array>

namespace kvr::db::etl {

namespace {

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

// Expects a text label in column 0 and a count in column 1. Failures are logged and swallowed, so
// these diagnostics cannot stop a refresh.
void log_distribution(Connection& conn, std::string_view run_id, std::string_view sql, std::string_view what,
                      std::string_view row_label) {
  auto st = conn.prepare(sql);
  if (!st) {
    logger::error(fmt::format("[统计ETL] run_id={} {} 分布查询失败: {}", run_id, what, st.error()));
    return;
  }
  // first is true only for the first step, so the log can tell a query that failed at once (遍历)
  // from one that broke after some rows (读行). The continue below still runs the loop's update.
  for (bool first = true;; first = false) {
    auto has = st->step();
    if (!has) {
      logger::error(fmt::format("[统计ETL] run_id={} {} 分布{}失败: {}", run_id, what, first ? "遍历" : "读行",
                                has.error()));
      return;
    }
    if (!*has) return;
    auto type = st->column_text(0);
    auto count = st->column_int64(1);
    // A NULL label, which GROUP BY returns as a group of its own, is left out of the log.
    if (!type || !count) continue;
    info(fmt::format("[统计ETL] run_id={} {}={} count={}", run_id, row_label, *type, *count));
  }
}

}  // namespace

// load_dws_day_amount_by_type reaches its group names through an inner join on line_type. A line
// type added to the fact stage therefore needs a row here, or its amounts drop out of that summary
// without an error.
StageResult<> load_dim_ticket_type_group(Connection& conn) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kGroups{{
      {"hotel_invoice", "酒店发票"},
      {"flight", "机票"},
      {"train", "火车"},
      {"ride_hailing_invoice", "网约车"},
      {"toll_invoice", "路桥"},
      {"dining_invoice", "餐饮"},
      {"other_archive", "其他"},
  }};
  auto st = conn.prepare("INSERT INTO dim_ticket_type_group (line_type, ticket_type_group) VALUES (?1, ?2)");
  if (!st) return std::unexpected(st.error());
  for (const auto& [line, group] : kGroups)
    if (auto r = detail::run_insert(*st, line, group); !r) return r;
  return {};
}

StageResult<> load_dwd_cluster_ticket(Connection& conn) { return conn.exec(kClusterTicketRefillSql); }

// Spreads each stay over one row per night, with the folio amount divided evenly. It reads
// dwd_accommodation_stay, so that table must be filled first. A stay checked in on 2024-05-01 with
// 3 nights and 900 gives rows for 05-01, 05-02 and 05-03 with 300 each.
StageResult<> load_dws_night_grain(Connection& conn) {
  auto st = conn.prepare(
      "SELECT stay_id, check_in_date, check_out_date, city, hotel_name, stay_nights, folio_amount "
      "FROM dwd_accommodation_stay");
  if (!st) return std::unexpected(st.error());
  auto ins = conn.prepare(
      "INSERT INTO dws_night_grain (night_row_id, stay_id, night_date, city, hotel_name, night_folio_amount, "
      "etl_loaded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))");
  if (!ins) return std::unexpected(ins.error());
  util::UuidV4Source ids;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
    auto stay_id = detail::required_text(*st, 0);
    if (!stay_id) return std::unexpected(stay_id.error());
    const auto check_in = st->column_text(1);
    const auto check_out = st->column_text(2);
    const auto city = st->column_text(3);
    const auto hotel = st->column_text(4);
    const int nights_type = st->column_type(5);
    // Only NULL or an integer passes. SQLite's numeric reads convert other values silently, so the
    // storage class is checked before the value is used.
    if (nights_type != SQLITE_NULL && nights_type != SQLITE_INTEGER)
      return std::unexpected(std::string("Invalid column type at index: 5, name: stay_nights"));
    const int amount_type = st->column_type(6);
    // Integer and real amounts are both accepted and NULL is allowed. Text or a blob stops the
    // stage, as a silent conversion could turn it into 0.
    if (amount_type == SQLITE_TEXT || amount_type == SQLITE_BLOB)
      return std::unexpected(std::string("Invalid column type at index: 6, name: folio_amount"));
    const auto stay_nights = st->column_int64(5);
    const auto folio_amount = st->column_double(6);

    // A missing or unreadable date is not an error; it only takes away what depends on it, the
    // night count from dates or, for check-in, the whole stay's rows.
    const std::optional<long> in_day = check_in ? parse_iso_day(*check_in) : std::nullopt;
    const std::optional<long> out_day = check_out ? parse_iso_day(*check_out) : std::nullopt;
    std::int64_t n = 0;
    // The night count comes from the first source that gives one: the stored count if at least 1,
    // then the days between the dates, then a single night if there is a positive amount. With no
    // stored count, 2024-05-01 to 2024-05-03 gives 2; a check-out equal to check-in falls through
    // to the amount.
    if (stay_nights && *stay_nights >= 1)
      n = static_cast<std::int32_t>(*stay_nights);
    else if (in_day && out_day && *out_day > *in_day)
      n = *out_day - *in_day;
    else if (folio_amount && *folio_amount > 0)
      n = 1;
    // Without a check-in day the nights cannot be dated, so the stay writes nothing even if its
    // count is known. Past this line n is at least 1, which the division needs.
    if (n <= 0 || !in_day) continue;
    // The share is not rounded, so the nights add up to the folio amount apart from floating-point
    // error. A missing amount becomes 0.0 and not NULL.
    const double per_night = folio_amount ? *folio_amount / static_cast<double>(n) : 0.0;
    // Night i is dated check-in plus i. When the count came from the dates, the check-out day
    // itself gets no row.
    for (std::int64_t i = 0; i < n; ++i) {
      if (auto r = detail::run_insert(*ins, ids.next(), *stay_id, format_iso_day(*in_day + i), city, hotel,
                                      per_night);
          !r)
        return r;
    }
  }
}

// Reads dwd_ticket_fact and dim_ticket_type_group, so both must be loaded before it. A line
// without an amount adds 0 to the total but still counts in line_count, and lines with a blank
// start date are left out. Rounding is applied once, to the finished sum.
StageResult<> load_dws_day_amount_by_type(Connection& conn, std::string_view run_id) {
  return conn.execute(
      "INSERT INTO dws_day_amount_by_type (stat_date, ticket_type_group, total_amount, line_count, etl_run_id) "
      "SELECT f.biz_start_date, d.ticket_type_group, ROUND(SUM(COALESCE(f.amount, 0)), 2), COUNT(*), ?1 "
      "FROM dwd_ticket_fact f INNER JOIN dim_ticket_type_group d ON f.line_type = d.line_type "
      "WHERE f.biz_start_date IS NOT NULL AND trim(f.biz_start_date) != '' "
      "GROUP BY f.biz_start_date, d.ticket_type_group",
      run_id);
}

// NULL and empty text fall into the same group because GROUP BY repeats the COALESCE of the select
// list; change both together. Stays without dates are kept under '' here, while the other daily
// summaries drop undated rows.
StageResult<> load_dws_day_stay_nights(Connection& conn, std::string_view run_id) {
  return conn.execute(
      "INSERT INTO dws_day_stay_nights (check_in_date, check_out_date, city, hotel_name, stay_nights, "
      "folio_amount, etl_run_id) "
      "SELECT COALESCE(check_in_date, ''), COALESCE(check_out_date, ''), COALESCE(city, ''), "
      "COALESCE(hotel_name, ''), SUM(COALESCE(stay_nights, 0)), ROUND(SUM(COALESCE(folio_amount, 0)), 2), ?1 "
      "FROM dwd_accommodation_stay "
      "GROUP BY COALESCE(check_in_date, ''), COALESCE(check_out_date, ''), COALESCE(city, ''), "
      "COALESCE(hotel_name, '')",
      run_id);
}

// Writes flights and trains by route first, then rides by day with empty origin and destination.
// In the first part a source with two legs counts as one trip while the amounts of both legs are
// added. The ride part takes its days from the union of ride legs and ride invoices, so a day with
// invoices alone has 0 trips and a day with rides alone has amount 0. Count and amount come from
// separate subqueries, since joining the two tables would multiply the amounts.
StageResult<> load_dws_day_transport(Connection& conn, std::string_view run_id) {
  auto legs = conn.execute(
      "INSERT INTO dws_day_transport (stat_date, origin, destination, transport_mode, trip_count, total_amount, "
      "etl_run_id) "
      "SELECT depart_date, COALESCE(origin, ''), COALESCE(destination, ''), "
      "CASE leg_type WHEN 'flight' THEN 'flight' ELSE 'train' END, COUNT(DISTINCT source_id), "
      "ROUND(SUM(COALESCE(amount, 0)), 2), ?1 FROM dwd_transport_leg "
      "WHERE leg_type IN ('flight', 'train') AND depart_date IS NOT NULL AND trim(depart_date) != '' "
      "GROUP BY depart_date, COALESCE(origin, ''), COALESCE(destination, ''), "
      "CASE leg_type WHEN 'flight' THEN 'flight' ELSE 'train' END",
      run_id);
  if (!legs) return legs;
  // Each day's ride count looks the day up by date: without table statistics
  // the planner would otherwise walk every ride leg by type once per day,
  // which grows with days times rides (the unary + keeps it off the type
  // index; the count does not depend on the order it reads the legs in).
  return conn.execute(
      "INSERT INTO dws_day_transport (stat_date, origin, destination, transport_mode, trip_count, total_amount, "
      "etl_run_id) "
      "SELECT d.day, '', '', 'ride_hailing', "
      "(SELECT COUNT(DISTINCT l.source_id) FROM dwd_transport_leg l WHERE +l.leg_type = 'ride_trip' "
      "AND l.depart_date = d.day), "
      "ROUND(COALESCE((SELECT SUM(f.amount) FROM dwd_ticket_fact f WHERE f.line_type = 'ride_hailing_invoice' "
      "AND f.biz_start_date = d.day), 0), 2), ?1 "
      "FROM (SELECT depart_date AS day FROM dwd_transport_leg WHERE leg_type = 'ride_trip' "
      "AND depart_date IS NOT NULL AND trim(depart_date) != '' "
      "UNION SELECT biz_start_date FROM dwd_ticket_fact WHERE line_type = 'ride_hailing_invoice' "
      "AND biz_start_date IS NOT NULL AND trim(biz_start_date) != '') d",
      run_id);
}

// A ticket with several fact lines on one day and of one type counts once, while the amounts of
// all those lines are summed. A missing ticket type is grouped as ''.
StageResult<> load_dws_day_ticket_count(Connection& conn, std::string_view run_id) {
  return conn.execute(
      "INSERT INTO dws_day_ticket_count (stat_date, archive_ticket_type, ticket_count, total_amount, etl_run_id) "
      "SELECT biz_start_date, COALESCE(archive_ticket_type, ''), COUNT(DISTINCT ticket_record_id), "
      "ROUND(SUM(COALESCE(amount, 0)), 2), ?1 FROM dwd_ticket_fact "
      "WHERE biz_start_date IS NOT NULL AND trim(biz_start_date) != '' "
      "GROUP BY biz_start_date, COALESCE(archive_ticket_type, '')",
      run_id);
}

void log_line_type_distribution(Connection& conn, std::string_view run_id) {
  log_distribution(conn, run_id, "SELECT line_type, COUNT(*) FROM dwd_ticket_fact GROUP BY line_type ORDER BY line_type",
                   "line_type", "dwd_ticket_fact.line_type");
}

void log_leg_type_distribution(Connection& conn, std::string_view run_id) {
  log_distribution(conn, run_id, "SELECT leg_type, COUNT(*) FROM dwd_transport_leg GROUP BY leg_type ORDER BY leg_type",
                   "leg_type", "dwd_transport_leg.leg_type");
}

}  // namespace kvr::db::etl
