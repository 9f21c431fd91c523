#include "ai/data_retrieval/scene_queries.h"
#include "ai/query/intent.h"
#include "ai/query/slot_filling.h"

#include <array>

namespace kvr::ai::data_retrieval {

namespace {

using Query = QueryOutcome (*)(Connection&, const RetrievalSlots&);
using query::SceneTag;

// The slot word whose type group the slot filling turned into exactly these
// codes ("hotel" -> hotel_invoice, hotel_folio; "ticket" -> six kinds), if any.
std::optional<std::string_view> slot_word_of(const std::vector<std::string>& codes) {
  for (const auto& [word, group] : query::shared_slot_filler().ticket_type_groups)
    if (group == codes) return word;
  return std::nullopt;
}

}  // namespace

QueryOutcome retrieve_by_ticket_type(Connection& conn, const RetrievalSlots& slots) {
  const auto& types = slots.ticket_type;
  if (types.empty()) return query_recent_tickets(conn, slots);
  // Route on the word the question used: a hotel question covers invoices
  // and folios together; a word naming several kinds at once ("票据",
  // "发票", "交通费") lists them all rather than the first kind's query.
  if (const auto word = slot_word_of(types)) {
    if (*word == "hotel") return query_hotel_tickets(conn, slots);
    if (types.size() > 1) return query_recent_tickets(conn, slots);
  }
  // "dining" is the slot filling's code for dining questions, "food" the
  // older one; both reach the dining query.
  static constexpr std::array<std::pair<std::string_view, Query>, 8> kMembers{{
      {"hotel", &query_hotel_tickets},
      {"hotel_invoice", &query_hotel_invoice_tickets},
      {"hotel_folio", &query_hotel_folio_tickets},
      {"flight", &query_flight_tickets},
      {"train", &query_train_tickets},
      {"food", &query_dining_tickets},
      {"dining", &query_dining_tickets},
      {"ride_hailing", &query_ride_hailing_tickets},
  }};
  for (const auto& [code, member] : kMembers)
    for (const auto& t : types)
      if (t == code) return member(conn, slots);
  return query_recent_tickets(conn, slots);
}

QueryOutcome retrieve_by_scene(Connection& conn, std::size_t scene, const RetrievalSlots& slots) {
  // Position = scene order A1..D3; the single-ticket scenes route like B1.
  static constexpr std::array<Query, 16> kRoutes{
      &retrieve_by_ticket_type,  &retrieve_by_ticket_type,  &retrieve_by_ticket_type,  &retrieve_by_ticket_type,
      &retrieve_by_ticket_type,  &query_ticket_statistics,  &query_monthly_comparison, &query_duplicate_invoices,
      &query_trip_clusters,      &query_ticket_statistics,  &query_monthly_comparison, &query_duplicate_invoices,
      &query_ticket_statistics,  &query_ticket_statistics,  &query_monthly_comparison, &query_duplicate_invoices,
  };
  static_assert(static_cast<std::size_t>(SceneTag::B1) == 4 && static_cast<std::size_t>(SceneTag::C1) == 8 &&
                static_cast<std::size_t>(SceneTag::D3) == 15);
  return kRoutes[scene < kRoutes.size() ? scene : static_cast<std::size_t>(SceneTag::B1)](conn, slots);
}

RetrievalSlots retrieval_slots(const query::FilledSlots& filled) {
  RetrievalSlots s;
  s.ticket_type = filled.ticket_types;
  if (filled.time_range) s.time = std::make_pair(filled.time_range->start_date, filled.time_range->end_date);
  s.city = filled.city;
  s.dimension = filled.dimension;
  return s;
}

}  // namespace kvr::ai::data_retrieval
