// Reader of a travel agency's English-language flight invoice (invoice number
// after No., 781- ticket numbers, a leg table under an Origin/Destination
// header, TA NO / DEPT CODE / CC CODE / EMP NO references).
#pragma once

#include "pdf_extractor/parsed_flight.h"

#include <string_view>

namespace kvr::pdf_extractor {

// Fills a record from the invoice text; never fails. Values are copied as
// written (no date, time or amount conversion). Logs one INFO line and a
// DEBUG line per value found.
ParsedFlightTicket parse_cits_flight_itinerary(std::string_view text);

}  // namespace kvr::pdf_extractor
