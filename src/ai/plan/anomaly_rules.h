// The rule functions of the anomaly scan and the row helpers they share.
// Only the scan and the tests call the rules directly.
#pragma once

#include "ai/plan/anomaly_engine.h"

#include <functional>

namespace kvr::ai::plan {

using Findings = DwResult<std::vector<RuleFinding>>;

// Ride-hailing pairing.
Findings find_ride_invoices_without_itinerary(Connection& conn, std::string_view start, std::string_view end);
Findings find_ride_itineraries_without_invoice(Connection& conn, std::string_view start, std::string_view end);
Findings find_ride_amount_mismatches(Connection& conn, std::string_view start, std::string_view end);
// Trip structure and data quality.
Findings find_long_trips_without_transport(Connection& conn, std::string_view start, std::string_view end);
Findings find_time_overlap_conflicts(Connection& conn, std::string_view start, std::string_view end);
Findings find_missing_critical_fields(Connection& conn, std::string_view start, std::string_view end);
// Amount deviations.
Findings find_flight_route_amount_deviations(Connection& conn, std::string_view start, std::string_view end);
Findings find_train_route_amount_deviations(Connection& conn, std::string_view start, std::string_view end);
Findings find_hotel_nightly_rate_deviations(Connection& conn, std::string_view start, std::string_view end);
// Legacy heuristics: rows, turned into findings by the scan.
DwResult<std::vector<LegacyDuplicateGroup>> find_legacy_duplicate_groups(Connection& conn, std::string_view start,
                                                                        std::string_view end);
DwResult<std::vector<LegacyAmountDeviationRow>> find_legacy_amount_deviations(Connection& conn,
                                                                             std::string_view start,
                                                                             std::string_view end);
DwResult<std::vector<LegacyDateGapRow>> find_legacy_date_gaps(Connection& conn, std::string_view start,
                                                              std::string_view end);

RuleFinding legacy_duplicate_finding(const LegacyDuplicateGroup& group);
RuleFinding legacy_amount_deviation_finding(const LegacyAmountDeviationRow& row);
RuleFinding legacy_date_gap_finding(const LegacyDateGapRow& row);

namespace anomaly_detail {

WarehouseQueryError database_error(std::string text);

// Prepares `sql`, binds the arguments from ?1 on, and calls `on_row` for every
// row; the callback reads the row and skips it by returning without effect.
// Preparing, binding and stepping failures are database errors.
template <class... Args>
DwResult<void> for_each_row(Connection& conn, std::string_view sql,
                            const std::function<void(const util::sqlite::Statement&)>& on_row, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(database_error(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(database_error(b.error()));
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(database_error(has.error()));
    if (!*has) return {};
    on_row(*st);
  }
}

// for_each_row for a rule: `on_row` appends the row's finding (or skips it).
inline Findings collect_findings(Connection& conn, std::string_view sql,
                                 const std::function<void(const util::sqlite::Statement&, std::vector<RuleFinding>&)>& on_row,
                                 std::string_view start, std::string_view end) {
  std::vector<RuleFinding> out;
  auto r = for_each_row(conn, sql, [&](const util::sqlite::Statement& st) { on_row(st, out); }, start, end);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Strict column reads: a text column must hold text, a number column an
// integer or a real; NULL and other kinds read as absent.
std::optional<std::string> text_column(const util::sqlite::Statement& st, int col);
std::optional<double> number_column(const util::sqlite::Statement& st, int col);
std::optional<std::int64_t> integer_column(const util::sqlite::Statement& st, int col);

// JSON number, or null when not finite.
nlohmann::json json_number(double v);
nlohmann::json json_text(const std::optional<std::string>& v);

// "AND (refund_flag IS NULL OR ...)" when the fact table records refunds.
std::string refund_filter(Connection& conn);

}  // namespace anomaly_detail

}  // namespace kvr::ai::plan
