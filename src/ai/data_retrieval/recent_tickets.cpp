/*
 * Lists recent tickets and merges record rows into a details array. The listing leaves type,
 * liveness and order to SQL and tests OCR date and city row by row while stepping. The merge needs
 * no database: it knows a repeat by the record id read from each JSON row.
 */
#include "ai/data_retrieval/scene_queries.h"
#include "ai/data_retrieval/ticket_frame.h"
#include "ai/ocr_parser.h"

#include <unordered_set>

namespace kvr::ai::data_retrieval {

namespace {

// The pointer refers into the row itself and holds only while that row is unchanged; null means no
// string id.
const std::string* string_id(const nlohmann::json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("ticket_record_id");
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

QueryOutcome query_recent_tickets(Connection& conn, const RetrievalSlots& slots) {
  frame::Sql sql;
  sql.text =
      "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, at.ocr_content, at.created_at "
      "FROM archive_tickets at WHERE at.deleted_at IS NULL";
  frame::append_ticket_types(sql, slots.ticket_type, true);
  // The cap counts rows before the tests below: of 100 rows read, 30 that pass give a result of
  // 30.
  sql.text += " ORDER BY at.created_at DESC LIMIT 100";
  auto st = frame::start(conn, sql, "Query failed: ");
  if (!st) return std::unexpected(st.error());

  RetrievalResult result;
  result.kind = RetrievalKind::Exact;
  frame::TextRow row(5);
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    // The first three columns must be non-null text, which lets the build below dereference them
    // unchecked.
    if (!frame::read_text_row(*st, row, 3)) continue;
    const auto& ocr = row[3];
    if (slots.time && !frame::ocr_in_range(ocr, *slots.time)) continue;
    if (slots.city && ocr && ocr->find(*slots.city) == std::string::npos) continue;
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *row[0];
    o["ticket_name"] = *row[1];
    o["ticket_type"] = *row[2];
    o["ocr_content"] = frame::text(row[3]);
    o["created_at"] = frame::text(row[4]);
    result.data.push_back(std::move(o));
    ++result.count;
  }
  return result;
}

void merge_unique_details(std::optional<nlohmann::json>& details, const std::vector<nlohmann::json>& rows) {
  if (rows.empty()) return;
  if (!details || !details->is_array()) {
    details = nlohmann::json::array();
    for (const auto& r : rows) details->push_back(r);
    return;
  }
  std::unordered_set<std::string> seen;
  for (const auto& d : *details)
    if (const auto* id = string_id(d)) seen.insert(*id);
  for (const auto& r : rows) {
    // A row without a string id cannot be compared, so it is appended each time.
    if (const auto* id = string_id(r); id && !seen.insert(*id).second) continue;
    details->push_back(r);
  }
}

}  // namespace kvr::ai::data_retrieval
