#include "ai/data_retrieval/ticket_frame.h"

#include <array>

namespace kvr::ai::data_retrieval {

namespace {

// The newest live archive tickets of any type, for questions whose ticket
// type no per-type query covers.
QueryOutcome recent_archive_tickets(Connection& conn, RetrievalKind kind) {
  frame::Member m;
  m.select =
      "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, at.ocr_content, at.created_at "
      "FROM archive_tickets at WHERE at.deleted_at IS NULL";
  m.order_by = " ORDER BY at.created_at DESC";
  m.columns = 5;
  m.build = [](const frame::TextRow& r) {
    nlohmann::json o = nlohmann::json::object();
    o["ticket_record_id"] = *r[0];
    o["ticket_name"] = *r[1];
    o["ticket_type"] = *r[2];
    o["ocr_content"] = frame::text(r[3]);
    o["created_at"] = frame::text(r[4]);
    return o;
  };
  auto out = frame::run(conn, m, RetrievalSlots{});
  if (out) out->kind = kind;
  return out;
}

}  // namespace

QueryOutcome retrieve_by_ticket_type(Connection& conn, const RetrievalSlots& slots) {
  using Query = QueryOutcome (*)(Connection&, const RetrievalSlots&);
  static constexpr std::array<std::pair<std::string_view, Query>, 7> kMembers{{
      {"hotel", &query_hotel_tickets},
      {"hotel_invoice", &query_hotel_invoice_tickets},
      {"hotel_folio", &query_hotel_folio_tickets},
      {"flight", &query_flight_tickets},
      {"train", &query_train_tickets},
      {"food", &query_dining_tickets},
      {"ride_hailing", &query_ride_hailing_tickets},
  }};
  for (const auto& [keyword, query] : kMembers)
    for (const auto& k : slots.ticket_type)
      if (k == keyword) return query(conn, slots);
  return recent_archive_tickets(conn, RetrievalKind::Exact);
}

// replaced when the scene queries (duplicate invoices, trip clusters by city
// and range, ...) land: until then every multi-ticket, trip and global scene
// gets the newest archive tickets.
QueryOutcome retrieve_by_scene(Connection& conn, std::size_t, const RetrievalSlots&) {
  return recent_archive_tickets(conn, RetrievalKind::Aggregate);
}

}  // namespace kvr::ai::data_retrieval
