/*
 * Keeps the code name and Chinese label of the mail categories in one table, and finds a category
 * from its code by an exact, case-sensitive search.
 */
#include "email/email_type.h"

namespace kvr::email {
namespace {
struct Names {
  std::string_view code, chinese;
};
// Indexed by the enum's numeric value, so the rows must follow the order of EmailType's
// enumerators, starting at 0.
constexpr Names kNames[] = {{"HotelInvoice", "酒店发票"}, {"HotelFolio", "酒店水单"}, {"TrainTicket", "火车票"},
                            {"FlightTicket", "机票"},     {"Itinerary", "行程单"},    {"DiningInvoice", "餐饮发票"},
                            {"RideHailing", "网约车"},    {"OtherTicket", "其他票据"}, {"NonTicket", "非票据邮件"}};
}  // namespace

std::string_view email_type_code(EmailType t) { return kNames[static_cast<int>(t)].code; }
std::string_view email_type_chinese(EmailType t) { return kNames[static_cast<int>(t)].chinese; }

std::optional<EmailType> email_type_from_code(std::string_view code) {
  for (EmailType t : kEmailTypes)
    if (email_type_code(t) == code) return t;
  return std::nullopt;
}

}  // namespace kvr::email
