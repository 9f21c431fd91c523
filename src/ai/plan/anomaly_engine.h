// The audit scan behind anomaly questions: a fixed catalogue of seventeen
// rules over the warehouse facts and the operational ticket tables, run in a
// fixed order by `run_anomaly_scan`. The scan only reads. Every rule takes the
// scan's connection and two checked "YYYY-MM-DD" dates (inclusive), binds
// them, skips rows it cannot read and fails with the engine's error text when
// a statement cannot be prepared, bound or stepped.
#pragma once

#include "ai/plan/dw_query.h"
#include "ai/plan/structured_payload.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

struct AnomalyRuleSpec {
  std::string_view rule_id;
  std::string_view name_zh;
  FindingSeverity severity;
  FindingCategory category;
};

// The seventeen rules, in catalogue order.
std::span<const AnomalyRuleSpec> anomaly_rule_catalogue();
// The fixed category of a rule id; ids outside the catalogue are compliance,
// "high_other_ratio" is data quality.
FindingCategory rule_category(std::string_view rule_id);

// Looks the id up in the catalogue (exact text). An id outside it is a
// programming error and aborts with "unknown rule id".
RuleFinding make_rule_finding(std::string_view rule_id, std::string description, std::vector<std::string> ticket_ids,
                              std::optional<std::string> cluster_id = std::nullopt,
                              std::optional<nlohmann::json> metadata = std::nullopt);

namespace anomaly_detail {
// The scan's own "YYYY-MM-DD" check (every character but the dashes a digit),
// or InvalidTimeRange with the reason; the planner's reads keep theirs.
DwResult<std::chrono::year_month_day> parse_ymd_date(std::string_view text);
}  // namespace anomaly_detail

// Schema probes; every failure reads as absent. column_exists refuses names
// that are not plain identifiers without touching the database.
bool table_exists(Connection& conn, std::string_view table);
bool column_exists(Connection& conn, std::string_view table, std::string_view column);

// The first column of the next row whose first column is text; rows with a
// non-text first column are skipped. Absent at the end of the rows; a stepping
// failure is an error, never a quiet end.
DwResult<std::optional<std::string>> next_first_column_text(util::sqlite::Statement& rows);

// Live hotel invoices of the range (by fact business date, newest first, once
// per fact row) that have no live folio of their own ticket and no live stay
// pairing them with a live folio.
DwResult<std::vector<std::string>> find_hotel_invoices_without_folio(Connection& conn, std::string_view start,
                                                                     std::string_view end);

// Rows of the legacy rules, kept beside their findings for the answer layer;
// they have the shape of the anomaly payload's records.
using LegacyDuplicateGroup = DuplicateGroup;        // "可能的重复票据（N张）", 2+ ids in meeting order
using LegacyAmountDeviationRow = AmountAnomaly;
using LegacyDateGapRow = DateGap;

struct AnomalyScanResult {
  std::vector<RuleFinding> findings;
  std::vector<LegacyDuplicateGroup> duplicate_groups;
  std::vector<LegacyDateGapRow> date_gaps;
  std::vector<LegacyAmountDeviationRow> amount_deviations;
};

// Checks both dates, runs every rule in catalogue-engine order and returns all
// findings with the legacy rows, or the first failure (nothing partial).
DwResult<AnomalyScanResult> run_anomaly_scan(Connection& conn, std::string_view start, std::string_view end);

}  // namespace kvr::ai::plan
