// Hotel compliance: folios without an invoice, or invoices without a folio,
// over the whole span of business dates in the warehouse.
#pragma once

#include "ai/plan/dw_support.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::ai::plan {

// A ticket list of the planner: the compliance reads fill the two scanned
// counts; every other list leaves them absent. total_count is items.size().
struct TicketListResult {
  std::optional<std::int64_t> hotel_invoice_scanned;  // invoice mode only
  std::optional<std::int64_t> hotel_folio_scanned;    // folio mode only
  std::vector<TicketListItem> items;                 // newest first
  std::int64_t total_count = 0;
};
using HotelComplianceResult = TicketListResult;

// The earliest and latest business start date of the fact rows; today for a missing end.
std::expected<std::pair<std::string, std::string>, std::string> fact_date_span(Connection& conn);

// Live hotel invoices of a range without a folio: find_hotel_invoices_without_folio (anomaly_engine.h).

// `folios_without_invoice`: folio mode, else invoice mode; `limit` 200 when absent.
// Invoices are counted by their fact rows in the span; folios, which have
// none, by their check-in dates in it (folio_details), listed newest first.
std::expected<HotelComplianceResult, std::string> query_hotel_compliance(std::optional<std::uint32_t> limit,
                                                                         Connection& conn,
                                                                         bool folios_without_invoice);

}  // namespace kvr::ai::plan
