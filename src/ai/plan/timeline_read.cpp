/*
 * Reads timeline items and ticket details back from JSON. The strict readers share one template
 * that returns either the complete value or the reader's message, so a single bad element fails a
 * whole list. The collecting reader runs the same template on one element at a time and keeps what
 * can be read.
 */
#include "ai/plan/timeline_read.h"

namespace kvr::ai::plan {

constexpr auto json_record(std::type_identity<TimelineItem>) {
  using namespace kvr::util::json;
  using T = TimelineItem;
  // All 18 entries count in the array form, with ticket_details last at index 17. Its elements are
  // read through the TicketDetail record from ticket_detail.h.
  return record<T>("TimelineItem", field("cluster_id", &T::cluster_id), field("cluster_name", &T::cluster_name),
                   field("start_date", &T::start_date), field("end_date", &T::end_date),
                   field("city_name", &T::city_name), field("origin_city", &T::origin_city),
                   field("distance_km", &T::distance_km), field("total_tickets", &T::total_tickets),
                   field("total_amount", &T::total_amount), field("hotel_nights", &T::hotel_nights),
                   field("transport_type", &T::transport_type), field("transport_number", &T::transport_number),
                   field("departure_time", &T::departure_time), field("arrival_time", &T::arrival_time),
                   field("hotel_name", &T::hotel_name), field("check_out_date", &T::check_out_date),
                   field("stay_nights", &T::stay_nights), field("ticket_details", &T::ticket_details));
}

namespace {

// T may be a record or a vector of records; the error object is flattened to text here, so callers
// need no JSON reader types.
template <class T>
std::expected<T, std::string> read(const nlohmann::json& value) {
  auto r = util::json::from_json<T>(value);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace

std::expected<TimelineItem, std::string> deserialize_timeline_item(const nlohmann::json& value) {
  return read<TimelineItem>(value);
}

std::expected<std::vector<TimelineItem>, std::string> deserialize_timeline_items(const nlohmann::json& value) {
  return read<std::vector<TimelineItem>>(value);
}

std::vector<TimelineItem> collect_readable_timeline_items(const nlohmann::json& value) {
  std::vector<TimelineItem> out;
  // Null or an object gives an empty list, which the caller can't tell from an array without
  // readable items.
  if (!value.is_array()) return out;
  // If the second of three elements is bad, the first and third are returned in order and the
  // error text is dropped. One malformed ticket inside an item loses that whole item.
  for (const auto& element : value)
    if (auto item = read<TimelineItem>(element)) out.push_back(std::move(*item));
  return out;
}

std::expected<TicketDetail, std::string> deserialize_ticket_detail(const nlohmann::json& value) {
  return read<TicketDetail>(value);
}

std::expected<std::vector<TicketDetail>, std::string> deserialize_ticket_details(const nlohmann::json& value) {
  return read<std::vector<TicketDetail>>(value);
}

}  // namespace kvr::ai::plan
