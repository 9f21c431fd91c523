// Ride-hailing pairing rules: invoices and itineraries come in pairs and
// agree in amount. The ways of being paired follow the schema found: the
// same ticket always, the trip id lists and the link tables when present.
#include "ai/plan/anomaly_rules.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

using anomaly_detail::collect_findings;
using anomaly_detail::text_column;
using util::sqlite::Statement;

struct PairingSide {
  std::string_view rule_id;
  std::string_view description;
  std::string_view own_table, own_alias, own_id;      // the side that is checked
  std::string_view other_table, other_id;             // the side it must pair with
  std::string_view own_list, other_list;              // trip id-list columns
  std::string_view own_link_table, other_link_table;  // link tables, own side first
  bool own_fact_rows;  // dated by its fact rows; otherwise by its own trip dates
};

// A row is paired by its own ticket; where the schema has them, also by a
// live trip whose id lists hold it and a live row of the other side (an id
// is one whole comma-separated item, a NULL list holds nothing but the empty
// id), and by the trip link tables. The trip lists are split once per scan
// instead of searched once per row.
Findings unpaired(Connection& conn, std::string_view start, std::string_view end, const PairingSide& s) {
  std::string with;
  std::vector<std::string> conditions;
  conditions.push_back(fmt::format(R"SQL(EXISTS (
            SELECT 1 FROM {0} o
            WHERE o.ticket_record_id = {1}.ticket_record_id
              AND o.deleted_at IS NULL
        ))SQL",
                                   s.other_table, s.own_alias));
  if (column_exists(conn, s.own_table, s.own_id) && table_exists(conn, "ride_hailing_trips")) {
    // A list without a comma is its one item (a NULL list the empty one);
    // only the others go through the recursive split.
    with = fmt::format(R"SQL(
        WITH RECURSIVE multi_items(trip_row, kind, item, rest) AS (
            SELECT rowid, 'own', NULL, {0} || ',' FROM ride_hailing_trips
            WHERE deleted_at IS NULL AND instr({0}, ',') > 0
            UNION ALL
            SELECT rowid, 'other', NULL, {1} || ',' FROM ride_hailing_trips
            WHERE deleted_at IS NULL AND instr({1}, ',') > 0
            UNION ALL
            SELECT trip_row, kind, substr(rest, 1, instr(rest, ',') - 1), substr(rest, instr(rest, ',') + 1)
            FROM multi_items WHERE rest != ''
        ),
        trips_with_other AS (
            SELECT rt.rowid AS trip_row FROM ride_hailing_trips rt
            WHERE rt.deleted_at IS NULL AND instr(COALESCE(rt.{1}, ''), ',') = 0
              AND EXISTS (
                  SELECT 1 FROM {2} o2
                  WHERE o2.{3} = CAST(COALESCE(rt.{1}, '') AS TEXT) AND o2.deleted_at IS NULL
              )
            UNION
            SELECT mi.trip_row FROM multi_items mi
            JOIN {2} o2 ON o2.{3} = mi.item AND o2.deleted_at IS NULL
            WHERE mi.kind = 'other' AND mi.item IS NOT NULL
        ),
        paired_by_trip AS (
            SELECT CAST(COALESCE({0}, '') AS TEXT) AS item FROM ride_hailing_trips
            WHERE deleted_at IS NULL AND instr(COALESCE({0}, ''), ',') = 0
              AND rowid IN (SELECT trip_row FROM trips_with_other)
            UNION ALL
            SELECT mi.item FROM multi_items mi
            WHERE mi.kind = 'own' AND mi.item IS NOT NULL
              AND mi.trip_row IN (SELECT trip_row FROM trips_with_other)
        ))SQL",
                       s.own_list, s.other_list, s.other_table, s.other_id);
    conditions.push_back(fmt::format("({0}.{1} IS NOT NULL AND {0}.{1} IN (SELECT item FROM paired_by_trip))",
                                     s.own_alias, s.own_id));
    if (table_exists(conn, "trip_invoice_links") && table_exists(conn, "trip_itinerary_links"))
      conditions.push_back(fmt::format(R"SQL(EXISTS (
                    SELECT 1 FROM {0} l1
                    INNER JOIN ride_hailing_trips rt ON rt.trip_id = l1.trip_id AND rt.deleted_at IS NULL
                    INNER JOIN {1} l2 ON l2.trip_id = l1.trip_id
                    INNER JOIN {2} o3
                        ON o3.{3} = l2.{3} AND o3.deleted_at IS NULL
                    WHERE l1.{4} = {5}.{4}
                ))SQL",
                                       s.own_link_table, s.other_link_table, s.other_table, s.other_id, s.own_id,
                                       s.own_alias));
  }
  std::string joined;
  for (const auto& c : conditions) joined += (joined.empty() ? "" : " OR ") + c;
  // The refresh writes no fact rows for itineraries: they are dated by their own trip dates.
  const std::string dated =
      s.own_fact_rows ? fmt::format(R"SQL(
        CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = {0}.ticket_record_id
        WHERE {0}.deleted_at IS NULL
          AND tf.biz_start_date >= ?1
          AND tf.biz_start_date <= ?2)SQL",
                                    s.own_alias)
                      : fmt::format(R"SQL(
        WHERE {0}.deleted_at IS NULL
          AND {1})SQL",
                                    s.own_alias, ride_dates_overlap_sql(s.own_alias));
  const std::string sql = fmt::format(R"SQL({3}
        SELECT {1}.ticket_record_id
        FROM {0} {1}{4}
          AND NOT ({2})
)SQL",
                                      s.own_table, s.own_alias, joined, with, dated);
  return collect_findings(
      conn, sql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        if (auto id = text_column(st, 0)) out.push_back(make_rule_finding(s.rule_id, std::string(s.description), {*id}));
      },
      start, end);
}

}  // namespace

Findings find_ride_invoices_without_itinerary(Connection& conn, std::string_view start, std::string_view end) {
  return unpaired(conn, start, end,
                  PairingSide{"ride_invoice_no_itinerary", "网约车发票未找到关联行程单", "ride_hailing_invoices", "ri",
                              "invoice_id", "ride_hailing_itineraries", "itinerary_id", "related_invoice_ids",
                              "related_itinerary_ids", "trip_invoice_links", "trip_itinerary_links", true});
}

Findings find_ride_itineraries_without_invoice(Connection& conn, std::string_view start, std::string_view end) {
  return unpaired(conn, start, end,
                  PairingSide{"ride_itinerary_no_invoice", "网约车行程单未找到关联发票", "ride_hailing_itineraries", "rhi",
                              "itinerary_id", "ride_hailing_invoices", "invoice_id", "related_itinerary_ids",
                              "related_invoice_ids", "trip_itinerary_links", "trip_invoice_links", false});
}

Findings find_ride_amount_mismatches(Connection& conn, std::string_view start, std::string_view end) {
  // Totals are stored as text and may carry thousands separators: "1,035.00" is 1035.
  static constexpr std::string_view kSql = R"SQL(
        SELECT ri.ticket_record_id, ri.total_amount AS invoice_amt, rhi.total_amount AS itinerary_amt
        FROM ride_hailing_invoices ri
        JOIN ride_hailing_itineraries rhi ON rhi.ticket_record_id = ri.ticket_record_id
        CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ri.ticket_record_id
        WHERE ri.deleted_at IS NULL
          AND rhi.deleted_at IS NULL
          AND tf.biz_start_date >= ?1
          AND tf.biz_start_date <= ?2
          AND ri.total_amount IS NOT NULL
          AND rhi.total_amount IS NOT NULL
          AND ABS(CAST(REPLACE(ri.total_amount, ',', '') AS REAL) - CAST(REPLACE(rhi.total_amount, ',', '') AS REAL)) > 0.01
        LIMIT 20
)SQL";
  return collect_findings(
      conn, kSql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        auto id = text_column(st, 0);
        auto invoice = text_column(st, 1);
        auto itinerary = text_column(st, 2);
        if (!id || !invoice || !itinerary) return;
        out.push_back(make_rule_finding("ride_amount_mismatch",
                                        fmt::format("发票 ¥{} 与行程单 ¥{} 不一致", *invoice, *itinerary), {*id}));
      },
      start, end);
}

}  // namespace kvr::ai::plan
