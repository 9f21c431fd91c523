/*
 * Chooses between the two flight parsers by counting marker phrases in the text. A recognised
 * layout runs its own parser alone; an unrecognised one may run both, and their records are
 * compared by usability and merged as a last step.
 */
#include "pdf_extractor/flight_dispatch.h"

#include "logger/logger.h"
#include "pdf_extractor/flight_cits.h"
#include "pdf_extractor/flight_record.h"
#include "pdf_extractor/flight_standard.h"
#include "pdf_extractor/text_helpers.h"
#include "util/regex.h"

#include <fmt/format.h>

namespace kvr::pdf_extractor {

std::string_view flight_layout_name(FlightDocumentLayout layout) {
  switch (layout) {
    case FlightDocumentLayout::StandardEInvoice: return "StandardEInvoice";
    case FlightDocumentLayout::Cits: return "Cits";
    case FlightDocumentLayout::Unknown: break;
  }
  return "Unknown";
}

FlightDocumentLayout detect_flight_document_layout(std::string_view input) {
  const std::string text = collapse_spaces_and_tabs(input);
  const auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  // A pair counts once, and only when both of its phrases occur. The title with 承运人 and 航班号 scores
  // 2 and is standard; the title alone scores 1 and falls through to the agency test.
  const int standard = int(has("航空运输电子客票行程单")) + int(has("旅客姓名") && has("电子客票号码")) +
                       int(has("承运人") && has("航班号"));
  if (standard >= 2) return FlightDocumentLayout::StandardEInvoice;
  const int agency = int(has("Origin") && has("Destination")) +
                     int(KVR_REGEX(kAgencyTicketNumber, R"(781-\d+)").is_match(text)) +
                     int(has("TA NO") || has("DEPT CODE"));
  return agency >= 1 ? FlightDocumentLayout::Cits : FlightDocumentLayout::Unknown;
}

ParsedFlightTicket parse_flight_itinerary_pdf(std::string_view text) {
  const FlightDocumentLayout layout = detect_flight_document_layout(text);
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("[PDF提取-机票] format={}", flight_layout_name(layout)); });
  if (layout == FlightDocumentLayout::Cits) return parse_cits_flight_itinerary(text);
  ParsedFlightTicket standard = parse_standard_flight_einvoice(text);
  // A recognised standard document returns here even when its record is not usable; the agency
  // parser is a fallback for Unknown only.
  if (layout == FlightDocumentLayout::StandardEInvoice || flight_record_is_usable(standard)) return standard;
  ParsedFlightTicket agency = parse_cits_flight_itinerary(text);
  if (flight_record_is_usable(agency)) return agency;
  // Values the standard parser found take precedence, and the agency record fills the blanks.
  fill_missing_flight_fields(standard, agency);
  return standard;
}

}  // namespace kvr::pdf_extractor
