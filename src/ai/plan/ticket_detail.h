// One ticket as the insight answers show it: a warehouse fact row completed
// with its trip, stay and purchaser details. Shared by the planner's reads,
// the data retrieval and the presentation.
#pragma once

#include "util/json_reader.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kvr::ai::plan {

// Three texts are required (ticket_record_id, line_type, biz_date) and the other 24 members may be
// absent. It holds the 22 members of TicketListItem plus both provinces, stay_nights, invoice_code
// and source_id, but in a different order: refund_flag is at index 24 here and 16 there, so array
// forms of the two can't be exchanged.
struct TicketDetail {
  std::string ticket_record_id;
  std::string line_type;
  std::optional<std::string> ticket_name;
  std::string biz_date;
  std::optional<std::string> end_date;
  // Absent is not the same as 0. A NaN or infinite amount is written as null, so it comes back as
  // absent after a round trip.
  std::optional<double> amount;
  std::optional<std::string> origin_city;
  std::optional<std::string> dest_city;
  std::optional<std::string> origin_province;
  std::optional<std::string> dest_province;
  std::optional<std::string> start_location;
  std::optional<std::string> end_location;
  std::optional<std::string> service_provider;
  std::optional<std::string> flight_train_number;
  std::optional<std::string> hotel_name;
  std::optional<std::int32_t> stay_nights;
  std::optional<std::string> departure_time;
  std::optional<std::string> arrival_time;
  std::optional<std::string> invoice_code;
  std::optional<std::string> invoice_number;
  std::optional<std::string> created_at;
  // May hold ill-formed UTF-8; serialize() repairs the JSON copy and leaves this member unchanged.
  std::optional<std::string> ocr_content;
  std::optional<std::string> local_path;
  std::optional<std::string> source_id;
  std::optional<std::string> refund_flag;
  std::optional<std::string> purchaser_name;
  std::optional<std::string> purchaser_tax_id;
  // Compares all 27 members; two absent values are equal, while a NaN amount makes a ticket
  // unequal even to itself.
  bool operator==(const TicketDetail&) const = default;

  // The 27 keys in field order, absent values and non-finite amounts null.
  nlohmann::ordered_json serialize() const;
};

// Kept in the header because serialize() writes with it and the timeline readers read with it, in
// separate source files. constexpr makes it implicitly inline, so several sources may include it.
constexpr auto json_record(std::type_identity<TicketDetail>) {
  using namespace kvr::util::json;
  using T = TicketDetail;
  // A member added to the struct but not here still compiles, yet is neither written nor read. The
  // order sets both the key order of the output and the array positions, so an entry put in the
  // middle shifts all later ones.
  return record<T>("TicketDetail", field("ticket_record_id", &T::ticket_record_id), field("line_type", &T::line_type),
                   field("ticket_name", &T::ticket_name), field("biz_date", &T::biz_date),
                   field("end_date", &T::end_date), field("amount", &T::amount), field("origin_city", &T::origin_city),
                   field("dest_city", &T::dest_city), field("origin_province", &T::origin_province),
                   field("dest_province", &T::dest_province), field("start_location", &T::start_location),
                   field("end_location", &T::end_location), field("service_provider", &T::service_provider),
                   field("flight_train_number", &T::flight_train_number), field("hotel_name", &T::hotel_name),
                   field("stay_nights", &T::stay_nights), field("departure_time", &T::departure_time),
                   field("arrival_time", &T::arrival_time), field("invoice_code", &T::invoice_code),
                   field("invoice_number", &T::invoice_number), field("created_at", &T::created_at),
                   field("ocr_content", &T::ocr_content), field("local_path", &T::local_path),
                   field("source_id", &T::source_id), field("refund_flag", &T::refund_flag),
                   field("purchaser_name", &T::purchaser_name), field("purchaser_tax_id", &T::purchaser_tax_id));
}

}  // namespace kvr::ai::plan
