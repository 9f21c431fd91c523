#include "date_utils/day_month.h"

#include "date_utils/date_utils.h"
#include "date_utils/strict_date.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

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

// YYYY-M-D or YYYY/M/D, one separator kind, as the whole text.
std::optional<chr::year_month_day> read_numeric_date(std::string_view s) {
  std::size_t i = 0;
  auto y = digits(s, i, 4);
  if (!y || i != 4 || i >= s.size() || (s[i] != '-' && s[i] != '/')) return std::nullopt;
  const char separator = s[i++];
  auto m = digits(s, i, 2);
  if (!m || i >= s.size() || s[i] != separator) return std::nullopt;
  ++i;
  auto d = digits(s, i, 2);
  if (!d || i != s.size()) return std::nullopt;
  return valid(static_cast<int>(*y), *m, *d);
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
  if (!day || i + 3 > s.size()) return std::nullopt;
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

std::optional<chr::year_month_day> read_full_date(std::string_view word) {
  const std::string_view s = util::text::trim(word);
  if (auto d = read_numeric_date(s)) return d;
  auto dm = parse_day_month_date(s);
  if (!dm || !dm->year) return std::nullopt;
  return valid(*dm->year, dm->month, dm->day);
}

std::optional<std::string> date_in_document_year(std::string_view text, chr::year_month_day document_day) {
  auto dm = parse_day_month_date(text);
  if (!dm || dm->year || !document_day.ok()) return std::nullopt;
  const int year = static_cast<int>(document_day.year());
  const chr::sys_days document{document_day};
  std::optional<chr::year_month_day> best;
  long best_distance = 0;
  // The document's own year first, so that it wins a tie.
  for (int y : {year, year - 1, year + 1}) {
    auto candidate = valid(y, dm->month, dm->day);
    if (!candidate) continue;
    const long distance = std::labs((chr::sys_days{*candidate} - document).count());
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  // Only 29FEB can lie further off (four years apart); such a guess is no date.
  if (!best || best_distance > 184) return std::nullopt;
  return ymd_text(*best);
}

std::optional<std::string> day_month_in_document(std::string_view text,
                                                 std::optional<chr::year_month_day> document_day) {
  auto dm = parse_day_month_date(text);
  if (!dm) return std::nullopt;
  if (!dm->year) return document_day ? date_in_document_year(text, *document_day) : std::nullopt;
  auto day = valid(*dm->year, dm->month, dm->day);
  if (!day) return std::nullopt;
  return ymd_text(*day);
}

std::optional<std::string> day_month_in_document(std::string_view text, const std::optional<std::string>& document_date) {
  std::optional<chr::year_month_day> document_day;
  if (document_date)
    if (auto day = parse_strict_ymd(*document_date)) document_day = *day;
  return day_month_in_document(text, document_day);
}

}  // namespace kvr::date_utils
