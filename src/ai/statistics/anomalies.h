// Anomalies among the stored tickets: duplicate hotel invoices, gaps of four
// or more days between neighbouring business trips, and hotel invoices far
// from the average amount. Reads only.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::statistics {

struct DuplicateInvoiceGroup {
  std::string ticket_type;  // "hotel_invoice"
  std::vector<std::string> ticket_ids;
  std::string description;  // "发票代码 {code} 出现 {n} 次"
};

struct TripGap {
  std::string before_date;
  std::string after_date;
  std::optional<std::string> expected_location;
  std::int64_t gap_days = 0;
};

struct AmountAnomaly {
  std::string ticket_id;
  std::string ticket_type;  // "hotel_invoice"
  double amount = 0;
  double average_amount = 0;
  double deviation_pct = 0;
};

struct TripAnomalyReport {
  std::vector<DuplicateInvoiceGroup> duplicates;
  std::vector<TripGap> missing_dates;
  std::vector<AmountAnomaly> amount_anomalies;
};

// The range applies only when both dates are given: to the archive tickets'
// local creation day and to the trips' start dates, both ends included.
std::expected<TripAnomalyReport, std::string> detect_anomalies(util::sqlite::Connection& conn,
                                                                const std::optional<std::string>& start,
                                                                const std::optional<std::string>& end);

}  // namespace kvr::ai::statistics
