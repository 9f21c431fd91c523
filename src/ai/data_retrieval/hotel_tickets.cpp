#include "ai/data_retrieval/ticket_frame.h"
#include "ai/data_retrieval/ticket_type_values.h"
#include "ai/ocr_parser.h"

namespace kvr::ai::data_retrieval {

namespace {

using frame::Range;
using frame::TextRow;

// The stay of each folio: stays list their folios in related_folio_ids, so
// the lists are split once into (folio, stay) pairs; a folio in several
// stays takes a live one first, then the smallest stay id, so a ticket yields
// one row. Only lists with a comma go through the recursive split; a list
// without one is its one trimmed id. The pairs are joined to the folio rows
// inside the view: a folio id that no row has never matches the outer join
// anyway, but the planner takes a recursive split for a few rows and would
// scan the view once per folio, while joined to the folio table it indexes
// the view once.
#define KVR_STAY_RANK "(CASE WHEN deleted_at IS NULL THEN '0' ELSE '1' END) || stay_id"
#define KVR_FOLIO_STAY_CTE                                                                                          \
  "WITH RECURSIVE stay_folio(rank_key, stay_start_date, stay_end_date, rest, folio_id) AS (SELECT " KVR_STAY_RANK \
  ", stay_start_date, stay_end_date, related_folio_ids || ',', NULL FROM hotel_stays "                              \
  "WHERE instr(related_folio_ids, ',') > 0 UNION ALL SELECT rank_key, stay_start_date, stay_end_date, "             \
  "substr(rest, instr(rest, ',') + 1), trim(substr(rest, 1, instr(rest, ',') - 1)) FROM stay_folio "                \
  "WHERE rest != ''), folio_pair(rank_key, stay_start_date, stay_end_date, folio_id) AS (SELECT " KVR_STAY_RANK    \
  ", stay_start_date, stay_end_date, trim(related_folio_ids) FROM hotel_stays "                                    \
  "WHERE instr(related_folio_ids, ',') = 0 UNION ALL SELECT rank_key, stay_start_date, stay_end_date, folio_id "    \
  "FROM stay_folio WHERE folio_id IS NOT NULL), folio_stay AS (SELECT f.folio_id AS folio_id, "                     \
  "MIN(p.rank_key) AS rank_key, p.stay_start_date, p.stay_end_date FROM folio_pair p "                             \
  "JOIN hotel_folios f ON f.folio_id = p.folio_id WHERE p.folio_id != '' GROUP BY f.folio_id) "

bool is_type(const std::optional<std::string>& type, const std::vector<std::string_view>& names) {
  for (auto n : names)
    if (type && *type == n) return true;
  return false;
}

}  // namespace

QueryOutcome query_hotel_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Member m;
  m.select = std::string(KVR_FOLIO_STAY_CTE) +
             "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, at.ocr_content, "
             "at.created_at, hi.invoice_date, hs.stay_start_date, hs.stay_end_date";
  m.from =
      " FROM archive_tickets at "
      "LEFT JOIN hotel_invoices hi ON at.ticket_record_id = hi.ticket_record_id "
      "LEFT JOIN hotel_folios hf ON at.ticket_record_id = hf.ticket_record_id AND hf.deleted_at IS NULL "
      "LEFT JOIN folio_stay hs ON hs.folio_id = hf.folio_id";
  m.types = ticket_type_forms("hotel");
  // No key: newest archived first straight off the deleted/created index,
  // which lets the walk stop at the cap.
  m.columns = 8;
  m.cap = 200;
  m.keep = [invoice = ticket_type_forms("hotel_invoice"), folio = ticket_type_forms("hotel_folio")](
               const TextRow& r, const Range& range) {
    if (is_type(r[2], invoice) && r[5]) return frame::in_range(*r[5], range);
    if (is_type(r[2], folio) && r[6] && r[7])
      return *r[6] <= range.second && *r[7] >= range.first;
    return frame::ocr_in_range(r[3], range);
  };
  m.build = [](const TextRow& r) {
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *r[0];
    o["ticket_name"] = *r[1];
    o["ticket_type"] = *r[2];
    o["invoice_date"] = frame::text(r[5]);
    o["stay_start_date"] = frame::text(r[6]);
    o["stay_end_date"] = frame::text(r[7]);
    o["ocr_content"] = frame::text(r[3]);
    return o;
  };
  return frame::run(conn, m, slots);
}

QueryOutcome query_hotel_invoice_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Member m;
  m.select =
      "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, hi.invoice_date, hi.total_amount, "
      "hi.purchaser_name, hi.seller_name, at.ocr_content, at.created_at";
  m.from = " FROM archive_tickets at LEFT JOIN hotel_invoices hi ON at.ticket_record_id = hi.ticket_record_id";
  m.types = ticket_type_forms("hotel_invoice");
  m.date_column = "hi.invoice_date";
  m.order_key = "COALESCE(hi.invoice_date, at.created_at)";
  m.columns = 9;
  m.keep = [](const TextRow& r, const Range& range) {
    if (!r[3]) return false;
    return frame::in_range(*r[3], range) || frame::ocr_in_range(r[7], range);
  };
  m.build = [](const TextRow& r) {
    const OcrTextFields f = r[7] ? parse_ocr_text_fields(*r[7]) : OcrTextFields{};
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *r[0];
    o["ticket_name"] = *r[1];
    o["ticket_type"] = *r[2];
    o["invoice_date"] = frame::text(r[3]);
    o["total_amount"] = frame::text(r[4]);
    o["purchaser_name"] = frame::text(r[5]);
    o["seller_name"] = frame::text(r[6]);
    o["extracted_date"] = frame::extracted(r[3], f.date);
    o["extracted_amount"] = frame::extracted(r[4], f.amount);
    o["ocr_content"] = frame::text(r[7]);
    o["created_at"] = frame::text(r[8]);
    return o;
  };
  return frame::run(conn, m, slots);
}

QueryOutcome query_hotel_folio_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Member m;
  m.select = std::string(KVR_FOLIO_STAY_CTE) +
             "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, hs.stay_start_date, "
             "hs.stay_end_date, hf.total_amount, at.ocr_content, at.created_at";
  m.from =
      " FROM archive_tickets at "
      "LEFT JOIN hotel_folios hf ON at.ticket_record_id = hf.ticket_record_id AND hf.deleted_at IS NULL "
      "LEFT JOIN folio_stay hs ON hs.folio_id = hf.folio_id";
  m.types = ticket_type_forms("hotel_folio");
  m.range_condition = " AND hs.stay_start_date IS NOT NULL";
  m.order_key = "COALESCE(hs.stay_start_date, at.created_at)";
  m.columns = 8;
  m.keep = [](const TextRow& r, const Range& range) {
    if (!r[3]) return false;
    if (!r[4]) return true;
    if (*r[3] <= range.second && *r[4] >= range.first) return true;
    return frame::ocr_in_range(r[6], range);
  };
  m.build = [](const TextRow& r) {
    const OcrTextFields f = r[6] ? parse_ocr_text_fields(*r[6]) : OcrTextFields{};
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *r[0];
    o["ticket_name"] = *r[1];
    o["ticket_type"] = *r[2];
    o["stay_start_date"] = frame::text(r[3]);
    o["stay_end_date"] = frame::text(r[4]);
    o["total_amount"] = frame::text(r[5]);
    o["extracted_date"] = frame::extracted(r[3], f.date);
    o["extracted_amount"] = frame::extracted(r[5], f.amount);
    o["ocr_content"] = frame::text(r[6]);
    o["created_at"] = frame::text(r[7]);
    return o;
  };
  return frame::run(conn, m, slots);
}

}  // namespace kvr::ai::data_retrieval
