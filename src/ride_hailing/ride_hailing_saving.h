// Saving ride-hailing invoices and itineraries (one row per ticket record,
// insert or update of the live row), then handing them to the trip work:
// an invoice is matched to its itinerary by date, amount and platform, an
// itinerary is aggregated into its trip. The trip work never changes the
// save's result.
#pragma once

#include "ride_hailing/trip_store.h"

namespace kvr::ride_hailing {

struct SavedRow {
  std::string id;
  bool inserted = false;  // false: an existing live row was updated
};

// Updates the live row of the same invoice (same trimmed code and number,
// db/invoice_identity.h; the row keeps its ticket record), else inserts;
// after a unique conflict updates the ticket record's own live row or the live
// row of the same code key.
// Errors: "数据库未初始化", or "保存网约车发票失败: " + cause.
Result<SavedRow> save_ride_hailing_invoice(const RideHailingInvoice& invoice);
// Errors: "数据库未初始化", or "保存网约车行程单失败: " + cause.
Result<SavedRow> save_ride_hailing_itinerary(const RideHailingItinerary& itinerary);

// After an invoice save: the best live itinerary of the same date, an amount
// within 0.01 and preferably the same platform goes to the aggregation.
void match_invoice_to_itinerary(const RideHailingInvoice& invoice);

// The platform a seller name names (keyword table), else the trimmed name.
std::string detect_ride_hailing_platform(std::string_view seller_name);
// Whether two platform texts denote the same platform (empty matches all).
bool ride_hailing_platform_matches(std::string_view a, std::string_view b);

// ---- On the caller's open transaction ----------------------------------------

// The first live invoice with this number, or none.
Result<std::optional<RideHailingInvoice>> find_ride_hailing_invoice_by_number(Connection& conn,
                                                                            std::string_view number);
// The first itinerary with this content hash, soft-deleted rows included.
Result<std::optional<RideHailingItinerary>> find_itinerary_by_content_hash(Connection& conn, std::string_view hash);

}  // namespace kvr::ride_hailing
