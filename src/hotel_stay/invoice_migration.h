// Repairs around the stay in which a folio was placed: pulling the hotel
// invoices of the same visit out of other stays, and moving a folio out of a
// stay that has no usable name or city. Caller's connection and transaction.
#pragma once

#include "hotel_stay/stay_records.h"

#include <string_view>

namespace kvr::hotel_stay {

// When the folio's stay has a generic name or no city, the invoice of the
// folio's amount decides: the folio moves to that invoice's stay (an emptied
// source stay is soft-deleted), or the stay takes the invoice's name and city.
Result<void> move_folio_from_nameless_stay(Connection& conn, std::string_view folio_id, const HotelFolio& folio,
                                           std::string_view stay_id);

// Moves into the target stay the live hotel invoices that match it by hotel
// name or by a folio amount, lie within its dates (end + 2 days) and are not
// from another city; source stays left empty are soft-deleted. Never fails:
// every failure is logged and the writes that succeeded stay.
void migrate_matching_invoices(Connection& conn, std::string_view stay_id, std::string_view hotel_name,
                               std::string_view start_date, std::string_view end_date);

}  // namespace kvr::hotel_stay
