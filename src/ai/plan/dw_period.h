// Plain reads of one period for the comparison and anomaly answers.
#pragma once

#include "ai/plan/dw_stay_book.h"
#include "ai/plan/dw_support.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

// Fact rows whose business date lies in [start, end].
DwResult<std::int64_t> count_fact_rows_in_range(Connection& conn, std::string_view start, std::string_view end);
// The period's totals over all tickets; the second form takes the caller's
// stay book, read on the same connection (a comparison reads it once).
DwResult<PeriodSummary> aggregate_all_tickets_in_period(Connection& conn, std::string_view start,
                                                        std::string_view end);
DwResult<PeriodSummary> aggregate_all_tickets_in_period(Connection& conn, const StayBook& book,
                                                        std::string_view start, std::string_view end);
// City visits within the trip clusters overlapping the period, with the
// caller's stay book in the second form.
DwResult<std::vector<CityCount>> cluster_city_counts_in_period(Connection& conn, std::string_view start,
                                                               std::string_view end);
DwResult<std::vector<CityCount>> cluster_city_counts_in_period(Connection& conn, const StayBook& book,
                                                               std::string_view start, std::string_view end);
// Stable order by |count A - count B|, smallest first.
void sort_city_changes(std::vector<CityChange>& changes);

}  // namespace kvr::ai::plan
