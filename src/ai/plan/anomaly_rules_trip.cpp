// Trip structure and data quality rules: multi-city clusters without any
// flight or train, same-day transport whose time windows overlap, and fact
// rows without a usable amount.
#include "ai/plan/anomaly_rules.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

using anomaly_detail::collect_findings;
using anomaly_detail::text_column;
using util::sqlite::Statement;

// Joins each cluster's tickets to their fact rows, then keeps clusters with two or more distinct
// destination cities and no flight or train row. The range only has to touch the cluster: one
// running from 28 January to 3 February is found for either month. All its tickets are then
// counted, so a train dated outside the range still clears it.
Findings find_long_trips_without_transport(Connection& conn, std::string_view start, std::string_view end) {
  // The CASE turns an empty city into NULL, which COUNT(DISTINCT) skips, so tickets without a
  // destination never add a city.
  static constexpr std::string_view kSql = R"SQL(
        WITH cluster_cities AS (
            SELECT ct.cluster_id,
                   COUNT(DISTINCT CASE WHEN tf.dest_city IS NOT NULL AND tf.dest_city != ''
                       THEN tf.dest_city END) AS city_cnt,
                   SUM(CASE WHEN tf.line_type IN ('flight', 'train') THEN 1 ELSE 0 END) AS transport_cnt
            FROM dwd_cluster_ticket ct
            JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ct.ticket_record_id
            WHERE ct.cluster_start_date <= ?2
              AND ct.cluster_end_date >= ?1
            GROUP BY ct.cluster_id
        )
        SELECT cluster_id FROM cluster_cities
        WHERE city_cnt >= 2 AND transport_cnt = 0
)SQL";
  return collect_findings(
      conn, kSql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        // The finding is about a cluster, so its ticket list stays empty and the cluster id is
        // passed on its own.
        if (auto cluster = text_column(st, 0))
          out.push_back(make_rule_finding("long_trip_no_transport",
                                          fmt::format("出差单元 {} 涉及多城但无机票/火车票记录", *cluster), {}, *cluster));
      },
      start, end);
}

// Joins the fact table to itself; the id order in the join keeps a ticket from meeting itself and
// reports each pair once. 08:00–10:00 and 09:30–12:00 conflict because 08:00 < 12:00 and 09:30 <
// 10:00. Comparing times as text works only while hours are zero-padded.
Findings find_time_overlap_conflicts(Connection& conn, std::string_view start, std::string_view end) {
  // Times are "HH:MM" texts; windows that only touch do not overlap.
  static constexpr std::string_view kSql = R"SQL(
        SELECT t1.ticket_record_id, t2.ticket_record_id, t1.biz_start_date
        FROM dwd_ticket_fact t1
        JOIN dwd_ticket_fact t2 ON t1.ticket_record_id < t2.ticket_record_id
        WHERE t1.line_type IN ('flight', 'train')
          AND t2.line_type IN ('flight', 'train')
          AND t1.biz_start_date >= ?1
          AND t1.biz_start_date <= ?2
          AND t1.biz_start_date = t2.biz_start_date
          AND t1.departure_time IS NOT NULL AND t1.departure_time != ''
          AND t1.arrival_time IS NOT NULL AND t1.arrival_time != ''
          AND t2.departure_time IS NOT NULL AND t2.departure_time != ''
          AND t2.arrival_time IS NOT NULL AND t2.arrival_time != ''
          AND t1.departure_time < t2.arrival_time
          AND t2.departure_time < t1.arrival_time
        LIMIT 15
)SQL";
  return collect_findings(
      conn, kSql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        auto first = text_column(st, 0);
        auto second = text_column(st, 1);
        auto date = text_column(st, 2);
        if (!first || !second || !date) return;
        out.push_back(make_rule_finding("time_overlap_conflict", fmt::format("{} 当日两趟交通时段重叠", *date),
                                        {*first, *second}));
      },
      start, end);
}

Findings find_missing_critical_fields(Connection& conn, std::string_view start, std::string_view end) {
  // A NULL amount needs its own test, because NULL <= 0 is not true in SQL and would let the row
  // through. Without an ORDER BY, which 30 rows survive the limit is unspecified.
  static constexpr std::string_view kSql = R"SQL(
        SELECT ticket_record_id, line_type
        FROM dwd_ticket_fact
        WHERE biz_start_date >= ?1
          AND biz_start_date <= ?2
          AND (
              amount IS NULL OR amount <= 0
              OR biz_start_date IS NULL OR biz_start_date = ''
          )
        LIMIT 30
)SQL";
  return collect_findings(
      conn, kSql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        if (auto id = text_column(st, 0))
          out.push_back(make_rule_finding("missing_critical_fields", "缺少有效金额或业务日期", {*id}));
      },
      start, end);
}

}  // namespace kvr::ai::plan
