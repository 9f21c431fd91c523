// Amount deviation rules with a dedicated baseline: flights and trains
// against the average of their exact route in the range, hotel stays against
// the average nightly rate of all stays overlapping it. A ticket is reported
// when it lies more than 50 percent away (stays: only above the average).
#include "ai/plan/anomaly_rules.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

using anomaly_detail::collect_findings;
using anomaly_detail::for_each_row;
using anomaly_detail::json_number;
using anomaly_detail::json_text;
using anomaly_detail::number_column;
using anomaly_detail::text_column;
using util::sqlite::Statement;

// {0} line type, {1} refund filter (trains only).
constexpr std::string_view kRouteSql = R"SQL(
        SELECT ticket_record_id, amount, origin_city, dest_city, route_avg, deviation_pct
        FROM (
            SELECT
                ticket_record_id,
                amount,
                origin_city,
                dest_city,
                AVG(amount) OVER (PARTITION BY origin_city, dest_city) AS route_avg,
                CASE
                    WHEN AVG(amount) OVER (PARTITION BY origin_city, dest_city) > 0
                    THEN ABS(amount - AVG(amount) OVER (PARTITION BY origin_city, dest_city))
                         / AVG(amount) OVER (PARTITION BY origin_city, dest_city) * 100
                    ELSE 0
                END AS deviation_pct
            FROM dwd_ticket_fact
            WHERE line_type = '{0}'
              AND biz_start_date >= ?1
              AND biz_start_date <= ?2
              AND amount IS NOT NULL
              AND amount > 0
              AND origin_city IS NOT NULL
              AND trim(origin_city) != ''
              AND dest_city IS NOT NULL
              AND trim(dest_city) != ''
              {1}
        ) sub
        WHERE deviation_pct > 50
        ORDER BY deviation_pct DESC
        LIMIT 20
)SQL";

// Runs the shared route query for one line type and turns its rows into findings, largest
// deviation first and at most 20. The window average includes the ticket being judged, so a route
// with a single ticket deviates by 0 and is not reported. Two tickets of 100 and 400 average 250,
// each lies 150 or 60 percent away, and both are reported.
Findings route_deviations(Connection& conn, std::string_view start, std::string_view end, std::string_view line_type,
                          std::string_view rule_id, std::string_view route_word, std::string refund) {
  // Only the two dates are bound. The line type and the refund filter are spliced into the SQL
  // text, so callers must pass fixed text of this program, never outside input.
  return collect_findings(
      conn, fmt::format(fmt::runtime(kRouteSql), line_type, refund),
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        auto id = text_column(st, 0);
        auto amount = number_column(st, 1);
        auto origin = text_column(st, 2);
        auto dest = text_column(st, 3);
        auto avg = number_column(st, 4);
        auto pct = number_column(st, 5);
        // A row dropped here has already counted in its route's average and used up one of the 20
        // places, because both are settled inside the SQL.
        if (!id || !amount || !origin || !dest || !avg || !pct) return;
        nlohmann::json meta = {{"amount", json_number(*amount)},       {"average_amount", json_number(*avg)},
                               {"deviation_pct", json_number(*pct)},   {"dest_city", *dest},
                               {"origin_city", *origin},               {"ticket_id", *id}};
        // The text rounds the percentage to a whole number, so a deviation of 50.3 reads as 50%
        // although it passed the limit; the metadata keeps the unrounded values. The rule id must
        // be in the catalogue, or building the finding aborts.
        out.push_back(make_rule_finding(
            rule_id,
            fmt::format("{} {} → {} 金额 ¥{:.2f} 偏离{}均值 ¥{:.2f}（{:.0f}%）", line_type == "flight" ? "航班" : "火车票",
                        *origin, *dest, *amount, route_word, *avg, *pct),
            {*id}, std::nullopt, std::move(meta)));
      },
      start, end);
}

// Ticket record ids of a stay's related ids: an invoice id resolves through
// its live invoice, anything else counts when it is itself a live ticket.
std::vector<std::string> stay_ticket_ids(Connection& conn, const std::optional<std::string>& related) {
  // Returned empty when the related text is absent, malformed or not an array; the caller still
  // reports the stay, just without ticket ids.
  std::vector<std::string> out;
  if (!related) return out;
  // With exceptions turned off, bad JSON gives a discarded value, which the next check catches.
  auto parsed = nlohmann::json::parse(*related, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  // One element that is not a string voids the whole list before any look-up. The string reference
  // taken in the loop below relies on this check, as it would throw on another kind.
  for (const auto& v : parsed)
    if (!v.is_string()) return out;
  // Keeps the first-met order and drops repeats: two invoice ids that both lead to ticket T1 yield
  // T1 once.
  auto add = [&](std::string id) {
    for (const auto& have : out)
      if (have == id) return;
    out.push_back(std::move(id));
  };
  for (const auto& v : parsed) {
    const auto& id = v.get_ref<const std::string&>();
    auto via_invoice =
        conn.query_text("SELECT ticket_record_id FROM hotel_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL", id);
    // The outer test is for a query that worked, the inner one for a value found. When either
    // fails, the id is tried as a ticket id instead.
    if (via_invoice && *via_invoice) {
      add(**via_invoice);
      continue;
    }
    auto live = conn.query_int64("SELECT 1 FROM archive_tickets WHERE ticket_record_id = ?1 AND deleted_at IS NULL", id);
    if (live && *live) add(id);
  }
  return out;
}

}  // namespace

Findings find_flight_route_amount_deviations(Connection& conn, std::string_view start, std::string_view end) {
  // The empty filter leaves flights without a refund condition.
  return route_deviations(conn, start, end, "flight", "flight_route_amount_deviation", "同航线", {});
}

Findings find_train_route_amount_deviations(Connection& conn, std::string_view start, std::string_view end) {
  // The filter sits in the inner query, so a train ticket it excludes neither shifts the route
  // average nor gets reported.
  return route_deviations(conn, start, end, "train", "train_route_amount_deviation", "同区间",
                          anomaly_detail::refund_filter(conn));
}

Findings find_hotel_nightly_rate_deviations(Connection& conn, std::string_view start, std::string_view end) {
  // A stay that only touches the range enters with its full amount and nights. The factor 1.0
  // forces real division, so 500 over 3 nights is not cut to 166. The baseline averages the rates
  // per stay, not weighted by nights: rates of 300, 300 and 900 average 500, and only the 900 is
  // reported, at 80 percent above.
  static constexpr std::string_view kSql = R"SQL(
        WITH stays AS (
            SELECT
                stay_id,
                city,
                hotel_name,
                folio_amount * 1.0 / stay_nights AS nightly_rate,
                related_invoice_ticket_ids
            FROM dwd_accommodation_stay
            WHERE check_in_date <= ?2
              AND check_out_date >= ?1
              AND folio_amount IS NOT NULL
              AND folio_amount > 0
              AND stay_nights IS NOT NULL
              AND stay_nights > 0
        ),
        baseline AS (
            SELECT AVG(nightly_rate) AS avg_nightly FROM stays
        )
        SELECT
            s.stay_id,
            s.city,
            s.hotel_name,
            s.nightly_rate,
            b.avg_nightly,
            CASE
                WHEN b.avg_nightly > 0
                THEN ABS(s.nightly_rate - b.avg_nightly) / b.avg_nightly * 100
                ELSE 0
            END AS deviation_pct,
            s.related_invoice_ticket_ids
        FROM stays s
        CROSS JOIN baseline b
        WHERE b.avg_nightly > 0
          AND s.nightly_rate > b.avg_nightly
          AND (s.nightly_rate - b.avg_nightly) / b.avg_nightly * 100 > 50
        ORDER BY deviation_pct DESC
        LIMIT 20
)SQL";
  struct Row {
    std::string stay_id;
    std::optional<std::string> city, hotel_name, related;
    double rate, avg, pct;
  };
  std::vector<Row> rows;
  // Rows first, look-ups after: the related-id look-ups use the same connection.
  auto r = for_each_row(
      conn, kSql,
      [&](const Statement& st) {
        auto id = text_column(st, 0);
        auto rate = number_column(st, 3);
        auto avg = number_column(st, 4);
        auto pct = number_column(st, 5);
        if (!id || !rate || !avg || !pct) return;
        // The two optional layers separate two cases: an inner empty value is NULL and acceptable,
        // an outer empty one means the column holds something other than text and the row is
        // skipped.
        auto optional_text = [&](int col) -> std::optional<std::optional<std::string>> {
          if (st.is_null(col)) return std::optional<std::string>{};
          auto t = text_column(st, col);
          if (!t) return std::nullopt;
          return t;
        };
        auto city = optional_text(1), hotel = optional_text(2), related = optional_text(6);
        if (!city || !hotel || !related) return;
        rows.push_back(Row{*id, *city, *hotel, *related, *rate, *avg, *pct});
      },
      start, end);
  if (!r) return std::unexpected(r.error());
  std::vector<RuleFinding> out;
  for (auto& row : rows) {
    // Only NULL moves on to the next choice; an empty hotel name is used as it stands.
    const std::string name = row.hotel_name ? *row.hotel_name : row.city ? *row.city : std::string("住宿");
    nlohmann::json meta = {{"average_nightly_rate", json_number(row.avg)},
                           {"city", json_text(row.city)},
                           {"deviation_pct", json_number(row.pct)},
                           {"hotel_name", json_text(row.hotel_name)},
                           {"nightly_rate", json_number(row.rate)},
                           {"stay_id", row.stay_id}};
    // Findings keep the query's order, largest deviation first. The stay id in the metadata still
    // identifies the stay when no ticket id could be resolved.
    out.push_back(make_rule_finding(
        "hotel_nightly_rate_deviation",
        fmt::format("{} 间夜单价 ¥{:.2f} 偏离全体住宿均值 ¥{:.2f}（{:.0f}%）", name, row.rate, row.avg, row.pct),
        stay_ticket_ids(conn, row.related), std::nullopt, std::move(meta)));
  }
  return out;
}

}  // namespace kvr::ai::plan
