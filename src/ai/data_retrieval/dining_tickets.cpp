/*
 * Describes the dining ticket listing to the shared frame, which runs it. The description holds
 * the columns, the join, the accepted ticket types and two callbacks: one decides whether a row
 * belongs to a date range, the other turns it into JSON. Both address columns by position, so the
 * select list, the column count and the indexes must change together.
 */
#include "ai/data_retrieval/ticket_frame.h"
#include "ai/data_retrieval/ticket_type_values.h"
#include "ai/ocr_parser.h"
#include "util/json_reader.h"

namespace kvr::ai::data_retrieval {

QueryOutcome query_dining_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Member m;
  m.select =
      "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, at.ocr_content, at.created_at, di.invoice_code, "
      "di.invoice_number, di.invoice_date, di.purchaser_name, di.purchaser_tax_id, di.seller_name, di.seller_tax_id, "
      "di.total_amount, di.total_amount_cn, di.subtotal_amount, di.tax_amount, di.remarks, di.items_json";
  // The deletion test belongs to the join condition: in a WHERE it would also remove tickets that
  // have no live invoice row.
  m.from =
      " FROM archive_tickets at "
      "LEFT JOIN dining_invoices di ON at.ticket_record_id = di.ticket_record_id AND di.deleted_at IS NULL";
  m.types = ticket_type_forms("dining");
  m.date_column = "di.invoice_date";
  m.order_key = "COALESCE(di.invoice_date, at.created_at)";
  m.columns = 18;
  m.keep = [](const frame::TextRow& r, const frame::Range& range) {
    // A row without an invoice date is refused even if its OCR text has a date in range. With an
    // invoice date, either of the two dates may match.
    if (!r[7]) return false;
    return frame::in_range(*r[7], range) || frame::ocr_in_range(r[3], range);
  };
  m.build = [](const frame::TextRow& r) {
    const OcrTextFields f = r[3] ? parse_ocr_text_fields(*r[3]) : OcrTextFields{};
    // Stays null when the list is absent or does not parse; the ticket itself is still returned.
    nlohmann::json items = nullptr;
    if (r[17]) {
      // Depth-checked reader: the stored list came from a document.
      if (auto parsed = util::json::parse_nlohmann(*r[17])) items = std::move(*parsed);
    }
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *r[0];
    o["ticket_name"] = *r[1];
    o["ticket_type"] = *r[2];
    o["invoice_code"] = frame::text(r[5]);
    o["invoice_number"] = frame::text(r[6]);
    o["invoice_date"] = frame::text(r[7]);
    o["purchaser_name"] = frame::text(r[8]);
    o["purchaser_tax_id"] = frame::text(r[9]);
    o["seller_name"] = frame::text(r[10]);
    o["seller_tax_id"] = frame::text(r[11]);
    o["total_amount"] = frame::text(r[12]);
    o["total_amount_cn"] = frame::text(r[13]);
    o["subtotal_amount"] = frame::text(r[14]);
    o["tax_amount"] = frame::text(r[15]);
    o["remarks"] = frame::text(r[16]);
    o["items"] = std::move(items);
    o["extracted_date"] = frame::extracted(r[7], f.date);
    o["extracted_amount"] = frame::extracted(r[12], f.amount);
    o["ocr_content"] = frame::text(r[3]);
    o["created_at"] = frame::text(r[4]);
    return o;
  };
  return frame::run(conn, m, slots);
}

}  // namespace kvr::ai::data_retrieval
