// Word tests of question understanding that the alignment relies on: time
// words, scene shortcuts, hotel and trip phrases, the question's city and
// its time range. The question-understanding area owns these; the versions
// here are what the alignment needs until its own land (then these forward).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan::words {

bool has_relative_time_word(std::string_view query);
std::optional<std::string> extract_destination_place(std::string_view query);
std::string strip_trailing_fullwidth_note(std::string_view text);
bool is_anomaly_scan_all_request(std::string_view query);
bool is_trip_review_all_request(std::string_view query);
bool is_trip_distribution_all_request(std::string_view query);
bool is_explicit_vs_comparison(std::string_view query);

enum class FolioInvoiceCondition { none, folio_without_invoice, invoice_without_folio };
FolioInvoiceCondition detect_folio_invoice_condition(std::string_view query);

bool is_long_trip_question(std::string_view query);
bool is_hotel_history_question(std::string_view query);

enum class FollowUpKind { replace_city, drill_down_list, none };
FollowUpKind classify_follow_up_request(std::string_view query);

// The city the question names (known city names, then nicknames such as 魔都).
std::optional<std::string> extract_city_from_query(std::string_view query);

// The time slot of a question read into dates.
struct SlotTimeRange {
  std::string start_date;
  std::string end_date;
  std::string original_text;
};
struct FilledTimeSlots {
  std::vector<std::string> ticket_types;
  std::optional<SlotTimeRange> time_range;
  std::optional<std::string> city;
};
// The question's time words as a date range (none when it names no time),
// or the parser's error text; `city` mapped through the nickname table.
std::expected<FilledTimeSlots, std::string> fill_time_slot(std::string_view question,
                                                           const std::optional<std::string>& city);

}  // namespace kvr::ai::plan::words
