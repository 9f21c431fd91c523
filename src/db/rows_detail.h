// Empty typed rows for a ticket whose type changed, and the itinerary soft
// delete of such a change.
//
// Each ensure operation gives the ticket a live row without details in one
// typed table: a new row when the ticket never had one there, otherwise its
// earlier row (live or soft-deleted), restored and emptied. Invoice tables get
// a per-row placeholder number ("PENDING_" + row id) so emptied rows never
// share a combined key. The caller holds the manager's lock and a transaction;
// nothing here locks, begins, commits or logs. Answers the row id, or the
// empty text when the found row's stored id is NULL (nothing is changed then).
#pragma once

#include "util/sqlite.h"

#include <expected>
#include <string>
#include <string_view>

namespace kvr::db {

using util::sqlite::Connection;

std::expected<std::string, std::string> ensure_empty_hotel_folio_row(Connection& conn, std::string_view ticket_record_id);
std::expected<std::string, std::string> ensure_empty_train_ticket_row(Connection& conn, std::string_view ticket_record_id);
std::expected<std::string, std::string> ensure_empty_flight_ticket_row(Connection& conn, std::string_view ticket_record_id);
std::expected<std::string, std::string> ensure_empty_hotel_invoice_row(Connection& conn, std::string_view ticket_record_id);
std::expected<std::string, std::string> ensure_empty_dining_invoice_row(Connection& conn, std::string_view ticket_record_id);
std::expected<std::string, std::string> ensure_empty_ride_hailing_invoice_row(Connection& conn,
                                                                              std::string_view ticket_record_id);
std::expected<std::string, std::string> ensure_empty_ride_hailing_itinerary_row(Connection& conn,
                                                                                std::string_view ticket_record_id);

// Stamps every itinerary row of the ticket (already deleted ones too) with the
// current local time "%Y-%m-%d %H:%M:%S". No row is no error.
std::expected<void, std::string> soft_delete_ride_hailing_itinerary_by_ticket(Connection& conn,
                                                                              std::string_view ticket_record_id);

}  // namespace kvr::db
