// Dates written as a day and an English month abbreviation ("15APR",
// "15APR24"), as travel agencies print them, and how one without a year takes
// the year of the document it stands in. Pure and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::date_utils {

struct DayMonthDate {
  unsigned day = 0;
  unsigned month = 0;
  std::optional<int> year;  // absent when the text gives none
};

// One or two digits, JAN..DEC in any letter case, then nothing, two digits
// (a year near the current one, as expand_two_digit_year reads it) or four
// digits. Surrounding White_Space is ignored. The day is not checked against
// the month here.
std::optional<DayMonthDate> parse_day_month_date(std::string_view text);

// A full date of a document: "%Y-%m-%d" or "%Y/%m/%d" (one or two digit
// month and day) or a day-and-month date with its year, as a whole word;
// nothing for anything else or a day that does not exist.
std::optional<std::chrono::year_month_day> read_full_date(std::string_view word);

// A day-and-month date without a year ("15APR"), placed in the year that puts
// it nearest to `document_day`, the date of the document it stands in: that
// document's own year unless the date then lies more than half a year away
// and the year before or after brings it nearer (an invoice of 2026-01-03 for
// 28DEC means 2025-12-28). Written "%Y-%m-%d"; nothing when the text is no
// such date, carries its own year, or no year puts it within half a year
// (29FEB far from a leap year).
std::optional<std::string> date_in_document_year(std::string_view text, std::chrono::year_month_day document_day);

// The day a day-and-month date names, written "%Y-%m-%d": in the year it
// writes itself ("15APR2025", "15APR25"), else in the year
// date_in_document_year gives it by `document_day` ("15APR" on an invoice of
// 2025-04-17). Nothing for any other text, a day that does not exist, or a
// date without a year in a document without a date. Agency invoices print
// their flights' days so, with or without the year.
std::optional<std::string> day_month_in_document(std::string_view text,
                                                 std::optional<std::chrono::year_month_day> document_day);

// The same with the document's date as "%Y-%m-%d" text (a stored row's
// invoice date, as the caller normalised it); absent or no such date, only a
// date with its own year is read.
std::optional<std::string> day_month_in_document(std::string_view text, const std::optional<std::string>& document_date);

}  // namespace kvr::date_utils
