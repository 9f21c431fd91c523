/*
 * Guesses a ticket's kind from its file name alone, by substring tests on a lower-cased copy. The
 * tests overlap, so their order decides: hotel invoices are taken out first, then the broad hotel
 * folio test runs, then the narrower trades. A separate, shorter test tells invoice from itinerary
 * for ride-hailing files and can answer with none.
 */
#include "ticket_classifier/file_kind.h"

#include "ticket_classifier/word_tests.h"
#include "util/substring.h"
#include "util/text.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace kvr::ticket_classifier {
namespace {

using Words = std::initializer_list<std::string_view>;

bool is_hotel_folio_name(std::string_view n) {
  if (has(n, "酒店水单") || (has(n, "酒店") && has(n, "水单"))) return true;
  if (has_any(n, {"水单", "folio", "酒店账单"})) return true;
  if (has(n, "酒店") && has_any(n, {"账单", "消费", "明细", "结算"})) return true;
  if (has_any(n, {"希尔顿", "欢朋", "万豪", "洲际", "如家", "汉庭", "七天", "7天", "桔子", "全季", "亚朵", "智选假日",
                  "假日酒店", "维也纳", "维也纳酒店"}))
    return true;
  // A bare 酒店 counts as a folio unless the name speaks of an invoice or a meal: 「酒店餐费.pdf」 gets
  // false here and goes on to the dining test.
  return has(n, "酒店") && !has_any(n, {"发票", "餐饮", "餐费"});
}

}  // namespace

std::string_view ticket_type_code_of_kind(TicketFileKind kind) {
  // Indexed by kind, so the order must follow the numbers of the kind constants; 9 and above fall
  // past the end.
  constexpr std::string_view codes[] = {"hotel_invoice",          "hotel_folio",  "dining_invoice",
                                        "ride_hailing_invoice",   "ride_hailing_itinerary", "taxi_receipt",
                                        "train_ticket",           "flight_itinerary", "toll_invoice"};
  return kind < std::size(codes) ? codes[kind] : "other";
}

TicketFileKind classify_ticket_type_by_filename(std::string_view file_name) {
  const std::string n = util::text::to_lower(file_name);
  // Must run before the folio test, whose last line would claim 「酒店_dzfp_1.pdf」 for its 酒店 alone.
  if (has(n, "酒店发票") || (has(n, "发票") && has_any(n, {"酒店", "宾馆", "旅馆", "民宿"})) ||
      (has(n, "酒店") && has_any(n, {"dzfp", "_fp_"})))
    return kHotelInvoiceKind;
  if (is_hotel_folio_name(n)) return kHotelFolioKind;
  if (has_any(n, {"餐饮发票", "餐饮", "餐费", "饭店"})) return kDiningInvoiceKind;
  if (has(n, "网约车发票") || (has(n, "网约车") && has(n, "发票"))) return kRideHailingInvoiceKind;
  if (has(n, "网约车行程单") || (has(n, "网约车") && has(n, "行程单"))) return kRideHailingItineraryKind;
  if (has_any(n, {"出租车票", "出租"})) return kTaxiReceiptKind;
  if (has_any(n, {"火车票", "火车", "高铁"})) return kTrainTicketKind;
  if (has_any(n, {"飞机行程单", "机票", "飞机", "航空", "电子客票", "air_itinerary", "air-itinerary", "flight_itinerary",
                  "flight-itinerary", "e_itinerary", "e-itinerary"}) ||
      (has(n, "itinerary") && has_any(n, {"air", "flight", "客票"})))
    return kFlightItineraryKind;
  if (has_any(n, {"路桥费", "过路费", "过桥费"})) return kTollInvoiceKind;
  return kUnrecognisedKind;
}

std::optional<TicketFileKind> classify_invoice_or_itinerary_name(std::string_view file_name) {
  const std::string n = util::text::to_lower(file_name);
  const bool invoice = has_any(n, {"发票", "fp", "dzfp", "e-invoice", "electronic_invoice"});
  // Invoice words win over itinerary words: 「行程单_发票.pdf」 gives 3, 「行程单.pdf」 gives 4.
  if (has_any(n, {"行程单", "行程", "itinerary"})) return invoice ? kRideHailingInvoiceKind : kRideHailingItineraryKind;
  if (invoice) return kRideHailingInvoiceKind;
  if (has(n, "trip")) return kRideHailingItineraryKind;
  return std::nullopt;
}

}  // namespace kvr::ticket_classifier
