// Hotel folios as ticket rows. The refresh writes no fact rows for folios,
// so the reads that count or list them take the folio itself: dated by its
// check-in, placed and named through its stay.
#pragma once

#include "ai/plan/dw_query.h"
#include "ai/plan/ticket_detail.h"

#include <vector>

namespace kvr::ai::plan {

struct FolioDetail {
  // line_type "hotel_folio"; biz_date and end_date the check-in and check-out
  // dates; cities, and the hotel name the folio lacks, from its stay.
  TicketDetail row;
  // A live hotel invoice on the folio's own ticket, or a live stay that lists
  // the folio and a live invoice (whole items of its lists).
  bool has_invoice = false;
};

// The live folios of live (or archive-less) tickets whose check-in date, read
// as the refresh reads stay dates, lies in start..end (both "%Y-%m-%d",
// inclusive): newest check-in first, ties in table order. A folio's stay is
// the first live stay by id whose folio list holds it. Purchaser fields are
// left empty. Fails on any database failure; an unreadable row is skipped.
DwResult<std::vector<FolioDetail>> folio_details(Connection& conn, std::string_view start, std::string_view end);

// The city condition of build_fact_city_filter_sql, for a row built here:
// its destination or origin opens with a name variant of the city, ASCII
// letters in any case, as LIKE matches them; a row naming neither is in the
// city its hotel's name places it in (city_mapping::hotel_activity_city).
bool folio_in_city(const TicketDetail& row, std::string_view city);

}  // namespace kvr::ai::plan
