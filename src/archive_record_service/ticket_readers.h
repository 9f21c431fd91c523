// Readers of the live core row or live typed row of one ticket, by its
// ticket_record_id, on the caller's connection. None means no live row in that
// table (not an error); a column that does not fit fails the whole read.
#pragma once

#include "archive_record_service/archive_tickets.h"
#include "db/rows.h"

#include <optional>
#include <string_view>

namespace kvr::archive_record_service {

RowResult<std::optional<ArchiveTicket>> load_archive_ticket_by_record_id(Connection& conn,
                                                                         std::string_view ticket_record_id);
RowResult<std::optional<db::InvoiceRow>> load_hotel_invoice_by_ticket_record_id(Connection& conn,
                                                                                std::string_view ticket_record_id);
RowResult<std::optional<db::HotelFolioRow>> load_hotel_folio_by_ticket_record_id(Connection& conn,
                                                                                 std::string_view ticket_record_id);
RowResult<std::optional<db::InvoiceRow>> load_ride_hailing_invoice_by_ticket_record_id(
    Connection& conn, std::string_view ticket_record_id);
RowResult<std::optional<db::RideHailingItineraryRow>> load_ride_hailing_itinerary_by_ticket_record_id(
    Connection& conn, std::string_view ticket_record_id);
RowResult<std::optional<db::FlightTicketRow>> load_flight_ticket_by_ticket_record_id(Connection& conn,
                                                                                     std::string_view ticket_record_id);

}  // namespace kvr::archive_record_service
