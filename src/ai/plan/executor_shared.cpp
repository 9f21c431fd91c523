#include "ai/plan/executor_internal.h"

#include "ai/plan/dw_compliance.h"
#include "util/text.h"

#include <algorithm>
#include <set>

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

bool is_listed_ticket(const TicketDetail& row) {
  if (row.refund_flag) {
    const std::string_view flag = util::text::trim(*row.refund_flag);
    if (flag == "退票" || flag == "差额退票") return false;
  }
  if (row.line_type == "hotel_folio" || row.line_type == "hotel_invoice") return false;
  if (row.line_type == "hotel") {
    if (row.invoice_number && !row.invoice_number->empty() && *row.invoice_number != "-") return false;
    if (row.ticket_name && row.ticket_name->find("发票") != std::string::npos) return false;
  }
  return true;
}

std::int32_t hotel_nights_of_details(const std::vector<TicketDetail>& rows) {
  std::int64_t nights = 0;
  std::set<std::string> sources;
  for (const auto& r : rows) {
    if (r.line_type != "hotel") continue;
    nights += r.stay_nights.value_or(0);
    if (r.source_id) sources.insert(*r.source_id);
  }
  if (nights > 0) return static_cast<std::int32_t>(std::min<std::int64_t>(nights, INT32_MAX));
  return static_cast<std::int32_t>(sources.size());
}

std::vector<const TicketDetail*> listed_tickets(const std::vector<TicketDetail>& rows) {
  std::vector<const TicketDetail*> out;
  for (const auto& r : rows)
    if (is_listed_ticket(r)) out.push_back(&r);
  return out;
}

double listed_sum(const std::vector<const TicketDetail*>& listed) {
  double sum = 0;
  for (const auto* t : listed) sum += t->amount.value_or(0);
  return sum;
}

}  // namespace kvr::ai::plan::executor_detail
