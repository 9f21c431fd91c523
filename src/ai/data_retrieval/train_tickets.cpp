/*
 * Answers a railway-ticket question by describing the query as a frame::Member and leaving the run
 * to frame::run. The SELECT fixes a column order that the date filter and the row builder read by
 * index, so all of them have to change together.
 */
#include "ai/data_retrieval/ticket_frame.h"
#include "ai/data_retrieval/ticket_type_values.h"
#include "ai/ocr_parser.h"
#include "baidu_ocr/train_ticket.h"
#include "db/refund_flag.h"

namespace kvr::ai::data_retrieval {

QueryOutcome query_train_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Member m;
  // The first three columns must be non-null text, which build relies on when it dereferences
  // them. ticket_id at r[15] only tells whether the join found a train row.
  m.select =
      "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, at.ocr_content, at.created_at, tt.train_number, "
      "tt.departure_station, tt.arrival_station, tt.departure_date, tt.departure_time, tt.arrival_time, "
      "tt.passenger_name, tt.seat_type, tt.seat_number, tt.total_amount, tt.ticket_id, tt.refund_flag";
  // The deleted_at test belongs in the ON clause: in a WHERE, a ticket whose only train row is
  // deleted would drop out instead of coming back with null tt columns.
  m.from =
      " FROM archive_tickets at "
      "LEFT JOIN train_tickets tt ON at.ticket_record_id = tt.ticket_record_id AND tt.deleted_at IS NULL";
  m.types = ticket_type_forms("train");
  m.date_column = "tt.departure_date";
  m.order_key = "COALESCE(tt.departure_date, at.created_at)";
  m.columns = 17;
  m.keep = [](const frame::TextRow& r, const frame::Range& range) {
    // Without a departure date the OCR text gets no say. For 2024-03-01 to 2024-03-31, a departure
    // on 2024-04-02 still passes if the first OCR date is 2024-03-30.
    if (!r[8]) return false;
    return frame::in_range(*r[8], range) || frame::ocr_in_range(r[3], range);
  };
  m.build = [](const frame::TextRow& r) {
    const OcrTextFields f = r[3] ? parse_ocr_text_fields(*r[3]) : OcrTextFields{};
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *r[0];
    o["ticket_name"] = *r[1];
    o["ticket_type"] = *r[2];
    o["train_number"] = frame::text(r[5]);
    o["departure_station"] = frame::text(r[6]);
    o["arrival_station"] = frame::text(r[7]);
    o["departure_date"] = frame::text(r[8]);
    o["departure_time"] = frame::text(r[9]);
    o["arrival_time"] = frame::text(r[10]);
    o["passenger_name"] = frame::text(r[11]);
    o["seat_type"] = frame::text(r[12]);
    o["seat_number"] = frame::text(r[13]);
    o["total_amount"] = frame::text(r[14]);
    o["extracted_date"] = frame::extracted(r[8], f.date);
    o["extracted_amount"] = frame::extracted(r[14], f.amount);
    o["extracted_departure_city"] = frame::extracted(r[6], f.departure_city);
    o["extracted_arrival_city"] = frame::extracted(r[7], f.arrival_city);
    // Refunded as the trips read it: the train row's flag, or where the
    // ticket has no train row the flag its text reads (退票费 reads none).
    const std::optional<std::string> flag =
        r[15] ? r[16] : (r[3] ? baidu_ocr::detect_train_refund_status(*r[3]) : std::nullopt);
    o["refund_flag"] = frame::text(flag);
    o["refunded"] = db::is_refunded_flag(flag);
    o["ocr_content"] = frame::text(r[3]);
    o["created_at"] = frame::text(r[4]);
    return o;
  };
  return frame::run(conn, m, slots);
}

}  // namespace kvr::ai::data_retrieval
