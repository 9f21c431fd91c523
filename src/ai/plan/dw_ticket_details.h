// Ticket detail lists out of the warehouse: the tickets of a period, the
// scoped flight/train counts built on them, the row mapper other detail
// reads share, and the purchaser fill from the invoice tables.
#pragma once

#include "ai/plan/dw_query.h"
#include "ai/plan/ticket_detail.h"

#include <array>
#include <set>

namespace kvr::ai::plan {

// The live (or archive-less) fact tickets with a business date in the range,
// newest first, optionally only some line types (an empty list means all)
// and one city, at most `limit`; purchaser fields filled. Where hotel_folio
// lines are asked for, the folios dated in the range join them (folio_details):
// every folio when only folios and no invoices are asked for, otherwise the
// folios without an invoice (whose stays no invoice row shows).
DwResult<std::vector<TicketDetail>> ticket_details(Connection& conn, std::string_view start, std::string_view end,
                                                   const std::optional<std::vector<std::string>>& types,
                                                   const std::optional<std::string>& city, std::uint64_t limit);

// How many ids of the set are among the newest 1000 flight (train) tickets
// of the range. Never fails: a failed read counts the id as not found.
std::int64_t count_scoped_flight_tickets(Connection& conn, std::string_view start, std::string_view end,
                                         const std::set<std::string>& ids);
std::int64_t count_scoped_train_tickets(Connection& conn, std::string_view start, std::string_view end,
                                        const std::set<std::string>& ids);

// One row of the 19-column detail select (ticket_record_id, line_type,
// ticket_name, biz_start_date, biz_end_date, amount, origin_city, dest_city,
// service_provider, flight_train_number, hotel_name, stay_nights,
// departure_time, arrival_time, invoice_number, refund_flag, created_at,
// ocr_content, local_path); the error names the first unreadable column.
std::expected<TicketDetail, std::string> map_ticket_detail_row(const util::sqlite::Statement& row);

// Columns k..k+4 as optional texts (NULL absent; a number or blob fails).
std::expected<std::array<std::optional<std::string>, 5>, std::string> read_optional_text_columns(
    const util::sqlite::Statement& row, int k);

// Fills purchaser_name / purchaser_tax_id of every row whose ticket has a live
// hotel, dining or ride-hailing invoice with either value (trimmed; blank is
// absent; the later table wins), 200 ids per statement. Fails only when a
// statement cannot be prepared or bound; then no row is changed.
DwResult<void> fill_purchaser_fields(Connection& conn, std::vector<TicketDetail>& rows);

}  // namespace kvr::ai::plan
