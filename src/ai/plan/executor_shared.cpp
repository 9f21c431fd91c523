/*
 * Settles the time window of an intent and picks and sums the tickets a trip lists. A failed read
 * of the fact table's span is returned as an error, not replaced by the plan's range. The listed
 * tickets are pointers into the caller's vector, so that vector must outlive them and must not
 * grow or be reordered while they are in use.
 */
#include "ai/plan/executor_internal.h"

#include "ai/plan/dw_compliance.h"

#include <algorithm>

namespace kvr::ai::plan::executor_detail {

std::expected<Window, PlanExecError> whole_span_or_range(Connection& conn, const TimeSpec& time,
                                                         std::string_view missing) {
  if (std::ranges::find(time.raw_text_spans, kAllTimeSpan) != time.raw_text_spans.end()) {
    auto span = fact_date_span(conn);
    if (!span) return std::unexpected(PlanExecError::database(span.error()));
    return Window{span->first, span->second, true};
  }
  if (!time.absolute_range) return std::unexpected(PlanExecError::invalid_time_range(std::string(missing)));
  return Window{time.absolute_range->start_date, time.absolute_range->end_date, false};
}

std::vector<const TicketDetail*> listed_tickets(const std::vector<TicketDetail>& rows) {
  std::vector<const TicketDetail*> out;
  for (const auto& r : rows)
    if (presentation::is_trip_detail_row(r)) out.push_back(&r);
  return out;
}

double listed_sum(const std::vector<const TicketDetail*>& listed) {
  double sum = 0;
  // A ticket without an amount adds 0.
  for (const auto* t : listed) sum += t->amount.value_or(0);
  return sum;
}

}  // namespace kvr::ai::plan::executor_detail
