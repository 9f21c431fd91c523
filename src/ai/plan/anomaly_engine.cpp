// The anomaly scan: the five rules written inside it and the fixed order in
// which it runs the whole catalogue.
#include "ai/plan/anomaly_engine.h"

#include "ai/plan/anomaly_rules.h"
#include "db/invoice_number_sql.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

using anomaly_detail::collect_findings;
using anomaly_detail::integer_column;
using anomaly_detail::number_column;
using anomaly_detail::text_column;
using util::sqlite::Statement;

// Drops empty pieces, so 'a,,b' gives a and b. The loop condition allows from to equal the length,
// which is where a trailing comma leads; the last piece is then empty and the search for a comma
// ends the loop. Empty input gives an empty list.
std::vector<std::string> split_ids(std::string_view ids) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= ids.size()) {
    const auto comma = ids.find(',', from);
    const auto piece = ids.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

// Invoice code numbers shared by more than one live hotel, dining or
// ride-hailing invoice with a fact in the range. CROSS JOIN keeps the
// invoices as the outer loop: far fewer rows than the facts of a long range.
// Only codes held by two live invoices at all can qualify; they are found
// first from the live-code indexes (whose condition the NOT IN and the
// number test repeat, so the planner can use them), so the facts are looked
// up for those invoices alone. An invoice without a number holds no key: two
// of one code are two invoices. A code's ids keep the
// order hotel, dining, ride-hailing.
Findings duplicate_invoices(Connection& conn, std::string_view start, std::string_view end) {
// One condition text for the three invoice tables, spliced between the raw string pieces by
// literal concatenation. The leading space keeps it apart from the table name in front of it.
#define KVR_KEYED_INVOICE " " KVR_NUMBERED_INVOICE_KEY_CONDITION
  static constexpr std::string_view kSql = R"SQL(
        WITH repeated_codes AS (
            SELECT code FROM (
                SELECT invoice_code_number AS code FROM hotel_invoices)SQL" KVR_KEYED_INVOICE R"SQL(
                UNION ALL
                SELECT invoice_code_number FROM dining_invoices)SQL" KVR_KEYED_INVOICE R"SQL(
                UNION ALL
                SELECT invoice_code_number FROM ride_hailing_invoices)SQL" KVR_KEYED_INVOICE R"SQL(
            )
            GROUP BY code HAVING COUNT(*) > 1
        )
        SELECT invoice_code_number, GROUP_CONCAT(ticket_record_id) AS ids, COUNT(DISTINCT ticket_record_id) AS cnt
        FROM (
            SELECT ticket_record_id, invoice_code_number, biz_date
            FROM (
                SELECT hi.ticket_record_id, hi.invoice_code_number, tf.biz_start_date AS biz_date
                FROM hotel_invoices hi
                CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = hi.ticket_record_id
                WHERE hi.deleted_at IS NULL
                  AND hi.invoice_code_number IS NOT NULL
                  AND hi.invoice_code_number != ''
                  AND hi.invoice_code_number != '_'
                  AND hi.invoice_code_number NOT IN ('', '_')
                  AND hi.invoice_code_number IN (SELECT code FROM repeated_codes)
                UNION ALL
                SELECT di.ticket_record_id, di.invoice_code_number, tf.biz_start_date
                FROM dining_invoices di
                CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = di.ticket_record_id
                WHERE di.deleted_at IS NULL
                  AND di.invoice_code_number IS NOT NULL
                  AND di.invoice_code_number != ''
                  AND di.invoice_code_number != '_'
                  AND di.invoice_code_number NOT IN ('', '_')
                  AND di.invoice_code_number IN (SELECT code FROM repeated_codes)
                UNION ALL
                SELECT ri.ticket_record_id, ri.invoice_code_number, tf.biz_start_date
                FROM ride_hailing_invoices ri
                CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ri.ticket_record_id
                WHERE ri.deleted_at IS NULL
                  AND ri.invoice_code_number IS NOT NULL
                  AND ri.invoice_code_number != ''
                  AND ri.invoice_code_number != '_'
                  AND ri.invoice_code_number NOT IN ('', '_')
                  AND ri.invoice_code_number IN (SELECT code FROM repeated_codes)
            )
            WHERE biz_date >= ?1 AND biz_date <= ?2
        )
        GROUP BY invoice_code_number
        HAVING cnt > 1
)SQL";
#undef KVR_KEYED_INVOICE
  // The repeated codes are found without regard to date, so the count is tested again after the
  // range is applied. If one of two invoices with the same code is dated 2026-05-30 and the other
  // 2026-06-02, a scan of June sees one ticket and reports nothing. The count is of distinct
  // tickets, so two invoices on one ticket do not make a finding either.
  return collect_findings(
      conn, kSql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        auto code = text_column(st, 0);
        auto ids = text_column(st, 1);
        auto cnt = integer_column(st, 2);
        // A row with a missing or wrongly typed value is skipped, not treated as an error; the
        // other rules here do the same.
        if (!code || !ids || !cnt) return;
        out.push_back(make_rule_finding("duplicate_invoice", fmt::format("发票代码+号码 {} 出现 {} 次", *code, *cnt),
                                        split_ids(*ids)));
      },
      start, end);
}

// Folios whose total exceeds their own ticket's invoice total by more than a cent.
Findings folios_above_invoice(Connection& conn, std::string_view start, std::string_view end) {
  // Totals may be text with thousands separators, so commas are removed before the cast; otherwise
  // '1,280.50' would be read as 1. With that invoice and a folio of 1,300.00 the difference is
  // 19.50 and is reported. The margin keeps floating-point remainders from counting as a
  // difference. A ticket with several folios is compared once per folio, so each one above the
  // invoice gives its own finding.
  static constexpr std::string_view kSql = R"SQL(
        SELECT hi.ticket_record_id,
               CAST(REPLACE(hi.total_amount, ',', '') AS REAL) AS invoice_total,
               CAST(REPLACE(hf.total_amount, ',', '') AS REAL) AS folio_total
        FROM hotel_invoices hi
        CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = hi.ticket_record_id
        JOIN hotel_folios hf ON hf.ticket_record_id = hi.ticket_record_id
        WHERE hi.deleted_at IS NULL
          AND hf.deleted_at IS NULL
          AND tf.biz_start_date >= ?1
          AND tf.biz_start_date <= ?2
          AND hi.total_amount IS NOT NULL
          AND hf.total_amount IS NOT NULL
          AND CAST(REPLACE(hf.total_amount, ',', '') AS REAL) - CAST(REPLACE(hi.total_amount, ',', '') AS REAL) > 0.01
)SQL";
  return collect_findings(
      conn, kSql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        auto id = text_column(st, 0);
        auto invoice = number_column(st, 1);
        auto folio = number_column(st, 2);
        if (!id || !invoice || !folio) return;
        out.push_back(make_rule_finding(
            "folio_gt_invoice", fmt::format("水单 ¥{:.2f} 大于发票 ¥{:.2f}（可能部分开票）", *folio, *invoice), {*id}));
      },
      start, end);
}

// Clusters overlapping the range whose transport leaves a city that no leg
// of the cluster comes back to. The first origin and last destination are
// taken in one ordered pass per cluster (ties of date in no defined order),
// and the arrivals are looked up in one set rather than scanned per cluster.
Findings missing_return_tickets(Connection& conn, std::string_view start, std::string_view end) {
  // The range selects clusters, not legs: a cluster that overlaps it brings in all its flights and
  // trains, including those dated outside. The explicit frame is needed because by default
  // LAST_VALUE stops at the current row and its peers. Legs A to B and B to C give first origin A
  // and last destination C with no arrival in A, so the cluster is reported. With A to B, B to A
  // and A to C the ends are the same, but the arrival in A suppresses it.
  static constexpr std::string_view kSql = R"SQL(
        WITH cluster_transport AS (
            SELECT ct.cluster_id,
                   tf.line_type,
                   tf.origin_city,
                   tf.dest_city,
                   tf.biz_start_date
            FROM dwd_cluster_ticket ct
            JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ct.ticket_record_id
            WHERE ct.cluster_start_date <= ?2
              AND ct.cluster_end_date >= ?1
              AND tf.line_type IN ('flight', 'train')
        ),
        cluster_endpoints AS (
            SELECT cluster_id, first_origin, last_dest
            FROM (
                SELECT cluster_id,
                       FIRST_VALUE(origin_city) OVER whole AS first_origin,
                       LAST_VALUE(dest_city) OVER whole AS last_dest,
                       ROW_NUMBER() OVER whole AS n
                FROM cluster_transport
                WINDOW whole AS (PARTITION BY cluster_id ORDER BY biz_start_date
                                 ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)
            )
            WHERE n = 1
        ),
        arrivals AS (
            SELECT DISTINCT cluster_id, dest_city FROM cluster_transport WHERE dest_city IS NOT NULL
        )
        SELECT cluster_id, first_origin, last_dest
        FROM cluster_endpoints
        WHERE first_origin IS NOT NULL
          AND last_dest IS NOT NULL
          AND first_origin != last_dest
          AND NOT EXISTS (
              SELECT 1 FROM arrivals a
              WHERE a.cluster_id = cluster_endpoints.cluster_id
                AND a.dest_city = cluster_endpoints.first_origin
          )
)SQL";
  return collect_findings(
      conn, kSql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        auto cluster = text_column(st, 0);
        auto first = text_column(st, 1);
        auto last = text_column(st, 2);
        if (!cluster || !first || !last) return;
        // The finding concerns the whole cluster, so it carries the cluster id and no ticket ids.
        out.push_back(make_rule_finding(
            "missing_return_ticket", fmt::format("出差单元有去程（{} → {}）但未发现返回 {} 的交通票", *first, *last, *first),
            {}, *cluster));
      },
      start, end);
}

// More than one whole day between consecutive hotel invoices of a cluster.
Findings hotel_stay_gaps(Connection& conn, std::string_view start, std::string_view end) {
  // A stay without an end date counts as ending on its start date. Each stay is compared with the
  // one that starts just before it in the same cluster; the first has no predecessor and is left
  // out. After an end on 2026-06-03, a start on 2026-06-04 gives 1 and passes, while a start on
  // 2026-06-05 gives 2 and is reported. The limit applies to the whole result, not to each
  // cluster, so the 20 widest gaps of the scan are kept.
  static constexpr std::string_view kSql = R"SQL(
        WITH cluster_hotels AS (
            SELECT ct.cluster_id, tf.biz_start_date,
                   COALESCE(NULLIF(tf.biz_end_date, ''), tf.biz_start_date) AS biz_end
            FROM dwd_cluster_ticket ct
            JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ct.ticket_record_id
            WHERE tf.line_type = 'hotel_invoice'
              AND ct.cluster_start_date <= ?2
              AND ct.cluster_end_date >= ?1
        ),
        ordered AS (
            SELECT cluster_id, biz_start_date, biz_end,
                   LAG(biz_end) OVER (PARTITION BY cluster_id ORDER BY biz_start_date) AS prev_end
            FROM cluster_hotels
        )
        SELECT cluster_id, prev_end, biz_start_date,
               CAST((julianday(biz_start_date) - julianday(prev_end)) AS INTEGER) AS gap_days
        FROM ordered
        WHERE prev_end IS NOT NULL
          AND CAST((julianday(biz_start_date) - julianday(prev_end)) AS INTEGER) > 1
        ORDER BY gap_days DESC
        LIMIT 20
)SQL";
  return collect_findings(
      conn, kSql,
      [&](const Statement& st, std::vector<RuleFinding>& out) {
        auto cluster = text_column(st, 0);
        auto prev = text_column(st, 1);
        auto next = text_column(st, 2);
        auto gap = integer_column(st, 3);
        if (!cluster || !prev || !next || !gap) return;
        // The dates shown are the end of the earlier stay and the start of the next, the same two
        // values the day count was taken from.
        out.push_back(make_rule_finding("hotel_stay_gap",
                                        fmt::format("出差单元 {} 住宿间隔 {} 天（{} → {}）", *cluster, *gap, *prev, *next),
                                        {}, *cluster));
      },
      start, end);
}

}  // namespace

// Runs the rules one after another on the same connection and collects their findings in one list,
// whose order is the order of the calls below. The first rule that fails ends the scan with its
// error, and the findings gathered so far are dropped. Rules that need tables or columns a
// database may lack are skipped after a schema check instead of failing.
DwResult<AnomalyScanResult> run_anomaly_scan(Connection& conn, std::string_view start, std::string_view end) {
  // The rules compare dates as text, which is right only for the fixed-width form. An unpadded
  // 2026-6-1 would sort after 2026-10-01 and shift the range without any error, so both bounds are
  // checked before the first query.
  if (auto d = anomaly_detail::parse_ymd_date(start); !d) return std::unexpected(d.error());
  if (auto d = anomaly_detail::parse_ymd_date(end); !d) return std::unexpected(d.error());

  AnomalyScanResult result;
  // Takes one rule's outcome, moves its findings to the end of the shared list and passes an error
  // through. It adds nothing when the rule failed or found nothing.
  auto append = [&](Findings found) -> DwResult<void> {
    if (!found) return std::unexpected(found.error());
    for (auto& f : *found) result.findings.push_back(std::move(f));
    return {};
  };
// Returns from run_anomaly_scan itself when a step fails, which a lambda could not do. The
// variable lives only inside the if, so repeated uses do not clash. Since the macro expands to an
// if statement, an else written after a use would attach to that if and not to an outer one.
#define KVR_SCAN_STEP(expr) \
  if (auto step = (expr); !step) return std::unexpected(step.error())

  KVR_SCAN_STEP(append(duplicate_invoices(conn, start, end)));
  KVR_SCAN_STEP(append(folios_above_invoice(conn, start, end)));
  KVR_SCAN_STEP(append(missing_return_tickets(conn, start, end)));
  {
    // This query is shared and yields bare ticket ids, so the findings are built here, one per
    // invoice.
    auto ids = find_hotel_invoices_without_folio(conn, start, end);
    if (!ids) return std::unexpected(ids.error());
    for (auto& id : *ids) result.findings.push_back(make_rule_finding("hotel_no_folio", "酒店发票未找到关联水单", {id}));
  }
  // Each of the two pairing rules looks for a counterpart in the other table, so both tables must
  // exist before either rule runs.
  if (table_exists(conn, "ride_hailing_invoices") && table_exists(conn, "ride_hailing_itineraries")) {
    KVR_SCAN_STEP(append(find_ride_invoices_without_itinerary(conn, start, end)));
    KVR_SCAN_STEP(append(find_ride_itineraries_without_invoice(conn, start, end)));
    // The amount comparison also needs the invoice total, so it has a check of its own inside the
    // table check.
    if (column_exists(conn, "ride_hailing_invoices", "total_amount"))
      KVR_SCAN_STEP(append(find_ride_amount_mismatches(conn, start, end)));
  }
  KVR_SCAN_STEP(append(hotel_stay_gaps(conn, start, end)));
  KVR_SCAN_STEP(append(find_long_trips_without_transport(conn, start, end)));
  // Overlaps are judged from departure and arrival times; with either column absent the rule is
  // left out and the scan goes on.
  if (column_exists(conn, "dwd_ticket_fact", "departure_time") && column_exists(conn, "dwd_ticket_fact", "arrival_time"))
    KVR_SCAN_STEP(append(find_time_overlap_conflicts(conn, start, end)));
  KVR_SCAN_STEP(append(find_missing_critical_fields(conn, start, end)));
  {
    // The groups are returned twice: as findings in the common list and in their raw form in
    // duplicate_groups. The move has to come after the loop, which still reads them.
    auto groups = find_legacy_duplicate_groups(conn, start, end);
    if (!groups) return std::unexpected(groups.error());
    for (const auto& g : *groups) result.findings.push_back(legacy_duplicate_finding(g));
    result.duplicate_groups = std::move(*groups);
  }
  {
    // Follows the same pattern as the duplicate groups: one finding per gap, then the raw gaps are
    // handed over in date_gaps.
    auto gaps = find_legacy_date_gaps(conn, start, end);
    if (!gaps) return std::unexpected(gaps.error());
    for (const auto& g : *gaps) result.findings.push_back(legacy_date_gap_finding(g));
    result.date_gaps = std::move(*gaps);
  }
  // The nightly rates depend on the stay table, so a database without it gets no such findings,
  // while the route rules below run regardless.
  if (table_exists(conn, "dwd_accommodation_stay"))
    KVR_SCAN_STEP(append(find_hotel_nightly_rate_deviations(conn, start, end)));
  KVR_SCAN_STEP(append(find_flight_route_amount_deviations(conn, start, end)));
  KVR_SCAN_STEP(append(find_train_route_amount_deviations(conn, start, end)));
  {
    // Runs last, so its findings close the list; the raw rows are kept as well, in
    // amount_deviations.
    auto rows = find_legacy_amount_deviations(conn, start, end);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) result.findings.push_back(legacy_amount_deviation_finding(row));
    result.amount_deviations = std::move(*rows);
  }
#undef KVR_SCAN_STEP
  return result;
}

}  // namespace kvr::ai::plan
