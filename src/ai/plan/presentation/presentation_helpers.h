// Small text builders shared by the template answers and the model-written
// answers: money and date texts, the place cells of detail rows, the trip and
// ticket detail tables, the one-sentence route narrative, the brief of a
// ticket in a date-gap finding, the period label, and the two structured
// requests (extremum metric, route frequency) a plan may carry in its extra
// filters. All pure: no state, no logging, no failure path.
#pragma once

#include "ai/plan/plan_draft.h"
#include "ai/plan/structured_payload.h"
#include "ai/plan/ticket_detail.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan::presentation {

// ---- amounts, dates, place cells

// Two decimals, correctly rounded (ties to even), thousands separators, a
// leading "-" for amounts below zero (negative zero is not): 1234567.891 ->
// "1,234,567.89". No currency sign.
std::string format_amount_with_commas(double amount);
// Two decimals, correctly rounded, no separators, "-" kept: 1234.5 -> "1234.50".
std::string format_amount_plain(double amount);
// "2025-03-02（周日）"; a text that is not a "%Y-%m-%d" date comes back unchanged.
std::string format_date_with_weekday(std::string_view date);
// "{start with weekday} ~ {end with weekday}".
std::string format_date_range_with_weekdays(std::string_view start, std::string_view end);

// True for the ride-hailing line types ("ride", "ride_trip", "ride_hailing",
// "ride_hailing_invoice", "ride_hailing_itinerary").
bool is_ride_hailing_line_type(std::string_view line_type);
// "-" for an absent or blank text, else the first four characters of the trimmed text.
std::string short_place_label(const std::optional<std::string>& place);

// The 出发地 / 目的地 cells of a detail row: toll rows show short city labels,
// ride-hailing rows their locations first, other rows their cities first (the
// arrival side falls back to the hotel name). "-" when nothing is usable.
std::string detail_departure_place(const TicketDetail& row);
std::string detail_arrival_place(const TicketDetail& row);
std::string detail_departure_place(const TicketListItem& row);
std::string detail_arrival_place(const TicketListItem& row);

// ---- trip detail table and route narrative

// False for refunded rows, hotel invoices and folios (and hotel rows that are
// really invoices); true for everything else.
bool is_trip_detail_row(const TicketDetail& row);
// A train or flight detail row between two different cities.
bool is_listed_transport_leg(const TicketDetail& row);
// The "📑 **行程明细**" section: one headline and one leg table per trip that
// has listed legs; the empty text for an empty list.
std::string render_trip_detail_table(const std::vector<TimelineItem>& trips);

// The one-sentence route narrative of a trip ("目的地上海，高铁往返，住宿2晚"),
// or the empty text.
std::string describe_trip_route(const TimelineItem& trip);
// Hotel nights of detail rows: the "hotel" rows' nights, else their distinct
// source ids, else the folio/invoice rows' nights.
std::int32_t count_hotel_nights_in_details(const std::vector<TicketDetail>& rows);
// An "HH:MM" time whose hour is below 6 or at least 18.
bool is_night_hour(std::string_view time);

// ---- ticket detail table

// Whether a listed ticket is a refunded train (db::is_refunded_fact_line):
// shown apart, in no count and no sum.
bool is_refunded_list_item(const TicketListItem& item);

// The "🧾 **票据明细**" section: at most 20 counted rows in date order, with
// a note of how many of `total_count` (the counted tickets) are not shown,
// then the refunded trains marked 已退票; the empty text for an empty list.
std::string render_ticket_detail_table(const std::vector<TicketListItem>& tickets, std::int64_t total_count);

// ---- anomaly texts

// "航班·上海→北京（2025-03-01）" and its shorter forms.
std::string format_ticket_brief(const std::optional<std::string>& line_type, const std::optional<std::string>& first_place,
                                const std::optional<std::string>& second_place, std::string_view date);
// "相邻行程间隔 {} 天：{brief before} → {brief after}".
std::string format_date_gap_finding(const DateGap& gap);
// The evidence object of a date-gap finding: the gap's sixteen fields and
// both briefs, absent values (and non-finite amounts) null.
nlohmann::json date_gap_evidence(const DateGap& gap);
// The gap's ticket ids: the earlier one, then the later one when it differs.
std::vector<std::string> date_gap_ticket_ids(const DateGap& gap);

// ---- period label and plan requests

// "2025年3月" when both dates lie in one calendar month, else "{start} 至 {end}".
std::string format_period_label(std::string_view start, std::string_view end);

// The extremum request of a plan ("extremum_metric" in its extra filters):
// the plan model's record, read with its `deserialize`.
using ExtremumMetricSpec = plan::ExtremumMetricSpec;

// The route-frequency request of a plan ("route_frequency" in its extra filters).
struct RouteFrequencySpec {
  std::string entity;
  std::int64_t min_count = 0;
  bool operator==(const RouteFrequencySpec&) const = default;

  static std::optional<RouteFrequencySpec> deserialize(const nlohmann::json& extra_filters);
};

}  // namespace kvr::ai::plan::presentation
