// Small persistence operations on hotel_stays shared by the linking flows, and
// the readers of one folio or invoice by id. Every operation runs on the
// caller's connection inside the caller's transaction; none locks or begins.
#pragma once

#include "hotel_stay/stay_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::hotel_stay {

// Inserts the stay under a new UUID (the record's stay_id is ignored) and
// returns that id; nights, deleted_at and created_at are left to the database.
Result<std::string> create_hotel_stay(Connection& conn, const HotelStay& stay);

// Writes both member lists unchanged (absent = NULL), also on a soft-deleted
// stay; fails with "Query returned no rows" when no row has the id. Writes a
// "[REPO-DEBUG]" line to standard error. Returns the number of rows changed.
Result<int> update_relations(Connection& conn, std::string_view stay_id,
                             const std::optional<std::string>& invoice_ids,
                             const std::optional<std::string>& folio_ids);

// Ids of the live stays whose invoice list holds the id as a whole element,
// in table order.
Result<std::vector<std::string>> find_stay_ids_by_invoice_id(Connection& conn, std::string_view invoice_id);

// Renames a stay; a blank name does nothing, an empty city keeps the stored one.
Result<void> set_stay_hotel_name_and_city(Connection& conn, std::string_view stay_id, std::string_view hotel_name,
                                          std::string_view city);

// Removes every occurrence of the folio from the live stay's list (NULL when
// nothing is left); "Invalid parameter name: 住宿不存在" without a live stay.
Result<void> remove_folio_from_stay(Connection& conn, std::string_view folio_id, std::string_view stay_id);
// Appends the folio to the live stay's list unless it is there already.
Result<void> add_folio_to_stay(Connection& conn, std::string_view folio_id, std::string_view stay_id);

// Replaces a generic hotel_name_cn by the first usable normalised name of the
// stay's live folios.
Result<void> backfill_stay_hotel_name_from_folios(Connection& conn, std::string_view stay_id);

// The live folio / hotel invoice with that id, or none.
Result<std::optional<HotelFolio>> get_hotel_folio_by_id(Connection& conn, std::string_view folio_id);
Result<std::optional<HotelInvoice>> get_hotel_invoice_by_id(Connection& conn, std::string_view invoice_id);

// Soft-deletes one stay (deleted_at = datetime('now')).
Result<void> soft_delete_stay(Connection& conn, std::string_view stay_id);

}  // namespace kvr::hotel_stay
