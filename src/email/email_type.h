// The mail categories of the rule classifier, in their fixed order, with
// their code names (the JSON text) and Chinese labels.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kvr::email {

enum class EmailType {
  HotelInvoice,
  HotelFolio,
  TrainTicket,
  FlightTicket,
  Itinerary,
  DiningInvoice,
  RideHailing,
  OtherTicket,
  NonTicket,
};

inline constexpr std::array<EmailType, 9> kEmailTypes = {
    EmailType::HotelInvoice, EmailType::HotelFolio,    EmailType::TrainTicket,
    EmailType::FlightTicket, EmailType::Itinerary,     EmailType::DiningInvoice,
    EmailType::RideHailing,  EmailType::OtherTicket,   EmailType::NonTicket};

// "HotelInvoice", ...
std::string_view email_type_code(EmailType t);
// "酒店发票", "酒店水单", "火车票", "机票", "行程单", "餐饮发票", "网约车", "其他票据", "非票据邮件".
std::string_view email_type_chinese(EmailType t);
// The type whose code name is `code` exactly.
std::optional<EmailType> email_type_from_code(std::string_view code);
inline bool is_ticket(EmailType t) { return t != EmailType::NonTicket; }

}  // namespace kvr::email
