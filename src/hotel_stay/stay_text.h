// Text helpers that every stay-matching step shares: amount and date forms used
// for comparison, and the comma-separated member-id lists of hotel stays.
#pragma once

#include "archive_record_service/id_list.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::hotel_stay {

// Amount text in comparable form: currency signs, blanks and thousands
// separators removed; a number comes back with exactly two decimals
// ("¥1,280" -> "1280.00"), anything else as the cleaned text ("12元").
std::string normalize_amount_text(std::string_view text);

// A normalised amount read as a number; text that is not a number counts as 0.
double amount_value(std::string_view normalized);

// The calendar date at the start of a document date text (after the shared
// date normalisation, ambiguous short dates not converted); none otherwise.
std::optional<std::chrono::year_month_day> parse_normalized_date(std::string_view text);

// Whole days from a to b (b - a).
int days_between(std::chrono::year_month_day a, std::chrono::year_month_day b);

// Member-id lists: split at ",", trimmed, empty pieces dropped; joined with
// "," and absent when empty (the archive record store's reading rule).
using archive_record_service::join_id_list;
using archive_record_service::split_id_list;
// True when `id` equals one of the list's pieces byte for byte.
bool id_list_contains(const std::optional<std::string>& list, std::string_view id);

// True when the list has at least one non-blank entry.
bool id_list_has_entries(const std::optional<std::string>& list);
// True when the list has a non-blank entry other than `id`.
bool id_list_has_other_entry(std::string_view id, const std::optional<std::string>& list);

// Debug form of an optional text for log lines: None, or Some("...") with
// quotes, backslashes and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& v);

}  // namespace kvr::hotel_stay
