#include "ai/plan/dw_compliance.h"
#include "ai/plan/dw_ticket_details.h"

#include "ai/plan/anomaly_engine.h"

#include "ai/plan/dw_cluster_details.h"
#include "util/clock.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

// Exact member of a comma list (absent = empty).
std::string member_sql(std::string_view list, std::string_view id) {
  return fmt::format("(',' || COALESCE({}, '') || ',') LIKE ('%,' || {} || ',%')", list, id);
}

std::expected<std::vector<std::string>, std::string> id_list(Connection& conn, const std::string& sql,
                                                             std::string_view start, std::string_view end) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(start, end); !b) return std::unexpected(b.error());
  std::vector<std::string> ids;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    std::string id;
    if (read_required_text(*st, 0, id)) ids.push_back(std::move(id));
  }
  return ids;
}

TicketListItem list_item(TicketDetail d) {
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
  const std::string table = folios_without_invoice ? "hotel_folios" : "hotel_invoices";
  auto scanned = conn.query_int64(fmt::format("SELECT COUNT(*) FROM {} x JOIN dwd_ticket_fact tf ON tf.ticket_record_id = "
                                              "x.ticket_record_id WHERE x.deleted_at IS NULL AND tf.biz_start_date >= ?1 "
                                              "AND tf.biz_start_date <= ?2",
                                              table),
                                  start, end);
  if (!scanned) return std::unexpected(scanned.error());
  std::expected<std::vector<std::string>, std::string> ids;
  if (folios_without_invoice) {
    out.hotel_folio_scanned = scanned->value_or(0);
    ids = id_list(conn,
                  "SELECT hf.ticket_record_id FROM hotel_folios hf JOIN dwd_ticket_fact tf ON tf.ticket_record_id = "
                  "hf.ticket_record_id WHERE hf.deleted_at IS NULL AND tf.biz_start_date >= ?1 AND tf.biz_start_date <= "
                  "?2 AND NOT EXISTS (SELECT 1 FROM hotel_invoices i WHERE i.deleted_at IS NULL AND i.ticket_record_id = "
                  "hf.ticket_record_id) AND NOT EXISTS (SELECT 1 FROM hotel_stays hs WHERE hs.deleted_at IS NULL AND " +
                      member_sql("hs.related_folio_ids", "hf.folio_id") +
                      " AND EXISTS (SELECT 1 FROM hotel_invoices i2 WHERE i2.deleted_at IS NULL AND " +
                      member_sql("hs.related_invoice_ids", "i2.invoice_id") + ")) ORDER BY tf.biz_start_date DESC",
                  start, end);
  } else {
    out.hotel_invoice_scanned = scanned->value_or(0);
    auto found = find_hotel_invoices_without_folio(conn, start, end);
    if (found) ids = std::move(*found);
    else ids = std::unexpected(found.error().text());
  }
  if (!ids) return std::unexpected(ids.error());
  if (ids->size() > keep) ids->resize(keep);
  std::vector<TicketDetail> rows;
  if (!ids->empty()) {
    std::string in;
    for (std::size_t i = 0; i < ids->size(); ++i) in += i == 0 ? "?" : ",?";
    auto st = conn.prepare(fmt::format(
        "SELECT tf.ticket_record_id, tf.line_type, at.ticket_name, tf.biz_start_date, tf.biz_end_date, tf.amount, "
        "tf.origin_city, tf.dest_city, tf.service_provider, tf.flight_train_number, tf.hotel_name, tf.stay_nights, "
        "tf.departure_time, tf.arrival_time, tf.invoice_number, tf.refund_flag, at.created_at, at.ocr_content, "
        "at.local_path FROM dwd_ticket_fact tf LEFT JOIN archive_tickets at ON tf.ticket_record_id = "
        "at.ticket_record_id WHERE tf.ticket_record_id IN ({}) AND at.deleted_at IS NULL ORDER BY tf.biz_start_date DESC",
        in));
    if (!st) return std::unexpected(st.error());
    if (auto b = bind_texts(*st, 1, *ids); !b) return std::unexpected(b.error());
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      // An unreadable row is skipped; the others still count.
      if (auto d = map_ticket_detail_row(*st)) rows.push_back(std::move(*d));
    }
  }
  if (auto f = fill_purchaser_fields(conn, rows); !f) return std::unexpected(f.error().text());
  for (auto& d : rows) out.items.push_back(list_item(std::move(d)));
  out.total_count = static_cast<std::int64_t>(out.items.size());
  return out;
}

}  // namespace kvr::ai::plan
