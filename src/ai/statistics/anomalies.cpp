#include "ai/statistics/anomalies.h"

#include "ai/statistics/date_place.h"
#include "ai/statistics/trip_clusters.h"
#include "db/invoice_number_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kvr::ai::statistics {

namespace {

std::vector<std::string> split_all(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t p = s.find(sep);
    parts.emplace_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

// Prepares `sql` with the scope bound when it applies; `prefix` leads the
// error text.
std::expected<util::sqlite::Statement, std::string> scoped(util::sqlite::Connection& conn, const std::string& sql,
                                                           const std::optional<std::pair<std::string, std::string>>& range,
                                                           std::string_view prefix) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::string(prefix) + st.error());
  if (range)
    if (auto b = st->bind_all(range->first, range->second); !b) return std::unexpected(std::string(prefix) + b.error());
  return std::move(*st);
}

// Whether two invoice rows (live or not, in the range or not) hold the same
// code number, as GROUP BY judges it: only then can the grouped duplicate
// statement find a group. Grouped straight off the code index, this costs a
// small part of that statement's join and sort. Any doubt (no index, a
// failing step) answers yes, so the grouped statement decides.
bool any_shared_code(util::sqlite::Connection& conn) {
  auto shared = conn.query_int64(
      "SELECT 1 FROM hotel_invoices INDEXED BY idx_hotel_invoices_code_number WHERE invoice_code_number IS NOT NULL "
      "GROUP BY invoice_code_number HAVING COUNT(*) > 1 LIMIT 1");
  return !shared || shared->has_value();
}

// Amounts are read the way the warehouse reads them: thousands separators
// removed before the cast.
constexpr std::string_view kAmount = "CAST(REPLACE(hi.total_amount, ',', '') AS REAL)";

}  // namespace

std::expected<TripAnomalyReport, std::string> detect_anomalies(util::sqlite::Connection& conn,
                                                                const std::optional<std::string>& start,
                                                                const std::optional<std::string>& end) {
  std::optional<std::pair<std::string, std::string>> range;
  if (start && end) range.emplace(*start, *end);
  // created_at is stored in UTC; the page's dates are local days.
  const std::string scope =
      range ? " AND date(at.created_at, 'localtime') >= ?1 AND date(at.created_at, 'localtime') <= ?2" : "";
  TripAnomalyReport out;
  // CROSS JOIN keeps the invoices as the outer loop: without table
  // statistics SQLite would walk every live ticket by the deleted_at index
  // and look each one up among the far fewer invoices.

  if (any_shared_code(conn)) {
    // NOT INDEXED keeps the plan this statement has always had (every
    // invoice in table order, then a sort by code), and with it the order of
    // the ids within a group, now that an index on the code exists.
    auto st = scoped(conn,
                     "SELECT hi.invoice_code_number, GROUP_CONCAT(hi.invoice_id), GROUP_CONCAT(at.ticket_record_id), "
                     "COUNT(*) FROM hotel_invoices hi NOT INDEXED CROSS JOIN archive_tickets at ON hi.ticket_record_id = "
                     "at.ticket_record_id WHERE at.deleted_at IS NULL AND hi.invoice_code_number IS NOT NULL AND "
                     "hi.invoice_code_number NOT IN ('', '_') AND " KVR_INVOICE_NUMBER_NOT_BLANK_SQL("hi.invoice_number") +
                         scope + " GROUP BY hi.invoice_code_number HAVING COUNT(*) > 1",
                     range, "查询重复票据失败: ");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      auto code = st->column_text(0), invoices = st->column_text(1), tickets = st->column_text(2);
      if (!code || !invoices || !tickets) continue;
      out.duplicates.push_back({"hotel_invoice", split_all(*tickets, ','),
                                fmt::format("发票代码 {} 出现 {} 次", *code, split_all(*invoices, ',').size())});
    }
  }

  {
    auto clusters = list_trip_cluster_spans(conn);
    if (!clusters) return std::unexpected("查询出差单元失败: " + clusters.error());
    std::vector<TripClusterSpan> kept;
    for (auto& c : *clusters) {
      if (!c.start_date || !c.end_date) continue;
      if (range && !(*c.start_date >= range->first && *c.start_date <= range->second)) continue;
      kept.push_back(std::move(c));
    }
    std::reverse(kept.begin(), kept.end());
    for (std::size_t i = 1; i < kept.size(); ++i) {
      const std::string& before = *kept[i - 1].end_date;
      const std::string& after = *kept[i].start_date;
      if (before.empty() || after.empty()) continue;
      auto a = split_all(before, '-');
      auto b = split_all(after, '-');
      if (a.size() != 3 || b.size() != 3) continue;
      // Only a forward gap is missing time; a trip that starts before the
      // previous one ends overlaps it.
      const std::int64_t gap =
          date_parts_to_day_number(b[0], b[1], b[2]) - date_parts_to_day_number(a[0], a[1], a[2]);
      if (gap >= 4) out.missing_dates.push_back({before, after, kept[i].city_name, gap});
    }
  }

  const std::string from = " FROM hotel_invoices hi CROSS JOIN archive_tickets at ON hi.ticket_record_id = "
                           "at.ticket_record_id WHERE at.deleted_at IS NULL AND hi.total_amount IS NOT NULL" +
                           scope;
  // One read of the live invoices with an amount gives both the mean (over
  // every numeric amount, in row order) and the rows measured against it.
  struct Invoice {
    std::string ticket;
    double amount;
  };
  std::vector<Invoice> measured;
  double mean = 0;
  {
    auto st = scoped(conn, fmt::format("SELECT hi.invoice_id, at.ticket_record_id, {}{}", kAmount, from), range,
                     "计算平均金额失败: ");
    if (!st) return std::unexpected(st.error());
    double sum = 0;
    std::int64_t n = 0;
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      const int t = st->column_type(2);
      if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) continue;
      const double amount = st->column_double(2).value_or(0);
      sum += amount;
      ++n;
      if (st->column_type(0) == SQLITE_NULL) continue;
      if (auto ticket = st->column_text(1)) measured.push_back({std::move(*ticket), amount});
    }
    mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
  }
  if (mean > 0) {
    for (auto& invoice : measured) {
      const double deviation = std::fabs((invoice.amount - mean) / mean);
      if (deviation > 0.5)
        out.amount_anomalies.push_back({std::move(invoice.ticket), "hotel_invoice", invoice.amount, mean, deviation * 100.0});
    }
    std::stable_sort(out.amount_anomalies.begin(), out.amount_anomalies.end(),
                     [](const AmountAnomaly& a, const AmountAnomaly& b) { return a.deviation_pct > b.deviation_pct; });
  }
  return out;
}

}  // namespace kvr::ai::statistics
