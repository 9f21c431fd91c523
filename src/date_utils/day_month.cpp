#include "date_utils/day_month.h"

#include "date_utils/date_utils.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>

namespace kvr::date_utils {
namespace {

namespace chr = std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Up to `max` ASCII digits at `i` (at least one); advances `i`.
std::optional<unsigned> digits(std::string_view s, std::size_t& i, std::size_t max) {
  unsigned v = 0;
  std::size_t n = 0;
  while (i < s.size() && n < max && is_digit(s[i])) {
    v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  return v;
}

unsigned month_of_abbreviation(std::string_view s);

// An English month at `i`, by its three-letter abbreviation or its full name
// in any letter case, then an optional "."; advances past it.
unsigned take_month_name(std::string_view s, std::size_t& i) {
  static constexpr std::array<std::string_view, 12> kNames{"JANUARY", "FEBRUARY", "MARCH",     "APRIL",
                                                           "MAY",     "JUNE",     "JULY",      "AUGUST",
                                                           "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
  std::size_t j = i;
  std::string word;
  while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z')))
    word.push_back(s[j] >= 'a' ? static_cast<char>(s[j++] - 'a' + 'A') : s[j++]);
  unsigned month = month_of_abbreviation(word);
  for (std::size_t k = 0; month == 0 && k < kNames.size(); ++k)
    if (word == kNames[k] || (k == 8 && word == "SEPT")) month = static_cast<unsigned>(k + 1);
  if (month == 0) return 0;
  if (j < s.size() && s[j] == '.') ++j;
  i = j;
  return month;
}

unsigned month_of_abbreviation(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (s.size() != 3) return 0;
  std::string upper;
  for (char c : s) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  for (std::size_t k = 0; k < kMonths.size(); ++k)
    if (upper == kMonths[k]) return static_cast<unsigned>(k + 1);
  return 0;
}

std::optional<chr::year_month_day> valid(int year, unsigned month, unsigned day) {
  const chr::year_month_day d{chr::year(year), chr::month(month), chr::day(day)};
  if (!d.ok()) return std::nullopt;
  return d;
}

bool is_separator(char c) { return c == '-' || c == '/' || c == '.'; }

// `s` at `i` begins with `word`; advances past it.
bool take(std::string_view s, std::size_t& i, std::string_view word) {
  if (s.substr(i).substr(0, word.size()) != word) return false;
  i += word.size();
  return true;
}

// One or two digits at `i`; advances past them.
bool hour_or_minute(std::string_view s, std::size_t& i) {
  std::size_t n = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++n;
  return n >= 1 && n <= 2;
}

// Whether a time of day begins at `i`: one or two digits and a colon, or
// the whole rest written with 时 and 分 (「18时」, 「18时00分」, 「9时5分30秒」).
bool starts_time(std::string_view s, std::size_t i) {
  if (!hour_or_minute(s, i)) return false;
  if (i < s.size() && s[i] == ':') return true;
  if (!take(s, i, "时")) return false;
  if (i == s.size()) return true;
  if (!hour_or_minute(s, i) || !take(s, i, "分")) return false;
  if (i == s.size()) return true;
  return hour_or_minute(s, i) && take(s, i, "秒") && i == s.size();
}

// A day of the week at `i` (星期四, 周四, 礼拜四; 日 or 天 for Sunday), bare or in
// brackets of either width; advances past it. It is not checked against the
// date: the day it writes is what counts.
bool take_weekday(std::string_view s, std::size_t& i) {
  std::size_t j = i;
  std::string_view close;
  if (take(s, j, "(")) close = ")";
  else if (take(s, j, "（")) close = "）";
  if (!take(s, j, "星期") && !take(s, j, "周") && !take(s, j, "礼拜")) return false;
  bool day = false;
  for (std::string_view d : {"一", "二", "三", "四", "五", "六", "日", "天"})
    if (take(s, j, d)) {
      day = true;
      break;
    }
  if (!day || (!close.empty() && !take(s, j, close))) return false;
  i = j;
  return true;
}

// Whether a date's text ends at `i`: nothing more, or a time of day after a
// blank or "T"; a day of the week may stand between, right after the date or
// after a blank (「2025-07-24 周四 18:00」, 「2025年8月9日星期六」).
bool ends_date(std::string_view s, std::size_t i) {
  if (i == s.size()) return true;
  std::size_t w = i;
  while (w < s.size() && s[w] == ' ') ++w;
  if (take_weekday(s, w)) {
    if (w == s.size()) return true;
    if (s[w] != ' ') return false;
    i = w;
  }
  if (s[i] != ' ' && s[i] != 'T') return false;
  ++i;
  while (i < s.size() && s[i] == ' ') ++i;
  return starts_time(s, i);
}

// Year first: Y-M-D (or "/" or ".", one kind), Y年M月D[日], or YYYYMMDD.
std::optional<chr::year_month_day> read_year_first(std::string_view s) {
  std::size_t i = 0;
  auto y = digits(s, i, 4);
  if (!y || i != 4 || i == s.size()) return std::nullopt;
  const int year = static_cast<int>(*y);
  if (is_separator(s[i])) {
    const char separator = s[i++];
    auto m = digits(s, i, 2);
    if (!m || i >= s.size() || s[i] != separator) return std::nullopt;
    ++i;
    auto d = digits(s, i, 2);
    if (!d || !ends_date(s, i)) return std::nullopt;
    return valid(year, *m, *d);
  }
  if (take(s, i, "年")) {
    auto m = digits(s, i, 2);
    if (!m || !take(s, i, "月")) return std::nullopt;
    auto d = digits(s, i, 2);
    if (!d) return std::nullopt;
    // 日 closes the date: its time may follow without a blank.
    const bool day_word = take(s, i, "日");
    if (!ends_date(s, i) && !(day_word && starts_time(s, i))) return std::nullopt;
    return valid(year, *m, *d);
  }
  const std::size_t start = i;
  auto md = digits(s, i, 4);
  if (!md || i - start != 4 || !ends_date(s, i)) return std::nullopt;
  return valid(year, *md / 100, *md % 100);
}

// A year of two or four digits at `i`, as written.
std::optional<int> written_year(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  auto y = digits(s, i, 4);
  if (!y) return std::nullopt;
  if (i - start == 4) return static_cast<int>(*y);
  if (i - start == 2) return expand_two_digit_year(*y);
  return std::nullopt;
}

// Year last: D-M-Y (or "/" or ".", one kind; month first when the second
// number cannot be a month), or D MON Y with one kind of separator or none.
std::optional<chr::year_month_day> read_year_last(std::string_view s) {
  std::size_t i = 0;
  auto a = digits(s, i, 2);
  if (!a || i == s.size()) return std::nullopt;
  if (is_separator(s[i]) && i + 1 < s.size() && is_digit(s[i + 1])) {
    const char separator = s[i++];
    auto b = digits(s, i, 2);
    if (!b || i >= s.size() || s[i] != separator) return std::nullopt;
    ++i;
    auto year = written_year(s, i);
    if (!year || !ends_date(s, i)) return std::nullopt;
    if (auto day_first = valid(*year, *b, *a)) return day_first;
    return *b > 12 ? valid(*year, *a, *b) : std::nullopt;
  }
  std::optional<char> separator;
  if (is_separator(s[i]) || s[i] == ' ') separator = s[i++];
  if (i + 3 > s.size()) return std::nullopt;
  const unsigned month = month_of_abbreviation(s.substr(i, 3));
  if (month == 0) return std::nullopt;
  i += 3;
  if (separator && (i >= s.size() || s[i++] != *separator)) return std::nullopt;
  auto year = written_year(s, i);
  if (!year || !ends_date(s, i)) return std::nullopt;
  return valid(*year, month, *a);
}

// Month first, in English: "Jul 24, 2025", "July 24 2025", "Sep. 3, 2025".
std::optional<chr::year_month_day> read_month_first(std::string_view s) {
  std::size_t i = 0;
  const unsigned month = take_month_name(s, i);
  if (month == 0 || i >= s.size() || s[i] != ' ') return std::nullopt;
  while (i < s.size() && s[i] == ' ') ++i;
  auto day = digits(s, i, 2);
  if (!day) return std::nullopt;
  const bool comma = i < s.size() && s[i] == ',';
  if (comma) ++i;
  const std::size_t blanks = i;
  while (i < s.size() && s[i] == ' ') ++i;
  if (!comma && i == blanks) return std::nullopt;
  const std::size_t start = i;
  auto year = digits(s, i, 4);
  if (!year || i - start != 4 || !ends_date(s, i)) return std::nullopt;
  return valid(static_cast<int>(*year), month, *day);
}

std::string ymd_text(chr::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

}  // namespace

std::optional<DayMonthDate> parse_day_month_date(std::string_view text) {
  const std::string_view s = util::text::trim(text);
  std::size_t i = 0;
  auto day = digits(s, i, 2);
  if (!day) return std::nullopt;
  // 「7月24日」: a month and day in Chinese, never with a year.
  if (std::size_t m = i; take(s, m, "月")) {
    auto d = digits(s, m, 2);
    if (!d || !(take(s, m, "日") || take(s, m, "号")) || m != s.size()) return std::nullopt;
    return DayMonthDate{*d, *day, std::nullopt};
  }
  if (i + 3 > s.size()) return std::nullopt;
  const unsigned month = month_of_abbreviation(s.substr(i, 3));
  if (month == 0) return std::nullopt;
  i += 3;
  DayMonthDate out{*day, month, std::nullopt};
  if (i == s.size()) return out;
  const std::size_t start = i;
  auto year = digits(s, i, 4);
  if (!year || i != s.size()) return std::nullopt;
  if (i - start == 2) {
    out.year = expand_two_digit_year(*year);
  } else if (i - start == 4) {
    out.year = static_cast<int>(*year);
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<chr::year_month_day> read_full_date(std::string_view text) {
  const std::string_view s = util::text::trim(text);
  if (auto d = read_year_first(s)) return d;
  if (auto d = read_month_first(s)) return d;
  return read_year_last(s);
}

std::optional<std::string> complete_day_month(std::string_view text, chr::year_month_day document_day) {
  auto dm = parse_day_month_date(text);
  if (!dm || dm->year || !document_day.ok()) return std::nullopt;
  const chr::sys_days latest = chr::sys_days{document_day} + chr::days{30};
  const int year = static_cast<int>(document_day.year());
  for (int y : {year + 1, year, year - 1}) {
    auto candidate = valid(y, dm->month, dm->day);
    if (candidate && chr::sys_days{*candidate} <= latest) return ymd_text(*candidate);
  }
  return std::nullopt;
}

std::optional<std::string> day_month_in_document(std::string_view text,
                                                 std::optional<chr::year_month_day> document_day) {
  auto dm = parse_day_month_date(text);
  if (!dm) return std::nullopt;
  if (!dm->year) return document_day ? complete_day_month(text, *document_day) : std::nullopt;
  auto day = valid(*dm->year, dm->month, dm->day);
  if (!day) return std::nullopt;
  return ymd_text(*day);
}

namespace {

// The day-and-month part of a document's day: a day and month may carry its
// time after a blank (「09AUG 10:30」); a blank and four digits stay unread,
// since agencies write both years and times that way. 「07月24日 18:00」 and
// 「7月24日星期四」 likewise end their day at 日.
std::string_view day_month_part(std::string_view text) {
  std::string_view s = util::text::trim(text);
  std::size_t end = s.find(' ');
  for (std::string_view day_word : {"日", "号"})
    if (const std::size_t at = s.find(day_word); at != std::string_view::npos && at + day_word.size() < end)
      end = at + day_word.size();
  if (end != std::string_view::npos && end < s.size() && ends_date(s, end)) s = s.substr(0, end);
  return s;
}

}  // namespace

std::optional<std::string> document_day(std::string_view text, const std::optional<std::string>& document_date) {
  if (auto day = read_full_date(text)) return ymd_text(*day);
  std::optional<chr::year_month_day> document;
  if (document_date) document = read_full_date(*document_date);
  return day_month_in_document(day_month_part(text), document);
}

std::optional<std::string> document_month_day(std::string_view text) {
  std::optional<chr::year_month_day> day = read_full_date(text);
  if (!day) {
    auto dm = parse_day_month_date(day_month_part(text));
    if (!dm) return std::nullopt;
    // Without a year the day need only exist in some year (29FEB).
    day = valid(dm->year.value_or(2000), dm->month, dm->day);
    if (!day) return std::nullopt;
  }
  return fmt::format("{:02}-{:02}", static_cast<unsigned>(day->month()), static_cast<unsigned>(day->day()));
}

}  // namespace kvr::date_utils
