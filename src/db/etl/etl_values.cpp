/*
 * Turns the loose texts of stored tickets into the values the warehouse stages write. Dates take
 * three paths: normalize_etl_date tries whole written forms through match_form, parse_iso_day and
 * format_iso_day go through an integer day count so that callers can add and subtract days, and
 * normalize_invoice_date cuts by character position without a calendar check. Place readers hand
 * the text to city_mapping, and two of them remember answers in a map per thread. The invoice-date
 * rule stands here twice, in C++ and as SQL text, so a change to one has to be made in the other.
 */
#include "db/etl/etl_values.h"

#include "city_mapping/activity_city.h"
#include "city_mapping/airports.h"
#include "city_mapping/english_names.h"
#include "date_utils/day_month.h"
#include "city_mapping/hotel_name.h"
#include "city_mapping/stations.h"
#include "logger/logger.h"
#include "util/number.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kvr::db::etl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
long days_from_civil(long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls last in its year: 2024-02-29 is worked out in year 2023.
  y -= m <= 2;
  // Subtracting 399 from a negative year makes the truncating division round down, which keeps yoe
  // within 0..399.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. For 29 February, m + 9 is 11, (153 * 11 + 2) / 5 is 337,
  // and adding 28 gives 365. For later months the -3 wraps in unsigned arithmetic and still yields
  // m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // that date era 4 gives 584388 and doe is 135080, so the result is 0.
  return era * 146097 + static_cast<long>(doe) - 719468;
}

bool is_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(long y, unsigned m) {
  static constexpr std::array<unsigned, 12> k{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes with m - 1 unchecked, so m must already be 1..12.
  return m == 2 && is_leap(y) ? 29 : k[m - 1];
}

bool valid_date(long y, long m, long d) {
  // The month tests come first because their short circuit keeps days_in_month from reading
  // outside its table.
  return m >= 1 && m <= 12 && d >= 1 && d <= static_cast<long>(days_in_month(y, static_cast<unsigned>(m)));
}

// Skips Unicode white space at `i`.
void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    std::size_t j = i;
    auto cp = util::utf8::decode(s, j);
    // decode advances the copy j, so `i` stays in front of the first character that is not white
    // space or does not decode.
    if (!cp || !util::text::is_white_space(*cp)) return;
    i = j;
  }
}

// Reads 1..max digits; false when none.
bool read_digits(std::string_view s, std::size_t& i, std::size_t max, long& out) {
  std::size_t start = i;
  long v = 0;
  // The cap on digits is what separates fields that touch and what bounds the value; `out` keeps
  // its old value when no digit is found.
  while (i < s.size() && i - start < max && is_digit(s[i])) {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return false;
  out = v;
  return true;
}

constexpr std::array<std::string_view, 12> kMonths{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// One written form: fields Y m d y b, everything else literal UTF-8 text.
std::optional<std::string> match_form(std::string_view s, std::string_view form) {
  long year = 0, month = 0, day = 0;
  std::size_t i = 0;
  for (std::size_t f = 0; f < form.size();) {
    const char c = form[f];
    if (c == 'Y' || c == 'm' || c == 'd' || c == 'y') {
      skip_space(s, i);
      long v = 0;
      if (c == 'Y') {
        // Only a signed year may run past four digits. An unsigned one stops after four, so
        // 20250415 fails the "Y-m-d" form at its first "-".
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
          const bool neg = s[i] == '-';
          ++i;
          if (!read_digits(s, i, 18, v)) return std::nullopt;
          v = neg ? -v : v;
        } else if (!read_digits(s, i, 4, v)) {
          return std::nullopt;
        }
        year = v;
      } else {
        if (!read_digits(s, i, 2, v)) return std::nullopt;
        if (c == 'm') month = v;
        if (c == 'd') day = v;
        // Two-digit years split at 70: 69 becomes 2069 and 70 becomes 1970.
        if (c == 'y') year = v < 70 ? 2000 + v : 1900 + v;
      }
      ++f;
    } else if (c == 'b') {
      // Unlike the numeric fields, a month name skips no blanks before it, so "15APR25" fits "dby"
      // and "15 APR25" does not. Case is ignored by raising ASCII letters before the comparison.
      if (i + 3 > s.size()) return std::nullopt;
      std::string abbr;
      for (std::size_t k = 0; k < 3; ++k) {
        char ch = s[i + k];
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        abbr.push_back(ch);
      }
      long found = 0;
      for (std::size_t k = 0; k < kMonths.size(); ++k)
        if (abbr == kMonths[k]) found = static_cast<long>(k) + 1;
      if (found == 0) return std::nullopt;
      month = found;
      i += 3;
      ++f;
    } else {
      // A literal: one UTF-8 character of the form.
      std::size_t g = f;
      (void)util::utf8::decode(form, g);
      const std::string_view lit = form.substr(f, g - f);
      // A text that ends early gives a shorter piece here and fails the comparison; `i` is at most
      // s.size(), so substr does not throw.
      if (s.substr(i, lit.size()) != lit) return std::nullopt;
      i += lit.size();
      f = g;
    }
  }
  // The form must use up the whole text and name a real day: "2025-04-15 10:00" and "2025-02-30"
  // both give nothing.
  if (i != s.size() || !valid_date(year, month, day)) return std::nullopt;
  // The sign is written apart from the number because a width of 4 would count it: year -44 comes
  // out as -0044.
  return year < 0 ? fmt::format("-{:04}-{:02}-{:02}", -year, month, day)
                  : fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

void erase_all(std::string& s, std::string_view what) {
  // The search resumes at the cut, where the following text has moved down to.
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

// Empty pieces are kept, so a text with n colons gives n + 1 pieces.
std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(':', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool four_ascii_digits(std::string_view s) {
  return s.size() == 4 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]);
}

bool usable_hotel_name(std::string_view name) {
  // Length is counted in characters, since one Chinese character already takes several bytes. The
  // bare word 酒店 (hotel) names no particular hotel.
  const std::string_view t = util::text::trim(name);
  return util::text::char_count(t) >= 2 && t != "酒店";
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = util::utf8::decode(s, i);
    // A malformed sequence takes one place as U+FFFD, so positions after it can still be tested.
    // The loop relies on decode moving `i` on failure as well.
    out.push_back(cp.value_or(0xFFFD));
  }
  return out;
}

// Strips U+0020 alone because SQLite's one-argument trim(), used by normalize_invoice_date_sql,
// does the same; a wider trim would make the two rules disagree on tabs.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string from_points(const std::vector<char32_t>& cps, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t k = from; k < from + count && k < cps.size(); ++k) util::utf8::append(out, cps[k]);
  return out;
}

bool is_ascii_digit_cp(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

std::optional<std::string> normalize_etl_date(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  if (t.empty()) return std::nullopt;
  // The order decides ambiguous texts, since the first form that fits wins. 03/04/2025 is read day
  // first as 2025-04-03, while 04/25/2025 fails there on month 25 and is then read month first as
  // 2025-04-25.
  static constexpr std::array<std::string_view, 7> kForms{"Y-m-d", "dby", "Y/m/d", "Y年m月d日",
                                                          "d-b-Y", "d/m/Y", "m/d/Y"};
  for (std::string_view form : kForms)
    if (auto r = match_form(t, form)) return r;
  logger::log_lazy(logger::Level::Info,
                   [&] { return "[ETL日期格式化] 无法解析日期格式: '" + std::string(text) + "'"; });
  return std::nullopt;
}

std::string normalize_etl_city(std::string_view text) {
  if (util::text::trim(text).empty()) return std::string(text);
  if (auto zh = city_mapping::english_city_to_chinese(text)) return std::string(*zh);
  return std::string(text);
}

std::optional<std::string> flight_etl_date(const std::optional<std::string>& text,
                                           const std::optional<std::string>& invoice_date) {
  if (!text) return std::nullopt;
  return date_utils::document_day(*text, invoice_date);
}

std::string flight_etl_city(std::string_view place) {
  // Airport codes are tried before the currency and document check, so a code known to both counts
  // as an airport. flight_place_city makes that check first.
  if (auto city = city_mapping::airport_code_city(place)) return std::string(*city);
  if (city_mapping::is_currency_or_document_code(place)) return std::string();
  return normalize_etl_city(place);
}

namespace {

// The answer of `read` for `place`, remembered on this thread: the place
// readers depend on the built-in tables only, and a refresh asks them for the
// same few hundred places once per activity and once per ticket line.
template <class Read>
std::string remembered_place(std::unordered_map<std::string, std::string>& memo, std::string_view place,
                             Read read) {
  const std::string key(place);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  // Dropping the whole map at 4096 entries bounds its memory. Answers are returned by value, so
  // clearing leaves no caller with a dangling reference.
  if (memo.size() >= 4096) memo.clear();
  return memo.emplace(key, read(place)).first->second;
}

}  // namespace

std::string flight_place_city(std::string_view place) {
  // Each reader has a map of its own because the same text may mean one city as a flight place and
  // another as a station; thread_local makes locking unnecessary.
  thread_local std::unordered_map<std::string, std::string> memo;
  return remembered_place(memo, place, [](std::string_view p) {
    if (city_mapping::is_currency_or_document_code(p)) return std::string();
    return city_mapping::activity_city(p).value_or(normalize_etl_city(p));
  });
}

std::string station_city(std::string_view station) {
  thread_local std::unordered_map<std::string, std::string> memo;
  return remembered_place(memo, station, [](std::string_view s) {
    std::string derived = city_mapping::extract_city_from_station(s);
    return city_mapping::activity_city(derived).value_or(derived);
  });
}

std::optional<double> parse_etl_amount(std::string_view text) {
  std::string s(util::text::trim(text));
  if (s.empty()) return std::nullopt;
  for (std::string_view mark : {"￥", "¥", "$", "€", "£", "CNY", "USD", "EUR"}) erase_all(s, mark);
  // Trimmed again because removing a mark can bare a blank: "CNY 1,234.50" becomes " 1,234.50",
  // then "1,234.50", then "1234.50". The letter marks are matched in capitals only.
  s = std::string(util::text::trim(s));
  erase_all(s, ",");
  return util::parse_decimal(s);
}

std::string airline_display_name(std::string_view airline) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAirlines{{
      {"CZ", "中国南方航空"},
      {"CA", "中国国际航空"},
      {"MU", "中国东方航空"},
      {"FM", "上海航空"},
      {"HU", "海南航空"},
      {"ZH", "深圳航空"},
      {"MF", "厦门航空"},
      {"3U", "四川航空"},
      {"HO", "吉祥航空"},
      {"9C", "春秋航空"},
  }};
  // The raised copy serves the comparison only, so an unknown code goes back in the case it came
  // in.
  const std::string upper = util::text::to_upper(airline);
  if (upper.size() == 2)
    for (const auto& [code, name] : kAirlines)
      if (upper == code) return std::string(name);
  return std::string(airline);
}

std::optional<std::string> normalize_time_of_day(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = util::text::trim(*text);
  if (four_ascii_digits(t)) return fmt::format("{}:{}", t.substr(0, 2), t.substr(2, 2));
  if (t.find(':') != std::string_view::npos) {
    // The ":" found above guarantees two pieces at least. They are copied without padding or
    // trimming: "9:05:30" gives "9:05".
    auto parts = split_colon(t);
    return fmt::format("{}:{}", parts[0], parts[1]);
  }
  return std::nullopt;
}

std::optional<std::string> choose_fact_hotel_name(std::optional<std::string> stay_hotel_name,
                                                  const std::optional<std::string>& seller_name) {
  if (stay_hotel_name && usable_hotel_name(*stay_hotel_name))
    return std::string(util::text::trim(*stay_hotel_name));
  // Reached when the stay name is absent, shorter than two characters or just 酒店. Such a name is
  // still returned at the end if the seller is absent or blank.
  if (seller_name) {
    const std::string_view seller = util::text::trim(*seller_name);
    if (!seller.empty()) {
      std::string derived = city_mapping::normalize_hotel_name(seller);
      if (usable_hotel_name(derived)) return derived;
      return std::string(seller);
    }
  }
  return stay_hotel_name;
}

std::optional<std::string> normalize_invoice_date(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view d = trim_spaces(*value);
  if (d.empty()) return std::nullopt;
  // Works on code points because SQLite's length() and substr() count characters of a text; byte
  // offsets would break the 年月日 branch.
  const auto cps = code_points(d);
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < from + n; ++k)
      if (k >= cps.size() || !is_ascii_digit_cp(cps[k])) return false;
    return true;
  };
  if (cps.size() == 11 && digits(0, 4) && cps[4] == U'年' && digits(5, 2) && cps[7] == U'月' && digits(8, 2) &&
      cps[10] == U'日')
    return from_points(cps, 0, 4) + "-" + from_points(cps, 5, 2) + "-" + from_points(cps, 8, 2);
  if (cps.size() == 8 && digits(0, 8))
    return from_points(cps, 0, 4) + "-" + from_points(cps, 4, 2) + "-" + from_points(cps, 6, 2);
  // Only the two separators are tested, not the digits or the calendar, and whatever follows the
  // tenth character is dropped: "2025-04-15 10:00" gives "2025-04-15".
  if (cps.size() >= 10 && cps[4] == U'-' && cps[7] == U'-') return from_points(cps, 0, 10);
  if (cps.size() >= 10 && cps[4] == U'/' && cps[7] == U'/')
    return from_points(cps, 0, 4) + "-" + from_points(cps, 5, 2) + "-" + from_points(cps, 8, 2);
  return std::nullopt;
}

std::string normalize_invoice_date_sql(std::string_view column) {
  const std::string d = fmt::format("trim({})", column);
  // Branches stand in the same order as in normalize_invoice_date. SQL positions start at 1, so
  // substr(..., 6, 2) takes the characters the C++ code reads from index 5.
  return fmt::format(
      "CASE WHEN {c} IS NULL OR {d} = '' THEN NULL "
      "WHEN {d} GLOB '[0-9][0-9][0-9][0-9]年[0-9][0-9]月[0-9][0-9]日' "
      "THEN substr({d}, 1, 4) || '-' || substr({d}, 6, 2) || '-' || substr({d}, 9, 2) "
      "WHEN length({d}) = 8 AND {d} NOT GLOB '*[^0-9]*' "
      "THEN substr({d}, 1, 4) || '-' || substr({d}, 5, 2) || '-' || substr({d}, 7, 2) "
      "WHEN length({d}) >= 10 AND substr({d}, 5, 1) = '-' AND substr({d}, 8, 1) = '-' THEN substr({d}, 1, 10) "
      "WHEN length({d}) >= 10 AND substr({d}, 5, 1) = '/' AND substr({d}, 8, 1) = '/' "
      "THEN substr({d}, 1, 4) || '-' || substr({d}, 6, 2) || '-' || substr({d}, 9, 2) "
      "ELSE NULL END",
      fmt::arg("c", column), fmt::arg("d", d));
}

// Reads like the "Y-m-d" form but takes no signed year and logs nothing. "2025-4-5" is accepted,
// while anything after the day is refused.
std::optional<long> parse_iso_day(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  long y = 0, m = 0, d = 0;
  skip_space(t, i);
  if (!read_digits(t, i, 4, y)) return std::nullopt;
  if (i >= t.size() || t[i] != '-') return std::nullopt;
  ++i;
  skip_space(t, i);
  if (!read_digits(t, i, 2, m)) return std::nullopt;
  if (i >= t.size() || t[i] != '-') return std::nullopt;
  ++i;
  skip_space(t, i);
  if (!read_digits(t, i, 2, d)) return std::nullopt;
  if (i != t.size() || !valid_date(y, m, d)) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::optional<long> days_between(std::string_view from, std::string_view to) {
  auto a = parse_iso_day(from);
  auto b = parse_iso_day(to);
  if (!a || !b) return std::nullopt;
  // Negative when `to` is earlier. Working on day counts carries it over month ends: 2025-02-27 to
  // 2025-03-02 is 3.
  return *b - *a;
}

// The inverse of days_from_civil, with the same 400-year eras and March-based years. Day 0 gives
// era 4, yoe 369 and doy 306, hence mp 10, which is 1 January, and the last step moves year 1969
// on to 1970.
std::string format_iso_day(long z) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365; without that the last days of a long
  // era would land in the following year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace kvr::db::etl
