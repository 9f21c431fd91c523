// Pieces the executor's branches share: the window of an intent and the
// listed tickets of a trip. Private to src/ai/plan/executor*.
#pragma once

#include "ai/plan/executor.h"
#include "ai/plan/presentation/presentation_helpers.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::ai::plan::executor_detail {

struct Window {
  std::string start;
  std::string end;
  bool all_time = false;  // the fact table's whole span
};

// "all_time" among the raw spans: the fact table's span (wins over a range);
// else the plan's absolute range; else InvalidTimeRange with `missing`.
std::expected<Window, PlanExecError> whole_span_or_range(Connection& conn, const TimeSpec& time,
                                                         std::string_view missing);

// A trip's hotel nights as every answer counts them (the presentation's
// count); the name stays for the timeline reader's call.
inline std::int32_t hotel_nights_of_details(const std::vector<TicketDetail>& rows) {
  return presentation::count_hotel_nights_in_details(rows);
}
// The tickets a trip lists (presentation::is_trip_detail_row), in their order.
std::vector<const TicketDetail*> listed_tickets(const std::vector<TicketDetail>& rows);
// Sum of the amounts of the listed tickets that have one (0 when none).
double listed_sum(const std::vector<const TicketDetail*>& listed);

}  // namespace kvr::ai::plan::executor_detail
