/*
 * Lists flight tickets by handing the shared frame a description of the query, with one callback
 * that tests a row against a date range and one that builds its JSON. Stored flight fields and
 * values parsed from the OCR text both feed the result.
 */
#include "ai/data_retrieval/ticket_frame.h"
#include "ai/ocr_parser.h"

namespace kvr::ai::data_retrieval {

QueryOutcome query_flight_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Member m;
  // Its own list: the shared flight forms also hold "flight_ticket", which
  // this query has never listed.
  m.select =
      "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, ft.departure_date, ft.total_amount, ft.origin, "
      "ft.destination, at.ocr_content, at.created_at";
  // The left join keeps tickets that have no flight row; their flight columns are NULL.
  m.from = " FROM archive_tickets at LEFT JOIN flight_tickets ft ON at.ticket_record_id = ft.ticket_record_id";
  m.types = {"飞机行程单", "机票", "flight_itinerary"};
  m.date_column = "ft.departure_date";
  m.order_key = "COALESCE(ft.departure_date, at.created_at)";
  // Matches the select list, whose positions 0 to 8 the callbacks use.
  m.columns = 9;
  m.keep = [](const frame::TextRow& r, const frame::Range& range) {
    // A departure date must be present, yet it may lie outside the range if the OCR text matches.
    if (!r[3]) return false;
    return frame::in_range(*r[3], range) || frame::ocr_in_range(r[7], range);
  };
  m.build = [](const frame::TextRow& r) {
    // Parsed once per row for the four extracted fields; without OCR text the parsed fields keep
    // their defaults.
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
