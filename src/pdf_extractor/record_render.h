// Parsed records rendered back as label-and-value text (the text that stands
// for a ticket's recognised content). Lines joined by "\n", none at the end;
// only present fields give a line.
#pragma once

#include "pdf_extractor/folio_record.h"
#include "pdf_extractor/parsed_flight.h"

#include <string>

namespace kvr::pdf_extractor {

std::string render_hotel_folio_text(const ParsedHotelFolio& folio);
std::string render_flight_ticket_text(const ParsedFlightTicket& ticket);

}  // namespace kvr::pdf_extractor
