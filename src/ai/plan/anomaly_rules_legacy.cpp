// The three legacy heuristics: same line type, date and amount as possible
// duplicates; amounts far from the average of their line type (for the types
// without a dedicated rule); long pauses between neighbouring travel
// documents. They return rows; the scan turns each row into a finding too.
#include "ai/plan/anomaly_rules.h"

#include "ai/plan/presentation/presentation_helpers.h"


#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

namespace {

// (first id, second id, line type, first amount, date) of each matching pair,
// in the order the pairing statement below meets them.
using DuplicatePairSink = std::function<void(const std::string&, const std::string&, const std::string&, double,
                                             const std::string&)>;

// The pairing as a statement: every pair of fact rows of one line type and
// day whose amounts lie within a cent, the smaller ticket id first. Kept for
// databases whose rows the pass below does not read (any line type, ticket
// id or amount that is not plain text or a real number).
DwResult<void> duplicate_pairs_by_statement(Connection& conn, std::string_view start, std::string_view end,
                                            const DuplicatePairSink& sink) {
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
  return for_each_row(
      conn, kSql,
      [&](const Statement& st) {
        auto a = text_column(st, 0);
        auto b = text_column(st, 1);
        auto type = text_column(st, 2);
        auto amount = number_column(st, 3);
        auto date = text_column(st, 4);
        if (!a || !b || !type || !amount || !date) return;
        sink(*a, *b, *type, *amount, *date);
      },
      start, end);
}

// The same pairs from one ordered read of the date index, compared here:
// the self-join compared every ticket with all earlier ones of its day and
// line type inside SQLite, a quarter of a second on 100,000 tickets. The
// pairs come in the self-join's order: by the second ticket's place in the
// index (date, line type, id, amount, row), then the first's (id, amount,
// row). Answers false, having sent nothing, when a row in range is not plain
// (the statement's comparisons of such values are left to SQLite).
DwResult<bool> duplicate_pairs_by_pass(Connection& conn, std::string_view start, std::string_view end,
                                       const DuplicatePairSink& sink) {
  static constexpr std::string_view kSql = R"SQL(
        SELECT biz_start_date, line_type, ticket_record_id, amount,
               typeof(line_type) = 'text' AND typeof(ticket_record_id) = 'text'
                   AND typeof(amount) IN ('real', 'null') AS plain
        FROM dwd_ticket_fact
        WHERE biz_start_date >= ?1 AND biz_start_date <= ?2
        ORDER BY biz_start_date, line_type, ticket_record_id, amount, rowid
)SQL";
  struct Row {
    std::string ticket_id;
    std::optional<double> amount;
  };
  struct Pair {
    std::string first, second, line_type;
    double amount;
    std::string date;
  };
  // One day and line type at a time; its ids ascend, so the rows before the
  // first one carrying the second ticket's id are exactly those with a
  // smaller id.
  std::string day, line_type;
  std::vector<Row> group;
  std::vector<Pair> pairs;
  auto pair_group = [&] {
    std::size_t same_id_from = 0;
    for (std::size_t j = 0; j < group.size(); ++j) {
      if (group[j].ticket_id != group[same_id_from].ticket_id) same_id_from = j;
      if (!group[j].amount) continue;
      for (std::size_t i = 0; i < same_id_from; ++i)
        if (group[i].amount && std::fabs(*group[i].amount - *group[j].amount) < 0.01)
          pairs.push_back({group[i].ticket_id, group[j].ticket_id, line_type, *group[i].amount, day});
    }
    group.clear();
  };
  auto text_of = [](sqlite3_stmt* st, int col) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  };
  bool plain = true;
  auto r = for_each_row(
      conn, kSql,
      [&](const Statement& st) {
        if (!plain) return;
        sqlite3_stmt* raw = st.raw();
        if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_int64(raw, 4) == 0) {
          plain = false;
          return;
        }
        const auto row_day = text_of(raw, 0), row_type = text_of(raw, 1);
        if (group.empty() || row_day != day || row_type != line_type) {
          pair_group();
          day = row_day;
          line_type = row_type;
        }
        group.push_back({std::string(text_of(raw, 2)), number_column(st, 3)});
      },
      start, end);
  if (!r) return std::unexpected(r.error());
  if (!plain) return false;
  pair_group();
  for (const auto& p : pairs) sink(p.first, p.second, p.line_type, p.amount, p.date);
  return true;
}

}  // namespace

DwResult<std::vector<LegacyDuplicateGroup>> find_legacy_duplicate_groups(Connection& conn, std::string_view start,
                                                                        std::string_view end) {
  // Keyed by (line type, first ticket's amount, date); groups keep meeting order.
  std::map<std::tuple<std::string, double, std::string>, std::vector<std::string>> groups;
  const DuplicatePairSink add = [&](const std::string& a, const std::string& b, const std::string& type, double amount,
                                    const std::string& date) {
    auto& ids = groups[{type, amount, date}];
    for (const auto* id : {&a, &b})
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  };
  auto passed = duplicate_pairs_by_pass(conn, start, end, add);
  if (!passed) return std::unexpected(passed.error());
  if (!*passed)
    if (auto r = duplicate_pairs_by_statement(conn, start, end, add); !r) return std::unexpected(r.error());
  std::vector<LegacyDuplicateGroup> out;
  for (auto& [key, ids] : groups)
    if (ids.size() >= 2) out.push_back({fmt::format("可能的重复票据（{}张）", ids.size()), std::move(ids)});
  return out;
}

DwResult<std::vector<LegacyAmountDeviationRow>> find_legacy_amount_deviations(Connection& conn,
                                                                             std::string_view start,
                                                                             std::string_view end) {
  // Line types with a dedicated amount rule are left to it: the fact lines the
  // refresh writes for them (folios and ride itineraries have none).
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
              AND line_type NOT IN ('flight', 'train', 'hotel_invoice', 'ride_hailing_invoice')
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
  // nor close a gap, and tickets before the start are never neighbours. Only
  // the first ticket of a day can follow a gap (the others follow a ticket of
  // the same day), so the days are paired first and the two tickets of each
  // gap looked up after: the last ticket of the earlier day, the first of the
  // later one, in the order the window met a day's tickets (ticket id, then
  // line type, destination, refund flag and row, as the line-type date index
  // holds them). The gaps come in day order, which the ORDER BY ... LIMIT
  // keeps for equal gaps, as it kept the window's order.
  static constexpr std::string_view kSql = R"SQL(
        WITH days AS (
            SELECT DISTINCT biz_start_date AS day
            FROM dwd_ticket_fact
            WHERE biz_start_date >= ?1 AND biz_start_date <= ?2
              AND line_type IN ('flight', 'train', 'hotel_invoice')
              {0}
        ),
        day_pairs AS (
            SELECT LAG(day) OVER (ORDER BY day) AS prev_day, day FROM days
        ),
        gaps AS (
            SELECT prev_day, day, CAST((julianday(day) - julianday(prev_day)) AS INTEGER) AS gap_days,
                   (SELECT rowid FROM dwd_ticket_fact
                    WHERE biz_start_date = day_pairs.prev_day AND line_type IN ('flight', 'train', 'hotel_invoice') {0}
                    ORDER BY ticket_record_id DESC, line_type DESC, dest_city DESC{1}, rowid DESC
                    LIMIT 1) AS prev_row,
                   (SELECT rowid FROM dwd_ticket_fact
                    WHERE biz_start_date = day_pairs.day AND line_type IN ('flight', 'train', 'hotel_invoice') {0}
                    ORDER BY ticket_record_id, line_type, dest_city{2}, rowid
                    LIMIT 1) AS curr_row
            FROM day_pairs
            WHERE prev_day IS NOT NULL
              AND CAST((julianday(day) - julianday(prev_day)) AS INTEGER) > 7
        )
        SELECT
            p.ticket_record_id,
            c.ticket_record_id,
            g.prev_day,
            g.day,
            g.gap_days,
            p.line_type,
            c.line_type,
            p.origin_city,
            p.dest_city,
            c.origin_city,
            c.dest_city,
            p.amount,
            c.amount
        FROM gaps g
        CROSS JOIN dwd_ticket_fact p ON p.rowid = g.prev_row
        CROSS JOIN dwd_ticket_fact c ON c.rowid = g.curr_row
        ORDER BY g.gap_days DESC
        LIMIT 20
)SQL";
  const std::string refund = anomaly_detail::refund_filter(conn);
  std::vector<LegacyDateGapRow> out;
  auto r = for_each_row(
      conn,
      fmt::format(fmt::runtime(kSql), refund, refund.empty() ? "" : ", refund_flag DESC",
                  refund.empty() ? "" : ", refund_flag"),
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
