// The three legacy heuristics: same line type, date and amount as possible
// duplicates; amounts far from the average of their line type (for the types
// without a dedicated rule); long pauses between neighbouring travel
// documents. They return rows; the scan turns each row into a finding too.
#include "ai/plan/anomaly_rules.h"

#include "ai/plan/presentation/presentation_helpers.h"


#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace kvr::ai::plan {

namespace {

using anomaly_detail::for_each_row;
using anomaly_detail::json_number;
using anomaly_detail::json_text;
using anomaly_detail::number_column;
using anomaly_detail::text_column;
using util::sqlite::Statement;

// A column that is NULL reads as absent; any other kind than the wanted one
// makes the whole row unreadable.
template <class T, class Read>
bool optional_column(const Statement& st, int col, std::optional<T>& out, Read read) {
  if (st.is_null(col)) {
    out.reset();
    return true;
  }
  out = read(st, col);
  return out.has_value();
}

}  // namespace

DwResult<std::vector<LegacyDuplicateGroup>> find_legacy_duplicate_groups(Connection& conn, std::string_view start,
                                                                        std::string_view end) {
  static constexpr std::string_view kSql = R"SQL(
        SELECT tf1.ticket_record_id, tf2.ticket_record_id, tf1.line_type, tf1.amount, tf1.biz_start_date
        FROM dwd_ticket_fact tf1
        JOIN dwd_ticket_fact tf2 ON 
            tf1.line_type = tf2.line_type 
            AND ABS(tf1.amount - tf2.amount) < 0.01
            AND tf1.biz_start_date = tf2.biz_start_date
            AND tf1.ticket_record_id < tf2.ticket_record_id
        WHERE tf1.biz_start_date >= ?1 AND tf1.biz_start_date <= ?2
)SQL";
  // Keyed by (line type, first ticket's amount, date); groups keep meeting order.
  std::map<std::tuple<std::string, double, std::string>, std::vector<std::string>> groups;
  auto r = for_each_row(
      conn, kSql,
      [&](const Statement& st) {
        auto a = text_column(st, 0);
        auto b = text_column(st, 1);
        auto type = text_column(st, 2);
        auto amount = number_column(st, 3);
        auto date = text_column(st, 4);
        if (!a || !b || !type || !amount || !date) return;
        auto& ids = groups[{*type, *amount, *date}];
        for (auto* id : {&*a, &*b})
          if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
      },
      start, end);
  if (!r) return std::unexpected(r.error());
  std::vector<LegacyDuplicateGroup> out;
  for (auto& [key, ids] : groups)
    if (ids.size() >= 2) out.push_back({fmt::format("可能的重复票据（{}张）", ids.size()), std::move(ids)});
  return out;
}

DwResult<std::vector<LegacyAmountDeviationRow>> find_legacy_amount_deviations(Connection& conn,
                                                                             std::string_view start,
                                                                             std::string_view end) {
  // Line types with a dedicated amount rule are left to it.
  static constexpr std::string_view kSql = R"SQL(
        SELECT ticket_record_id, amount, avg_amount,
               CASE WHEN avg_amount > 0 THEN ABS(amount - avg_amount) / avg_amount * 100 ELSE 0 END as deviation
        FROM (
            SELECT 
                ticket_record_id,
                amount,
                AVG(amount) OVER (PARTITION BY line_type) as avg_amount
            FROM dwd_ticket_fact
            WHERE biz_start_date >= ?1 AND biz_start_date <= ?2
              AND amount IS NOT NULL AND amount > 0
              AND line_type NOT IN ('flight', 'train', 'hotel_invoice', 'hotel_folio', 'ride_hailing_invoice', 'ride_hailing_itinerary', 'ride_trip')
        ) sub
        WHERE deviation > 50
        ORDER BY deviation DESC
        LIMIT 20
)SQL";
  std::vector<LegacyAmountDeviationRow> out;
  auto r = for_each_row(
      conn, kSql,
      [&](const Statement& st) {
        auto id = text_column(st, 0);
        auto amount = number_column(st, 1);
        auto avg = number_column(st, 2);
        auto pct = number_column(st, 3);
        if (!id || !amount || !avg || !pct) return;
        out.push_back({*id, *amount, *avg, *pct});
      },
      start, end);
  if (!r) return std::unexpected(r.error());
  return out;
}

DwResult<std::vector<LegacyDateGapRow>> find_legacy_date_gaps(Connection& conn, std::string_view start,
                                                              std::string_view end) {
  // Neighbours are formed after the filters: refunded trains neither open
  // nor close a gap, and tickets before the start are never neighbours.
  static constexpr std::string_view kSql = R"SQL(
        WITH ordered_tickets AS (
            SELECT
                ticket_record_id,
                line_type,
                biz_start_date AS ticket_date,
                origin_city,
                dest_city,
                LAG(ticket_record_id) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_ticket_id,
                LAG(line_type) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_line_type,
                LAG(biz_start_date) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_date,
                LAG(origin_city) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_origin,
                LAG(dest_city) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_dest,
                LAG(amount) OVER (ORDER BY biz_start_date, ticket_record_id) AS prev_amount,
                amount AS curr_amount
            FROM dwd_ticket_fact
            WHERE biz_start_date >= ?1 AND biz_start_date <= ?2
              AND line_type IN ('flight', 'train', 'hotel_invoice')
              {}
        )
        SELECT
            prev_ticket_id,
            ticket_record_id,
            prev_date,
            ticket_date,
            CAST((julianday(ticket_date) - julianday(prev_date)) AS INTEGER) AS gap_days,
            prev_line_type,
            line_type,
            prev_origin,
            prev_dest,
            origin_city,
            dest_city,
            prev_amount,
            curr_amount
        FROM ordered_tickets
        WHERE prev_date IS NOT NULL
          AND CAST((julianday(ticket_date) - julianday(prev_date)) AS INTEGER) > 7
        ORDER BY gap_days DESC
        LIMIT 20
)SQL";
  std::vector<LegacyDateGapRow> out;
  auto r = for_each_row(
      conn, fmt::format(fmt::runtime(kSql), anomaly_detail::refund_filter(conn)),
      [&](const Statement& st) {
        LegacyDateGapRow row;
        auto before_date = text_column(st, 2);
        auto after_date = text_column(st, 3);
        auto gap = anomaly_detail::integer_column(st, 4);
        if (!before_date || !after_date || !gap) return;
        row.before_date = *before_date;
        row.after_date = *after_date;
        row.gap_days = *gap;
        const bool ok = optional_column(st, 0, row.before_ticket_id, text_column) &&
                        optional_column(st, 1, row.after_ticket_id, text_column) &&
                        optional_column(st, 5, row.before_line_type, text_column) &&
                        optional_column(st, 6, row.after_line_type, text_column) &&
                        optional_column(st, 7, row.before_origin_city, text_column) &&
                        optional_column(st, 8, row.before_dest_city, text_column) &&
                        optional_column(st, 9, row.after_origin_city, text_column) &&
                        optional_column(st, 10, row.after_dest_city, text_column) &&
                        optional_column(st, 11, row.before_amount, number_column) &&
                        optional_column(st, 12, row.after_amount, number_column);
        if (!ok) return;
        row.expected_location = row.before_origin_city;
        out.push_back(std::move(row));
      },
      start, end);
  if (!r) return std::unexpected(r.error());
  return out;
}

RuleFinding legacy_duplicate_finding(const LegacyDuplicateGroup& group) {
  return make_rule_finding("legacy_heuristic_duplicate", group.description, group.ticket_ids);
}

RuleFinding legacy_amount_deviation_finding(const LegacyAmountDeviationRow& row) {
  nlohmann::json meta = {{"amount", json_number(row.amount)},
                         {"average_amount", json_number(row.average_amount)},
                         {"deviation_pct", json_number(row.deviation_pct)},
                         {"ticket_id", row.ticket_id}};
  return make_rule_finding("legacy_amount_deviation",
                           fmt::format("金额 ¥{:.2f} 偏离同类均值 {:.0f}%", row.amount, row.deviation_pct),
                           {row.ticket_id}, std::nullopt, std::move(meta));
}

RuleFinding legacy_date_gap_finding(const LegacyDateGapRow& row) {
  return make_rule_finding("legacy_date_gap", presentation::format_date_gap_finding(row),
                           presentation::date_gap_ticket_ids(row), std::nullopt, presentation::date_gap_evidence(row));
}

}  // namespace kvr::ai::plan
