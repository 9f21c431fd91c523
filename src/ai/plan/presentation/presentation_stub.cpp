// Placeholder bodies until the template answers and their helpers land; deleted then.
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/presentation/template_answers.h"

#include <nlohmann/json.hpp>

namespace kvr::ai::plan::presentation {

// The bodies here have the same signatures as those in presentation_format.cpp and
// presentation_tables.cpp, so a program can link only one set of them. They return fixed, neutral
// results.
std::string format_amount_with_commas(double) { return {}; }
std::string format_amount_plain(double) { return {}; }
// Gives the date back without a weekday, so the range below is the two raw texts joined by " ~ ".
std::string format_date_with_weekday(std::string_view date) { return std::string(date); }
std::string format_date_range_with_weekdays(std::string_view start, std::string_view end) {
  return std::string(start) + " ~ " + std::string(end);
}
bool is_ride_hailing_line_type(std::string_view) { return false; }
std::string short_place_label(const std::optional<std::string>&) { return "-"; }
std::string detail_departure_place(const TicketDetail&) { return "-"; }
std::string detail_arrival_place(const TicketDetail&) { return "-"; }
std::string detail_departure_place(const TicketListItem&) { return "-"; }
std::string detail_arrival_place(const TicketListItem&) { return "-"; }
bool is_trip_detail_row(const TicketDetail&) { return true; }
// With no row counted as a listed leg, this agrees with the empty trip table and empty route text
// below.
bool is_listed_transport_leg(const TicketDetail&) { return false; }
std::string render_trip_detail_table(const std::vector<TimelineItem>&) { return {}; }
std::string describe_trip_route(const TimelineItem&) { return {}; }
std::int32_t count_hotel_nights_in_details(const std::vector<TicketDetail>&) { return 0; }
bool is_night_hour(std::string_view) { return false; }
std::string render_ticket_detail_table(const std::vector<TicketListItem>&, std::int64_t) { return {}; }
std::string format_ticket_brief(const std::optional<std::string>&, const std::optional<std::string>&,
                                const std::optional<std::string>&, std::string_view) {
  return {};
}
std::string format_date_gap_finding(const DateGap&) { return {}; }
// Uses the long form for any two dates, even when both fall in the same month.
std::string format_period_label(std::string_view start, std::string_view end) {
  return std::string(start) + " 至 " + std::string(end);
}
std::optional<ExtremumMetricSpec> ExtremumMetricSpec::deserialize(const nlohmann::json&) { return std::nullopt; }
// nullopt reads as a plan without such a request, whatever its filters contain.
std::optional<RouteFrequencySpec> RouteFrequencySpec::deserialize(const nlohmann::json&) { return std::nullopt; }

// Plan and result are ignored; the answer carries just the question back, under the statistics
// kind, with its other fields at their defaults.
InsightResponse render_template_markdown(const QueryPlan&, const PlanExecutionResult&, std::string_view question) {
  InsightAnswer answer;
  answer.query = std::string(question);
  return InsightResponse{ResponseKind::statistics, std::move(answer)};
}
// Only the summary line is passed through, moved out of the by-value argument.
Interpretation build_interpretation(const QueryPlan&, std::string summary_line) {
  Interpretation out;
  out.summary_line = std::move(summary_line);
  return out;
}
Provenance copy_provenance(const PlanExecutionResult&) { return {}; }

}  // namespace kvr::ai::plan::presentation
