/*
 * Builds the hotel compliance list in one of two modes over the whole span of business start dates
 * in the fact table. The span is read first, since both modes use it as their date range. Folio
 * mode reads folio details that already carry an invoice flag and keeps the unflagged ones.
 * Invoice mode gets ids from the anomaly search and then loads their fact rows. Both paths end in
 * the same detail rows, which get purchaser fields and are then moved into list items.
 */
#include "ai/plan/dw_compliance.h"
#include "ai/plan/dw_folio_details.h"
#include "ai/plan/dw_ticket_details.h"

#include "ai/plan/anomaly_engine.h"

#include "ai/plan/dw_cluster_details.h"
#include "util/clock.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

// The fact rows of the listed invoices' tickets, newest first; an unreadable
// row is skipped, the others still count.
std::expected<std::vector<TicketDetail>, std::string> invoice_rows(Connection& conn,
                                                                   const std::vector<std::string>& ids) {
  std::vector<TicketDetail> rows;
  if (ids.empty()) return rows;
  // One marker for each id, so the text of the statement varies with the list; bind_texts fills
  // them from parameter 1 in the same order.
  const std::string in = placeholders(ids.size());
  // The LEFT JOIN keeps a fact row that has no archive ticket: its `at` columns are NULL, which
  // also passes the deleted_at test. map_ticket_detail_row reads the columns by position, so their
  // order here must match it.
  auto st = conn.prepare(fmt::format(
      "SELECT tf.ticket_record_id, tf.line_type, at.ticket_name, tf.biz_start_date, tf.biz_end_date, tf.amount, "
      "tf.origin_city, tf.dest_city, tf.service_provider, tf.flight_train_number, tf.hotel_name, tf.stay_nights, "
      "tf.departure_time, tf.arrival_time, tf.invoice_number, tf.refund_flag, at.created_at, at.ocr_content, "
      "at.local_path FROM dwd_ticket_fact tf LEFT JOIN archive_tickets at ON tf.ticket_record_id = "
      "at.ticket_record_id WHERE tf.ticket_record_id IN ({}) AND at.deleted_at IS NULL ORDER BY tf.biz_start_date DESC",
      in));
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_texts(*st, 1, ids); !b) return std::unexpected(b.error());
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    if (auto d = map_ticket_detail_row(*st)) rows.push_back(std::move(*d));
  }
  return rows;
}

TicketListItem list_item(TicketDetail d) {
  // Filled by position, so the order must follow TicketListItem's fields. The strings are moved
  // out, which is why `d` is taken by value.
  return TicketListItem{std::move(d.ticket_record_id), std::move(d.line_type),      std::move(d.ticket_name),
                        std::move(d.biz_date),         std::move(d.end_date),       d.amount,
                        std::move(d.origin_city),      std::move(d.dest_city),      std::move(d.start_location),
                        std::move(d.end_location),     std::move(d.service_provider), std::move(d.flight_train_number),
                        std::move(d.hotel_name),       std::move(d.departure_time), std::move(d.arrival_time),
                        std::move(d.invoice_number),   std::move(d.refund_flag),    std::move(d.created_at),
                        std::move(d.ocr_content),      std::move(d.local_path),     std::move(d.purchaser_name),
                        std::move(d.purchaser_tax_id)};
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> fact_date_span(Connection& conn) {
  auto st = conn.prepare(
      "SELECT MIN(biz_start_date), MAX(biz_start_date) FROM dwd_ticket_fact WHERE biz_start_date IS NOT NULL AND "
      "biz_start_date != ''");
  if (!st) return std::unexpected(st.error());
  // An aggregate without GROUP BY gives one row even when no fact row matches; both columns are
  // then NULL and both ends become today.
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  const std::string today = util::Clock::local_today();
  std::optional<std::string> lo, hi;
  if (*has && (!read_optional_text(*st, 0, lo) || !read_optional_text(*st, 1, hi)))
    return std::unexpected(std::string("invalid type of biz_start_date"));
  return std::pair{lo.value_or(today), hi.value_or(today)};
}

std::expected<HotelComplianceResult, std::string> query_hotel_compliance(std::optional<std::uint32_t> limit,
                                                                         Connection& conn,
                                                                         bool folios_without_invoice) {
  auto span = fact_date_span(conn);
  if (!span) return std::unexpected(span.error());
  const auto& [start, end] = *span;
  const std::uint32_t keep = limit.value_or(200);
  HotelComplianceResult out;
  std::vector<TicketDetail> rows;
  if (folios_without_invoice) {
    // Folios have no fact rows: they are counted and listed by their own dates.
    auto folios = folio_details(conn, start, end);
    if (!folios) return std::unexpected(folios.error().text());
    // Counted before the filter, so folios that have an invoice are included.
    out.hotel_folio_scanned = static_cast<std::int64_t>(folios->size());
    for (auto& f : *folios)
      if (!f.has_invoice && rows.size() < keep) rows.push_back(std::move(f.row));
  } else {
    auto scanned = conn.query_int64(
        "SELECT COUNT(*) FROM hotel_invoices x JOIN dwd_ticket_fact tf ON tf.ticket_record_id = x.ticket_record_id "
        "WHERE x.deleted_at IS NULL AND tf.biz_start_date >= ?1 AND tf.biz_start_date <= ?2",
        start, end);
    if (!scanned) return std::unexpected(scanned.error());
    out.hotel_invoice_scanned = scanned->value_or(0);
    auto ids = find_hotel_invoices_without_folio(conn, start, end);
    if (!ids) return std::unexpected(ids.error().text());
    // The cut comes before the read, so the date order of invoice_rows applies only among the ids
    // kept here.
    if (ids->size() > keep) ids->resize(keep);
    auto read = invoice_rows(conn, *ids);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }
  if (auto f = fill_purchaser_fields(conn, rows); !f) return std::unexpected(f.error().text());
  for (auto& d : rows) out.items.push_back(list_item(std::move(d)));
  // Counts the listed items after the limit: with 350 matches and no limit given, this is 200.
  out.total_count = static_cast<std::int64_t>(out.items.size());
  return out;
}

}  // namespace kvr::ai::plan
