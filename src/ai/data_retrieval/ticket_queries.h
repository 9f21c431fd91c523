// The per-ticket-type retrieval queries of single-ticket questions and the
// dispatcher that picks one by the question's ticket-type keywords. Each
// query lists the live archive tickets of its type with the fields of the
// typed row beside them, newest first, capped (200 for the hotel overview,
// 100 for the others). With a date range in the slots, only tickets in the
// range are kept, and the range is applied before the cap, so older tickets
// in the range are found even when newer ones would fill the cap. A ticket
// whose own date misses the range gets a second chance from the first date
// of its OCR text, as each query states.
#pragma once

#include "ai/data_retrieval/retrieval_result.h"
#include "util/sqlite.h"

#include <expected>
#include <string>

namespace kvr::ai::query {
struct FilledSlots;
}

namespace kvr::ai::data_retrieval {

using util::sqlite::Connection;
using QueryOutcome = std::expected<RetrievalResult, std::string>;

// Hotel invoices and folios together ("hotel"); a folio's dates are those of
// its hotel stay. Invoices test invoice_date, folios the stay overlap.
QueryOutcome query_hotel_tickets(Connection& conn, const RetrievalSlots& slots);
// Hotel invoices ("hotel_invoice") with OCR date and amount for missing fields.
QueryOutcome query_hotel_invoice_tickets(Connection& conn, const RetrievalSlots& slots);
// Hotel folios ("hotel_folio"), dated by their stay.
QueryOutcome query_hotel_folio_tickets(Connection& conn, const RetrievalSlots& slots);
// Flight tickets ("flight") with OCR date, amount and cities for missing fields.
QueryOutcome query_flight_tickets(Connection& conn, const RetrievalSlots& slots);
// Railway tickets ("train") with OCR date, amount and cities for missing fields.
QueryOutcome query_train_tickets(Connection& conn, const RetrievalSlots& slots);
// Dining invoices ("food") with their item lists as JSON.
QueryOutcome query_dining_tickets(Connection& conn, const RetrievalSlots& slots);
// Ride-hailing itineraries ("ride_hailing"), dated by the first 10 bytes of
// their departure time.
QueryOutcome query_ride_hailing_tickets(Connection& conn, const RetrievalSlots& slots);

// The query of a single-ticket or list question by its ticket types: the
// general listing without types; the hotel query for the slot filling's
// hotel group (invoices and folios); the general listing of those types for
// a group of several kinds ("票据", "发票", "交通费"); otherwise the query of
// the first code found ("hotel", "hotel_invoice", "hotel_folio", "flight",
// "train", "food" or "dining", "ride_hailing", in this order, exact
// comparison), else the general listing.
QueryOutcome retrieve_by_ticket_type(Connection& conn, const RetrievalSlots& slots);

// The fixed query of a scene (position A1 = 0 .. D3 = 15): B1 and the
// single-ticket scenes by ticket type; B2, C2, C5, D1 ticket statistics;
// B3, C3, D2 the monthly comparison; B4, C4, D3 duplicate invoices; C1 trip
// clusters. The query's result or failure text unchanged.
QueryOutcome retrieve_by_scene(Connection& conn, std::size_t scene, const RetrievalSlots& slots);

// The slots retrieval reads, taken from a question's filled slots.
RetrievalSlots retrieval_slots(const query::FilledSlots& filled);

}  // namespace kvr::ai::data_retrieval
