// Ticket kinds read from a file name before any content has been read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvr::ticket_classifier {

// Kind codes; callers compare, order and map them, so the numbers are fixed.
using TicketFileKind = std::uint8_t;
inline constexpr TicketFileKind kHotelInvoiceKind = 0;
inline constexpr TicketFileKind kHotelFolioKind = 1;
inline constexpr TicketFileKind kDiningInvoiceKind = 2;
inline constexpr TicketFileKind kRideHailingInvoiceKind = 3;
inline constexpr TicketFileKind kRideHailingItineraryKind = 4;
inline constexpr TicketFileKind kTaxiReceiptKind = 5;
inline constexpr TicketFileKind kTrainTicketKind = 6;
inline constexpr TicketFileKind kFlightItineraryKind = 7;
inline constexpr TicketFileKind kTollInvoiceKind = 8;
inline constexpr TicketFileKind kUnrecognisedKind = 9;
// How callers that carry the optional answer as a number write "none".
inline constexpr std::uint8_t kNoRideHailingKind = 10;

// The ticket type code of a kind ("hotel_invoice" ... "other" for 9 and above).
std::string_view ticket_type_code_of_kind(TicketFileKind kind);

// The kind a file name suggests, from a fixed sequence of keyword tests on the
// lower-cased name. Never fails.
TicketFileKind classify_ticket_type_by_filename(std::string_view file_name);

// For a file of a ride-hailing mail: 3 (invoice), 4 (itinerary) or none.
std::optional<TicketFileKind> classify_invoice_or_itinerary_name(std::string_view file_name);

}  // namespace kvr::ticket_classifier
