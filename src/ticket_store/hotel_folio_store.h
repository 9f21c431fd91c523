// The hotel folio store: `hotel_folios` rows with their charge lines, the
// total back-fill from the charge lines, the content hash, and the save that
// inserts a folio or updates (and restores) the ticket record's own row.
#pragma once

#include "archive_record_service/store_operation.h"
#include "db/rows.h"
#include "util/sqlite.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ticket_store {

using HotelFolio = db::HotelFolioRow;
using db::get_hotel_folio_by_ticket_record_id_including_deleted;
using util::sqlite::Connection;

// One element of `charges_json`: an object {"description", "amount"} (other
// keys skipped) or a two-element array; each value a string or null.
struct FolioChargeRow {
  std::optional<std::string> description;
  std::optional<std::string> amount;
};

struct SavedFolio {
  std::string folio_id;
  bool is_new = false;
};

// Sum of the consumption lines of a charge list; payment, refund, deposit and
// pre-authorisation lines are left out. An unreadable list sums to 0.
double sum_folio_charges(const std::optional<std::string>& charges_json);
// True for an absent, blank, non-numeric or (near) zero total.
bool total_amount_needs_backfill(const std::optional<std::string>& total_amount);
// The folio's total after the back-fill: the charge sum with two decimals when
// the total needs one and the sum exceeds 0.01; otherwise the total as given.
std::optional<std::string> backfilled_total_amount(const HotelFolio& folio);
// SHA-256 (64 lower-case hex digits) over hotel name, folio number, guest,
// room, check-in, check-out, back-filled total and charges joined by "|".
std::string compute_folio_content_hash(const HotelFolio& folio);

// The check-in and check-out dates in the form the save stores them.
void normalize_folio_dates(HotelFolio& folio);
// The content hash the save stores for this folio (dates normalised first).
std::string saved_folio_content_hash(const HotelFolio& folio);

// Saves the folio in one store operation frame: dates normalised, total
// back-filled, content hash set; the ticket record's existing row (live or
// soft-deleted) is restored and overwritten, otherwise a row is inserted.
archive_record_service::StoreResult<SavedFolio> save_hotel_folio(const HotelFolio& folio);

// ---- On the caller's connection and transaction -----------------------------

// Rewrites the eleven value columns of the row and stamps updated_at.
db::RowResult<void> update_hotel_folio(Connection& conn, std::string_view folio_id, const HotelFolio& folio);
// Clears deleted_at of the row.
db::RowResult<void> restore_hotel_folio(Connection& conn, std::string_view folio_id);

// Amount text as a number: the whole text must be one decimal number; "inf"
// and "nan" are not numbers.
std::optional<double> parse_amount_number(std::string_view text);

}  // namespace kvr::ticket_store
