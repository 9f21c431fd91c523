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
// digits; or a month and day in Chinese without a year (「7月24日」,
// 「07月24号」). Surrounding White_Space is ignored. The day is not checked
// against the month here.
std::optional<DayMonthDate> parse_day_month_date(std::string_view text);

// A full date as documents write it, the whole text or followed by a time of
// day after a blank or "T" ("2025-04-17 10:00:00"), or right after 日
// ("2025年4月17日10:00"): year first with "-", "/"
// or "." ("2025-4-17"), 年月日 (日 may be left out), eight digits
// ("20250417"), day and month with the year last ("17/04/2025", read
// month first only when the second number cannot be a month; "17-04-25"), and
// a day, English month and year with or without "-", "/", "." or a blank
// between ("17APR2025", "17-Apr-2025", "17 APR 25"), and an English month,
// day and four-digit year ("Jul 24, 2025", "July 24 2025"). A day of the week
// may follow the date, bare or in brackets ("2025-07-24 周四 18:00",
// "2025年8月9日星期六"). Surrounding White_Space is ignored; nothing for
// anything else or a day that does not exist.
std::optional<std::chrono::year_month_day> read_full_date(std::string_view text);

// A day-and-month date without a year ("15APR") in the latest year that puts
// it no later than 30 days after `document_day`, the date of the document it
// stands in: flight invoices are issued at or after travel, so 15APR on an
// invoice of 2025-10-20 is 2025-04-15, 28DEC on one of 2026-01-05 is
// 2025-12-28, and 03JAN on one of 2025-12-20 is 2026-01-03. Written
// "%Y-%m-%d"; nothing when the text is no such date, carries its own year, or
// no year from the one before to the one after the document's holds it
// (29FEB far from a leap year).
std::optional<std::string> complete_day_month(std::string_view text, std::chrono::year_month_day document_day);

// The day a day-and-month date names, written "%Y-%m-%d": in the year it
// writes itself ("15APR2025", "15APR25"), else as complete_day_month places
// it by `document_day`. Nothing for any other text, a day that does not
// exist, or a date without a year in a document without a date. Agency
// invoices print their flights' days so, with or without the year.
std::optional<std::string> day_month_in_document(std::string_view text,
                                                 std::optional<std::chrono::year_month_day> document_day);

// The one reading of a travel document's day (a flight's departure or
// arrival on its stored row), written "%Y-%m-%d": a full date as
// read_full_date reads it, else a day and month as day_month_in_document
// places it by the document's date, itself read by read_full_date (the date
// part of an invoice time); a day and month may carry a time or a day of the
// week after it (「07月24日 18:00」, 「09AUG 10:30」). Nothing when neither
// gives a day.
std::optional<std::string> document_day(std::string_view text, const std::optional<std::string>& document_date);

// The month and day of a travel document's day as document_day reads it,
// written "%m-%d", whatever year the text writes or leaves out: a flight's
// day read alike from its printed 08APR and from a stored 2026-04-08.
// Nothing where document_day would read no day whatever the document's date.
std::optional<std::string> document_month_day(std::string_view text);

}  // namespace kvr::date_utils
