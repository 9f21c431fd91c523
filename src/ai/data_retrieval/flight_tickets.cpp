#include "ai/data_retrieval/ticket_frame.h"
#include "ai/ocr_parser.h"

namespace kvr::ai::data_retrieval {

QueryOutcome query_flight_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Member m;
  m.select =
      "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, ft.departure_date, ft.total_amount, ft.origin, "
      "ft.destination, at.ocr_content, at.created_at FROM archive_tickets at "
      "LEFT JOIN flight_tickets ft ON at.ticket_record_id = ft.ticket_record_id "
      "WHERE at.deleted_at IS NULL AND at.ticket_type IN ('飞机行程单', '机票', 'flight_itinerary')";
  m.range_condition =
      " AND ft.departure_date IS NOT NULL AND ((ft.departure_date >= ?1 AND ft.departure_date <= ?2) OR "
      "at.ocr_content IS NOT NULL)";
  m.order_by = " ORDER BY COALESCE(ft.departure_date, at.created_at) DESC";
  m.columns = 9;
  m.keep = [](const frame::TextRow& r, const frame::Range& range) {
    if (!r[3]) return false;
    return frame::in_range(*r[3], range) || frame::ocr_in_range(r[7], range);
  };
  m.build = [](const frame::TextRow& r) {
    const OcrTextFields f = r[7] ? parse_ocr_text_fields(*r[7]) : OcrTextFields{};
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *r[0];
    o["ticket_name"] = *r[1];
    o["ticket_type"] = *r[2];
    o["departure_date"] = frame::text(r[3]);
    o["total_amount"] = frame::text(r[4]);
    o["origin"] = frame::text(r[5]);
    o["destination"] = frame::text(r[6]);
    o["extracted_date"] = frame::extracted(r[3], f.date);
    o["extracted_amount"] = frame::extracted(r[4], f.amount);
    o["extracted_departure_city"] = frame::extracted(r[5], f.departure_city);
    o["extracted_arrival_city"] = frame::extracted(r[6], f.arrival_city);
    o["ocr_content"] = frame::text(r[7]);
    o["created_at"] = frame::text(r[8]);
    return o;
  };
  return frame::run(conn, m, slots);
}

}  // namespace kvr::ai::data_retrieval
