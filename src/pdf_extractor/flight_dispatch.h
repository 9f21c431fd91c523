// Flight document layout probe and the dispatcher that picks the parser for a
// flight document's text and keeps the better result.
#pragma once

#include "pdf_extractor/parsed_flight.h"

#include <string_view>

namespace kvr::pdf_extractor {

// "StandardEInvoice", "Cits" or "Unknown".
std::string_view flight_layout_name(FlightDocumentLayout layout);

// Standard markers (two of three) win; otherwise any agency marker gives
// Cits; otherwise Unknown. Tests run on the space-collapsed text.
FlightDocumentLayout detect_flight_document_layout(std::string_view text);

// Parses with the layout's parser; for Unknown the standard record if usable,
// else the agency record if usable, else the standard record completed from
// the agency one. Never fails; logs the layout.
ParsedFlightTicket parse_flight_itinerary_pdf(std::string_view text);

}  // namespace kvr::pdf_extractor
