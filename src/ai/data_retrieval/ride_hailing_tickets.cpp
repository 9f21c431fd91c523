#include "ai/data_retrieval/ticket_frame.h"
#include "util/text.h"

namespace kvr::ai::data_retrieval {

// The member admits itineraries only: the joined table is the itinerary
// table, whose departure time dates the ticket. So its list is its own,
// not the shared ride-hailing forms (which hold the invoices too).
QueryOutcome query_ride_hailing_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Member m;
  m.select =
      "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, ri.departure_time, ri.total_amount, "
      "at.ocr_content, at.created_at";
  m.from = " FROM archive_tickets at LEFT JOIN ride_hailing_itineraries ri ON at.ticket_record_id = ri.ticket_record_id";
  m.types = {"网约车行程单", "ride_hailing_itinerary"};
  m.range_condition = " AND ri.departure_time IS NOT NULL";
  m.order_key = "COALESCE(ri.departure_time, at.created_at)";
  m.columns = 7;
  m.keep = [](const frame::TextRow& r, const frame::Range& range) {
    if (!r[3]) return false;
    const std::string& t = *r[3];
    // No whole year-first date at the front (short, or the cut splits a
    // character): the row is not tested.
    if (t.size() < 10 || !util::text::is_char_boundary(t, 10)) return true;
    return frame::in_range(std::string_view(t).substr(0, 10), range) || frame::ocr_in_range(r[5], range);
  };
  m.build = [](const frame::TextRow& r) {
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *r[0];
    o["ticket_name"] = *r[1];
    o["ticket_type"] = *r[2];
    o["departure_time"] = frame::text(r[3]);
    o["total_amount"] = frame::text(r[4]);
    o["ocr_content"] = frame::text(r[5]);
    o["created_at"] = frame::text(r[6]);
    return o;
  };
  return frame::run(conn, m, slots);
}

}  // namespace kvr::ai::data_retrieval
