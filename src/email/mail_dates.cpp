/*
 * Turns instants into local-time text and calendar dates, and reads written dates back. The
 * writing side goes through local_tm. The reading side consists of match_date_format, which
 * follows a pattern of % directives, and parse_rfc3339, which yields an instant; both move one
 * position through the text with digits, check the calendar with valid_date and answer nullopt
 * unless the whole input is used up.
 */
#include "email/mail_dates.h"

#include <fmt/format.h>

#include <ctime>

namespace kvr::email {
namespace {
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down instead of towards zero, so instants before 1970 fall into the right second: a
// quarter second before the epoch is second -1, and rfc3339_local adds the fraction .750.
std::tm local_tm(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::string rfc3339_local(TimePoint t) {
  std::tm tm = local_tm(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Writes the fraction with 3, 6 or 9 digits, the shortest that loses nothing: 500'000'000 ns
  // gives ".500", 1'500'000 ns gives ".001500". A whole second gets no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  // The offset is in seconds east of UTC: -12600 gives '-', then 12600 / 3600 = 3 and 1800 / 60 =
  // 30, so "-03:30". Without the change of sign, both parts would carry a minus of their own.
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

std::string imap_search_date(TimePoint t) {
  std::tm tm = local_tm(t);
  // The month comes from the fixed English table, as IMAP demands, and so does not depend on the
  // locale.
  return fmt::format("{:02}-{}-{:04}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

std::string debug_instant(const std::optional<TimePoint>& t) {
  return t ? "Some(" + rfc3339_local(*t) + ")" : std::string("None");
}

CalendarDate local_date(TimePoint t) {
  std::tm tm = local_tm(t);
  return {tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900};
}

}  // namespace kvr::email

namespace kvr::email {
namespace {

constexpr const char* kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr const char* kDayNames[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
constexpr const char* kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                       "july",    "august",   "september", "october", "november", "december"};

// Only `s` is folded to lower case, so `word` must be lower case already. `at` must not exceed
// s.size(), or the unsigned subtraction would wrap; callers keep to this by advancing only over
// matched text.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Reads 1..max digits at `i`.
bool digits(std::string_view s, std::size_t& i, int min_len, int max_len, int& out) {
  int n = 0, v = 0;
  // Stops after max_len digits and leaves the rest to the next field: "%Y%m%d" over "20240305"
  // reads 2024, 03 and 05.
  while (i < s.size() && n < max_len && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  // `out` and `i` are changed even when too few digits were found; callers give up then, so
  // neither is used further.
  out = v;
  return n >= min_len;
}

bool valid_date(int y, int m, int d) {
  using namespace std::chrono;
  // ok() settles month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  return m >= 1 && m <= 12 && d >= 1 && year_month_day(year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))).ok();
}

}  // namespace

std::string compact_date(const WrittenDate& d) { return fmt::format("{:04}{:02}{:02}", d.year, d.month, d.day); }

std::optional<WrittenDate> match_date_format(std::string_view s, std::string_view f) {
  WrittenDate out;
  int h = 0, mi = 0, sec = 0;
  std::size_t i = 0;
  for (std::size_t k = 0; k < f.size(); ++k) {
    // Outside a directive the characters must match exactly, including case and spaces. A '%' at
    // the very end of the pattern stands for itself.
    if (f[k] != '%' || k + 1 == f.size()) {
      if (i >= s.size() || s[i] != f[k]) return std::nullopt;
      ++i;
      continue;
    }
    const char directive = f[++k];
    switch (directive) {
      case 'a': {
        bool hit = false;
        for (int d = 0; d < 7 && !hit; ++d) {
          // The full name is tried before the short one; otherwise "monday" would match as "mon"
          // and leave "day" behind. The weekday is only read over, not compared with the date.
          if (starts_with_ci(s, i, kDayNames[d])) {
            i += std::string_view(kDayNames[d]).size();
            hit = true;
          } else if (starts_with_ci(s, i, kDays[d])) {
            i += 3;
            hit = true;
          }
        }
        if (!hit) return std::nullopt;
        break;
      }
      case 'b': {
        bool hit = false;
        for (int m = 0; m < 12 && !hit; ++m) {
          // Full name first, as for the weekdays. The table starts at 0, so "march" at index 2
          // becomes month 3.
          if (starts_with_ci(s, i, kMonthNames[m])) {
            i += std::string_view(kMonthNames[m]).size();
            out.month = m + 1;
            hit = true;
          } else if (starts_with_ci(s, i, std::string_view(kMonthNames[m]).substr(0, 3))) {
            i += 3;
            out.month = m + 1;
            hit = true;
          }
        }
        if (!hit) return std::nullopt;
        break;
      }
      case 'd':
        if (!digits(s, i, 1, 2, out.day)) return std::nullopt;
        break;
      case 'm':
        if (!digits(s, i, 1, 2, out.month)) return std::nullopt;
        break;
      case 'Y':
        if (!digits(s, i, 4, 4, out.year)) return std::nullopt;
        break;
      case 'H':
        if (!digits(s, i, 1, 2, h) || h > 23) return std::nullopt;
        break;
      case 'M':
        if (!digits(s, i, 2, 2, mi) || mi > 59) return std::nullopt;
        break;
      case 'S':
        // 60 admits a leap second. The time of day is checked but not returned.
        if (!digits(s, i, 2, 2, sec) || sec > 60) return std::nullopt;
        break;
      case 'z': {
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
        ++i;
        int hh = 0, mm = 0;
        if (!digits(s, i, 2, 2, hh)) return std::nullopt;
        // The colon is optional, so "+0800" and "+08:00" both pass. The offset is not applied: the
        // date stays the one written.
        if (i < s.size() && s[i] == ':') ++i;
        if (!digits(s, i, 2, 2, mm) || hh > 23 || mm > 59) return std::nullopt;
        break;
      }
      default: return std::nullopt;
    }
  }
  // Text left over after the pattern fails the match, as does a date the calendar does not have.
  if (i != s.size() || !valid_date(out.year, out.month, out.day)) return std::nullopt;
  return out;
}

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
  Rfc3339Time out;
  std::size_t i = 0;
  int h = 0, mi = 0, sec = 0;
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!digits(s, i, 4, 4, out.date.year) || !lit('-') || !digits(s, i, 2, 2, out.date.month) || !lit('-') ||
      !digits(s, i, 2, 2, out.date.day))
    return std::nullopt;
  if (!(lit('T') || lit('t') || lit(' '))) return std::nullopt;
  if (!digits(s, i, 2, 2, h) || !lit(':') || !digits(s, i, 2, 2, mi) || !lit(':') || !digits(s, i, 2, 2, sec))
    return std::nullopt;
  // Second 60 is allowed and rolls over in the sum below: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (h > 23 || mi > 59 || sec > 60 || !valid_date(out.date.year, out.date.month, out.date.day)) return std::nullopt;
  std::chrono::nanoseconds frac{0};
  if (lit('.')) {
    std::size_t start = i;
    long long v = 0;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, not rounded. Shorter fractions are filled up
      // below: ".5" gives 5, then eight zeros, 500'000'000 ns.
      if (n < 9) {
        v = v * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    while (n < 9) {
      v *= 10;
      ++n;
    }
    frac = std::chrono::nanoseconds(v);
  }
  int offset = 0;
  if (lit('Z') || lit('z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!digits(s, i, 2, 2, oh) || !lit(':') || !digits(s, i, 2, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // Seconds east of UTC, subtracted below: "+08:00" gives 28800, so 08:00 there is 00:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  const sys_days day_point = year_month_day(year(out.date.year), month(static_cast<unsigned>(out.date.month)),
                                            day(static_cast<unsigned>(out.date.day)));
  // Whole seconds cannot overflow for four-digit years; the clock's own
  // nanosecond count can (it spans 1677-09-21 to 2262-04-11), so an instant
  // outside it is refused before the conversion.
  const sys_seconds whole = day_point + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  // The first second is partly outside and itself not representable, so it
  // is judged from the next one.
  constexpr auto kFirst = system_clock::time_point::min();
  constexpr auto kLast = system_clock::time_point::max();
  const auto after_first = ceil<seconds>(kFirst);
  const auto first_second = after_first - seconds(1);
  // kFirst lies before after_first, so the difference is negative and the sum is the fraction at
  // which the clock's range begins within its first second.
  const auto first_frac = seconds(1) + (kFirst - after_first);
  const auto last_second = floor<seconds>(kLast);
  if (whole < first_second || whole > last_second) return std::nullopt;
  if (whole == first_second) {
    if (frac < first_frac) return std::nullopt;
    // Counts back from the next whole second, because the start of this one does not fit the
    // clock's type.
    out.instant = after_first - (seconds(1) - frac);
    return out;
  }
  if (whole == last_second && frac > kLast - last_second) return std::nullopt;
  out.instant = time_point_cast<system_clock::duration>(whole) + duration_cast<system_clock::duration>(frac);
  return out;
}

}  // namespace kvr::email
