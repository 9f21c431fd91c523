// Reader of the standard air-transport e-ticket itinerary / flight e-invoice
// (Chinese labels), also used on rendered air-ticket OCR lines.
#pragma once

#include "pdf_extractor/parsed_flight.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::pdf_extractor {

// Fills a record from label-and-value text; never fails (unknown values stay
// absent, `currency` is always set). Writes two INFO log lines.
ParsedFlightTicket parse_standard_flight_einvoice(std::string_view text);

// The two-character designator of a flight number shaped like CA1234 / 3U888
// (trimmed, matched as a whole); absent otherwise.
std::optional<std::string> airline_code_from_flight_number(std::string_view flight_number);

}  // namespace kvr::pdf_extractor
