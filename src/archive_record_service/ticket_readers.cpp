/*
 * Looks up the live row that belongs to one ticket record id, in the archive's ticket table or in
 * one of five typed tables. Each function binds the id as ?1, runs a single SELECT through
 * first_mapped_row and lets a row mapper build the result; the optional inside RowResult keeps "no
 * such row" apart from a failed read. They run on the caller's connection, so they see what its
 * open transaction has already written.
 */
#include "archive_record_service/ticket_readers.h"

#include "archive_record_service/row_fields.h"

namespace kvr::archive_record_service {

RowResult<std::optional<ArchiveTicket>> load_archive_ticket_by_record_id(Connection& conn,
                                                                         std::string_view ticket_record_id) {
  return first_mapped_row(conn, "SELECT * FROM archive_tickets WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
                          map_archive_ticket_row, ticket_record_id);
}

// deleted_at is tested on the hotel_invoices row alone: a live row is found even if its ticket in
// archive_tickets is marked deleted.
RowResult<std::optional<db::InvoiceRow>> load_hotel_invoice_by_ticket_record_id(Connection& conn,
                                                                                std::string_view ticket_record_id) {
  return first_mapped_row(conn, "SELECT * FROM hotel_invoices WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
                          db::map_invoice_row, ticket_record_id);
}

RowResult<std::optional<db::HotelFolioRow>> load_hotel_folio_by_ticket_record_id(Connection& conn,
                                                                                 std::string_view ticket_record_id) {
  return first_mapped_row(conn, "SELECT * FROM hotel_folios WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
                          db::map_hotel_folio_row, ticket_record_id);
}

RowResult<std::optional<db::InvoiceRow>> load_ride_hailing_invoice_by_ticket_record_id(
    Connection& conn, std::string_view ticket_record_id) {
  // Shares db::map_invoice_row with the hotel invoice reader, so a change to that mapper must suit
  // the columns of both tables.
  return first_mapped_row(conn,
                          "SELECT * FROM ride_hailing_invoices WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
                          db::map_invoice_row, ticket_record_id);
}

RowResult<std::optional<db::RideHailingItineraryRow>> load_ride_hailing_itinerary_by_ticket_record_id(
    Connection& conn, std::string_view ticket_record_id) {
  return first_mapped_row(conn,
                          "SELECT * FROM ride_hailing_itineraries WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
                          db::map_ride_hailing_itinerary_row, ticket_record_id);
}

RowResult<std::optional<db::FlightTicketRow>> load_flight_ticket_by_ticket_record_id(
    Connection& conn, std::string_view ticket_record_id) {
  // The columns are named one by one because this mapper reads by position: adding, dropping or
  // moving one here needs the same change in db::map_flight_ticket_row_by_position.
  return first_mapped_row(
      conn,
      "SELECT ticket_id, ticket_record_id, invoice_number, invoice_date, passenger_name, origin, destination, "
      "flight_number, airline, departure_date, departure_time, arrival_date, arrival_time, ticket_number, class, "
      "total_amount, currency, booking_code, ta_number, dept_code, cc_code, emp_no, sales_person, description, "
      "deleted_at, created_at FROM flight_tickets WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
      db::map_flight_ticket_row_by_position, ticket_record_id);
}

}  // namespace kvr::archive_record_service
