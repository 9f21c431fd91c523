// Date and place texts of stored tickets in the forms the warehouse keeps:
// dates as "%Y-%m-%d", places as short city keys. Pure, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::statistics {

// Standard forms, then eight ASCII digits from anywhere, then the airline form.
std::optional<std::string> normalize_statistics_date(std::string_view text);
// The first candidate that gives a date by the standard or airline form.
std::optional<std::string> first_normalized_date(const std::optional<std::string>& a,
                                                 const std::optional<std::string>& b,
                                                 const std::optional<std::string>& c);
// "YYYY/MM/DD" or "YYYY-MM-DD" prefixes and the 年月日 form.
std::optional<std::string> parse_standard_date_text(std::string_view text);
// Seven bytes "DDMONYY" (e.g. 15MAR24) as "20YY-MM-DD".
std::optional<std::string> parse_airline_date(std::string_view text);
// A Chinese city name for an English name or a contained city name, else the
// text with direction and station words removed (possibly empty).
std::string normalize_location_key(std::string_view text);
// Day count of year/month/day texts (unreadable parts count as 0); the
// difference of two counts is the number of days between the dates.
std::int64_t date_parts_to_day_number(std::string_view year, std::string_view month, std::string_view day);

}  // namespace kvr::ai::statistics
