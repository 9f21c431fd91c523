// Readers of the tickets payload: exactly the keys the writer writes, with
// missing or null optionals taken as absent; object or array form.
#include "ai/plan/structured_payload.h"

namespace kvr::ai::plan {

// Tag overload: the argument only carries the type. TicketListItem is its template argument, so
// argument-dependent lookup finds this function from the JSON reader's namespace. The return type
// is deduced, so the definition has to come before its first use.
constexpr auto json_record(std::type_identity<TicketListItem>) {
  using namespace kvr::util::json;
  using T = TicketListItem;
  // The order is the array form's layout: index 5 is amount, 6 origin_city, 7 dest_city. Swapping
  // two entries of the same type still compiles but puts values in the wrong members.
  return record<T>("TicketListItem", field("ticket_record_id", &T::ticket_record_id),
                   field("line_type", &T::line_type), field("ticket_name", &T::ticket_name),
                   field("biz_date", &T::biz_date), field("end_date", &T::end_date), field("amount", &T::amount),
                   field("origin_city", &T::origin_city), field("dest_city", &T::dest_city),
                   field("start_location", &T::start_location), field("end_location", &T::end_location),
                   field("service_provider", &T::service_provider),
                   field("flight_train_number", &T::flight_train_number), field("hotel_name", &T::hotel_name),
                   field("departure_time", &T::departure_time), field("arrival_time", &T::arrival_time),
                   field("invoice_number", &T::invoice_number), field("refund_flag", &T::refund_flag),
                   field("created_at", &T::created_at), field("ocr_content", &T::ocr_content),
                   field("local_path", &T::local_path), field("purchaser_name", &T::purchaser_name),
                   field("purchaser_tax_id", &T::purchaser_tax_id));
}

// The three trailing optionals may also be left off the array form.
constexpr auto json_record(std::type_identity<TicketsStructured>) {
  using namespace kvr::util::json;
  using T = TicketsStructured;
  // Positions 3 to 5 are the optional tail, so a three-element array is enough. To give
  // compliance_check in array form, the two counts before it must hold their places, as null if
  // absent.
  return record<T>("TicketsStructured", field("tickets", &T::tickets), field("total_count", &T::total_count),
                   field("type_distribution", &T::type_distribution),
                   field_or_default("hotel_invoice_scanned", &T::hotel_invoice_scanned),
                   field_or_default("hotel_folio_scanned", &T::hotel_folio_scanned),
                   field_or_default("compliance_check", &T::compliance_check));
}

std::expected<TicketListItem, std::string> TicketListItem::deserialize(const nlohmann::json& value) {
  auto r = util::json::from_json<TicketListItem>(value);
  if (!r) return std::unexpected(r.error().to_string());
  // The reader's result has another error type, so it can't be returned as it is; the move spares
  // copying the row's strings.
  return std::move(*r);
}

// Each ticket is read through the TicketListItem record above, so one bad row fails the whole
// payload. total_count is taken as sent, not compared with the number of tickets.
std::expected<TicketsStructured, std::string> TicketsStructured::deserialize(const nlohmann::json& value) {
  auto r = util::json::from_json<TicketsStructured>(value);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace kvr::ai::plan
