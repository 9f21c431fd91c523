// Reader of a travel agency's English-language flight invoice (invoice number
// after No., 781- ticket numbers, a leg table under an Origin/Destination
// header, TA NO / DEPT CODE / CC CODE / EMP NO references).
#pragma once

#include "pdf_extractor/parsed_flight.h"

#include <string_view>

namespace kvr::pdf_extractor {

// Fills a record from the invoice text; never fails. Values are copied as
// written (no time or amount conversion), except that the leg's day-and-month
// dates (15APR) take the year of the invoice's date ("%Y-%m-%d"; as printed
// when the text holds no full date) and an airport code of origin or
// destination becomes its city (PEK -> 北京; the airport fields keep the
// code). Logs one INFO line and a DEBUG line per value found.
ParsedFlightTicket parse_cits_flight_itinerary(std::string_view text);

}  // namespace kvr::pdf_extractor
