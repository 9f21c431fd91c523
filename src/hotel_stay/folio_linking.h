// Places one saved hotel folio into exactly one hotel stay: the stay that
// already lists it, the stay of its folio number, a stay of its hotel name
// (exact; else same-amount invoice, amount and dates, fuzzy name) that its
// dates continue, or a new stay. Runs on the caller's open transaction and
// never commits; any error means the caller rolls everything back.
#pragma once

#include "hotel_stay/stay_matching.h"
#include "hotel_stay/stay_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::hotel_stay {

Result<void> link_folio_to_stay(Connection& conn, std::string_view folio_id, const HotelFolio& folio);

// The live stays listing the folio as a whole element, oldest first, read
// through the indexes of the stays' member lists (hotel_stay/member_lists.h).
Result<std::vector<HotelStay>> read_stays_listing_folio(Connection& conn, std::string_view folio_id);

// The two reads of a folio's stays that its link makes: `listing` as
// read_stays_listing_folio answers, and, only when `by_substring` is set and
// `listing` is empty, `holding` as archive_record_service::
// find_hotel_stays_by_folio_id answers (its id as a LIKE substring of the
// list), otherwise none. Both come from one pass over the lists that are not
// a single id; the single-id lists are sought by the id, and read for the
// substring only when no stay lists the folio.
struct FolioStays {
  Result<std::vector<HotelStay>> listing;
  std::optional<Result<std::vector<HotelStay>>> holding;
};
FolioStays read_stays_of_folio(Connection& conn, std::string_view folio_id, bool by_substring);

// Adds the folio to a known live stay (widening the dates when asked), pulls
// matching invoices in and refreshes dates and name. A stay that cannot be
// read is an error, so the folio is never left without a stay.
Result<void> attach_folio_to_stay(Connection& conn, std::string_view folio_id, std::string_view stay_id,
                                  std::string_view hotel_name, std::string_view check_in,
                                  std::string_view check_out, bool merge_dates);

// Places the folio into the stay that holds the invoice of its amount; false
// when there is no such invoice or stay.
Result<bool> link_folio_via_same_amount_invoice(Connection& conn, std::string_view folio_id, const HotelFolio& folio,
                                                std::string_view hotel_name, std::string_view check_in,
                                                std::string_view check_out);

// Live stays with invoices, in the folio's city, holding an invoice within 1.0
// of the folio's amount and continued by its dates; newest created first.
Result<std::vector<HotelStay>> find_stays_by_amount_and_date_for_folio(Connection& conn, std::string_view amount,
                                                                      std::string_view folio_city,
                                                                      std::string_view check_in,
                                                                      std::string_view check_out);

// The stays whose city is the folio's city; none when the folio has no city.
std::vector<HotelStay> retain_same_city_stays(std::vector<HotelStay> stays, std::string_view folio_city);

// Whether a folio of that city and dates may join the stay: same city, and the
// folio matches the stay's dates exactly or begins/ends within a day of them.
bool is_continuation_stay(std::string_view folio_city, std::string_view check_in, std::string_view check_out,
                          const HotelStay& stay);

}  // namespace kvr::hotel_stay
