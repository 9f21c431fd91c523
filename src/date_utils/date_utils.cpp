/*
 * Rewrites dates found in text to year-month-day with ASCII digits. Input is trimmed, its digits
 * are made ASCII, and patterns are tried from the strictest to the loosest; two-part short dates
 * then go through the month/day resolver, and two-digit years through the century window. What
 * cannot be resolved comes back as the trimmed input, so a caller must not assume that the result
 * has the date form.
 */
#include "date_utils/date_utils.h"

#include "logger/logger.h"
#include "util/clock.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <charconv>
#include <unicode/uchar.h>

namespace kvr::date_utils {

namespace {

// The value of a run of (Unicode) decimal digits; the patterns allow at most
// four, so it always fits.
unsigned digits_value(std::string_view digits) {
  unsigned v = 0;
  for (std::size_t i = 0; i < digits.size();) {
    const auto cp = util::utf8::decode(digits, i);
    // A character that cannot be decoded counts as zero.
    v = v * 10 + static_cast<unsigned>(cp ? u_charDigitValue(static_cast<UChar32>(*cp)) : 0);
  }
  return v;
}

// `s` with every Unicode decimal digit (full-width "２" and the like, which
// the patterns' \d also match) written as its ASCII digit: dates are stored
// and compared as ASCII text.
std::string ascii_digits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t from = i;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const auto cp = util::utf8::decode(s, i);
    const int d = cp ? u_charDigitValue(static_cast<UChar32>(*cp)) : -1;
    if (cp && d >= 0 && u_charType(static_cast<UChar32>(*cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + d));
    } else {
      // Anything that is not a decimal digit is copied byte for byte, so markers such as "年" stay
      // intact for the patterns.
      out.append(s.substr(from, i - from));
    }
  }
  return out;
}

std::string pad2(std::string_view digits) {
  return util::text::char_count(digits) < 2 ? "0" + std::string(digits) : std::string(digits);
}

std::string joined(const util::Match& m) {
  return fmt::format("{}-{}-{}", m.str(1), m.str(2), m.str(3));
}

std::optional<std::string> short_date(unsigned a, unsigned b, int year, ShortDateHint hint) {
  auto md = resolve_ambiguous_short_date(a, b, hint);
  if (!md) return std::nullopt;
  return fmt::format("{}-{:02}-{:02}", year, md->first, md->second);
}

}  // namespace

std::optional<std::pair<unsigned, unsigned>> resolve_ambiguous_short_date(unsigned a, unsigned b,
                                                                           ShortDateHint hint) {
  unsigned month, day;
  // A number above 12 can only be the day, so 25/3 and 3/25 both give month 3, day 25, whatever
  // the hint. Two such numbers cannot be a date. When both could be months, as in 5/6, only
  // DayFirst decides: month 6, day 5.
  if (a >= 13 && b <= 12) {
    month = b;
    day = a;
  } else if (a <= 12 && b >= 13) {
    month = a;
    day = b;
  } else if (a >= 13 && b >= 13) {
    return std::nullopt;
  } else if (hint == ShortDateHint::DayFirst) {
    month = b;
    day = a;
  } else {
    logger::log_lazy(logger::Level::Warn, [&] {
      return fmt::format("[normalize_date] 歧义短日期 a={} b={}，hint=UnambiguousOnly，保留原值", a, b);
    });
    return std::nullopt;
  }
  // Catches what the branches let through: 0/25 gives month 0 and 40/5 gives day 40, and both are
  // refused.
  if (day < 1 || day > 31 || month == 0) return std::nullopt;
  return std::pair{month, day};
}

// Picks the century that puts the year within 50 years of the current one. In 2024, 74 stays 2074,
// but 99 gives 2099, which is past 2074, and becomes 1999. In 2060, 05 gives 2005, which is too
// far back, and becomes 2105.
int expand_two_digit_year(unsigned yy, int current_year) {
  const int century = current_year - current_year % 100;
  const int year = century + static_cast<int>(yy);
  if (year + 50 < current_year) return year + 100;
  if (year > current_year + 50) return year - 100;
  return year;
}

int expand_two_digit_year(unsigned yy) {
  const std::string year = util::Clock::local_now("%Y");
  int current = 0;
  std::from_chars(year.data(), year.data() + year.size(), current);
  return expand_two_digit_year(yy, current);
}

std::string normalize_date(std::string_view input, ShortDateHint hint) {
  const std::string_view trimmed = util::text::trim(input);
  if (trimmed.empty()) return {};
  const std::string ascii = ascii_digits(trimmed);
  const std::string_view s = ascii;
  if (KVR_REGEX(kIsoDate, R"(^\d{4}-\d{2}-\d{2}$)").is_match(s)) return std::string(s);
  // This pattern and the next two have no end anchor, so a trailing time is dropped: "2024/03/05
  // 10:20" gives "2024-03-05".
  if (auto m = KVR_REGEX(kSlashDate, R"(^(\d{4})/(\d{2})/(\d{2}))").find(s)) return joined(*m);
  if (auto m = KVR_REGEX(kChineseDate, R"(^(\d{4})年(\d{2})月(\d{2})日)").find(s)) return joined(*m);
  // Takes one-digit parts, which are padded: "2024-3-5" gives "2024-03-05". It also catches a
  // dashed date followed by a time, which the fully anchored first pattern rejects.
  if (auto m = KVR_REGEX(kLooseDate, R"(^(\d{4})[-/](\d{1,2})[-/](\d{1,2}))").find(s))
    return fmt::format("{}-{}-{}", m->str(1), pad2(m->str(2)), pad2(m->str(3)));
  // The end anchor keeps "1/2/2024" from being read as year 20; it goes on to the four-digit
  // pattern.
  if (auto m = KVR_REGEX(kShortYear, R"(^(\d{1,2})/(\d{1,2})/(\d{2})$)").find(s)) {
    const int year = expand_two_digit_year(digits_value(m->str(3)));
    // An unresolved short date does not return here but falls through to the warning and the
    // unchanged text.
    if (auto r = short_date(digits_value(m->str(1)), digits_value(m->str(2)), year, hint)) return *r;
  } else if (auto m = KVR_REGEX(kShortFullYear, R"(^(\d{1,2})/(\d{1,2})/(\d{4})$)").find(s)) {
    const int year = static_cast<int>(digits_value(m->str(3)));
    if (auto r = short_date(digits_value(m->str(1)), digits_value(m->str(2)), year, hint)) return *r;
  }
  logger::log_lazy(logger::Level::Warn,
                   [&] { return "[normalize_date] 无法识别的日期格式: '" + std::string(trimmed) + "'"; });
  // Returns the trimmed original and not the ASCII copy, so full-width digits survive in
  // unrecognised text.
  return std::string(trimmed);
}

}  // namespace kvr::date_utils
