// Date texts of the mail code: RFC 3339 in local time, the IMAP search date
// and the debug form of an optional instant used in the search log line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::email {

using TimePoint = std::chrono::system_clock::time_point;

// Local time with its offset: 2024-03-05T10:21:07+08:00, a fraction of 3, 6
// or 9 digits only when it is not zero; offset zero is +00:00.
std::string rfc3339_local(TimePoint t);

// The local calendar date as "%d-%b-%Y" with English month names (05-Mar-2024).
std::string imap_search_date(TimePoint t);

// "None", or "Some(" + rfc3339_local + ")".
std::string debug_instant(const std::optional<TimePoint>& t);

// Local calendar date of `t` as day, month (1-12), year.
struct CalendarDate {
  int day = 1;
  int month = 1;
  int year = 1970;
};
CalendarDate local_date(TimePoint t);

}  // namespace kvr::email

namespace kvr::email {

// A calendar date as a text wrote it (no time-zone conversion).
struct WrittenDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// "%Y%m%d".
std::string compact_date(const WrittenDate& d);

// Matches the whole `text` against a strftime-style `format` made of %a
// (English day name), %b (English month name), %d, %m, %Y, %H, %M, %S, %z
// (+hhmm or +hh:mm) and literal characters; one-digit days, months and
// hours are accepted, names in any letter case. The date as written, when
// the text matches and the date exists. Independent of the locale.
std::optional<WrittenDate> match_date_format(std::string_view text, std::string_view format);

// An RFC 3339 date-time: date, "T", "t" or a blank, time with an optional
// fraction, then "Z", "z" or a numeric offset.
struct Rfc3339Time {
  WrittenDate date;  // as written, in the text's own offset
  TimePoint instant;
};
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

}  // namespace kvr::email
