/*
 * Turns loosely written date and place texts into fixed forms that can be compared as plain
 * strings. normalize_statistics_date tries the standard forms, then bare digits, then the airline
 * form, while first_normalized_date goes through several candidates without the digit step. Place
 * texts pass through a mutex-guarded cache in front of location_key_uncached, which looks for a
 * known city before it strips words. The day count works on separate year, month and day texts and
 * shares nothing with the parsers.
 */
#include "ai/statistics/date_place.h"

#include "city_mapping/english_names.h"
#include "util/number.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kvr::ai::statistics {

namespace {

// UTF-8 continuation bytes have the top bits 10, so any other byte starts a character. The end of
// the text counts as a start too, which lets callers cut there without splitting a character.
bool begins_char(std::string_view s, std::size_t pos) {
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// Takes one optional sign and then digits only. Text such as "--5" or "12a", a lone sign and a
// number too large for 64 bits all give 0.
std::int64_t read_i64_or_zero(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return neg ? -v : v;
}

// The Chinese names the alias table maps to, each once, in its walk order.
const std::vector<std::string_view>& alias_chinese_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [key, zh] : city_mapping::city_alias_table().entries()) {
      bool seen = false;
      for (auto n : out) seen = seen || n == zh;
      if (!seen) out.push_back(zh);
    }
    return out;
  }();
  return names;
}

std::string location_key_uncached(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  if (auto zh = city_mapping::english_city_to_chinese(t)) return std::string(*zh);
  // The first name in table order wins, not the leftmost one in the text, so the order of the list
  // decides when a text contains two names.
  for (std::string_view name : alias_chinese_names())
    if (!name.empty() && t.find(name) != std::string_view::npos) return std::string(name);
  std::string rest(t);
  // Reached only when no known city was found. Each word is removed everywhere before the next is
  // tried, so a text made up of such words alone, like "东站", ends as an empty key.
  for (std::string_view w : {"东", "南", "西", "北", "站", "园区", "机场", "虹桥"}) {
    for (std::size_t p = rest.find(w); p != std::string::npos; p = rest.find(w, p)) rest.erase(p, w.size());
  }
  return std::string(util::text::trim(rest));
}

}  // namespace

std::optional<std::string> parse_standard_date_text(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  if (t.empty()) return std::nullopt;
  // Only the separators at bytes 4 and 7 are tested, and anything after byte 10 is dropped:
  // "2024/03/15 08:00" gives "2024-03-15". The separators are ASCII, so in valid UTF-8 only the
  // cut at byte 10 could split a character.
  if (t.size() >= 10 && begins_char(t, 10)) {
    if (t[4] == '/' && t[7] == '/')
      return fmt::format("{}-{}-{}", t.substr(0, 4), t.substr(5, 2), t.substr(8, 2));
    if (t[4] == '-' && t[7] == '-') return std::string(t.substr(0, 10));
  }
  const std::size_t nian = t.find("年");
  if (nian == std::string_view::npos || t.find("月") == std::string_view::npos) return std::nullopt;
  const std::string_view year_text = util::text::trim(t.substr(0, nian));
  const std::string_view after_year = t.substr(nian + std::string_view("年").size());
  // Searched again after 年, because the test above accepts a 月 that stands before it.
  const std::size_t yue = after_year.find("月");
  if (yue == std::string_view::npos) return std::nullopt;
  const std::string_view month_text = util::text::trim(after_year.substr(0, yue));
  std::string_view after_month = after_year.substr(yue + std::string_view("月").size());
  // Without 日 the whole rest is the day text; with it, whatever follows is ignored. "2024年3月5日"
  // gives "2024-03-05".
  const std::size_t ri = after_month.find("日");
  const std::string_view day_text = util::text::trim(ri == std::string_view::npos ? after_month
                                                                                   : after_month.substr(0, ri));
  auto y = util::parse_u32(year_text);
  auto m = util::parse_u32(month_text);
  auto d = util::parse_u32(day_text);
  if (!y || !m || !d) return std::nullopt;
  if (*y < 1900 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", *y, *m, *d);
}

std::optional<std::string> parse_airline_date(std::string_view text) {
  // The text is not trimmed here, so callers pass it trimmed. The two boundary tests keep the day,
  // month and year pieces from splitting a character.
  if (text.size() != 7 || !begins_char(text, 2) || !begins_char(text, 5)) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMonths{{
      {"JAN", "01"}, {"FEB", "02"}, {"MAR", "03"}, {"APR", "04"}, {"MAY", "05"}, {"JUN", "06"},
      {"JUL", "07"}, {"AUG", "08"}, {"SEP", "09"}, {"OCT", "10"}, {"NOV", "11"}, {"DEC", "12"},
  }};
  const std::string month = util::text::to_upper(text.substr(2, 3));
  for (const auto& [name, number] : kMonths)
    if (month == name) return fmt::format("20{}-{}-{}", text.substr(5, 2), number, text.substr(0, 2));
  return std::nullopt;
}

std::optional<std::string> normalize_statistics_date(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  if (t.empty()) return std::nullopt;
  if (auto r = parse_standard_date_text(t)) return r;
  // Takes the first eight digits, so "20240315143000" gives "2024-03-15". An airline text has only
  // seven bytes and cannot be caught by this step.
  std::string digits;
  for (char c : t)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() >= 8) return fmt::format("{}-{}-{}", digits.substr(0, 4), digits.substr(4, 2), digits.substr(6, 2));
  return parse_airline_date(t);
}

std::optional<std::string> first_normalized_date(const std::optional<std::string>& a,
                                                 const std::optional<std::string>& b,
                                                 const std::optional<std::string>& c) {
  // A missing, blank or unreadable candidate passes the turn to the next one, in the order a, b,
  // c.
  for (const auto* candidate : {&a, &b, &c}) {
    if (!*candidate) continue;
    const std::string_view t = util::text::trim(**candidate);
    if (t.empty()) continue;
    if (auto r = parse_standard_date_text(t)) return r;
    if (auto r = parse_airline_date(t)) return r;
  }
  return std::nullopt;
}

std::string normalize_location_key(std::string_view text) {
  if (text.empty()) return std::string();
  // The refresh asks for the same few hundred station and city texts many
  // thousand times; the walk over the alias names dominates, so answers are
  // remembered (the function is pure).
  static std::mutex mutex;
  static std::unordered_map<std::string, std::string> cache;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = cache.find(std::string(text)); it != cache.end()) return it->second;
  }
  // Computed without the lock, so two threads may both work out the same key. The results are
  // equal, and emplace keeps the one stored first.
  std::string key = location_key_uncached(text);
  std::lock_guard<std::mutex> g(mutex);
  // Bounds the memory: the whole cache is dropped once it holds more than 100000 texts, and
  // refills from later calls.
  if (cache.size() > 100000) cache.clear();
  cache.emplace(std::string(text), key);
  return key;
}

std::int64_t date_parts_to_day_number(std::string_view year, std::string_view month, std::string_view day) {
  const std::int64_t y = read_i64_or_zero(year);
  const std::int64_t m = read_i64_or_zero(month);
  const std::int64_t d = read_i64_or_zero(day);
  static constexpr std::array<std::int64_t, 12> kBefore{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Days of the full years before y, with their leap days. For 2024-03-01 this is 738395 + 505 -
  // 20 + 5 = 738885; adding 59, the leap day and 1 gives 738946, one more than 2024-02-29.
  std::int64_t n = (y - 1) * 365 + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400;
  // A month outside 1 to 12 adds no days, which also keeps the index inside the table.
  if (m >= 1 && m <= 12) n += kBefore[static_cast<std::size_t>(m - 1)];
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m > 2 && leap) n += 1;
  return n + d;
}

}  // namespace kvr::ai::statistics
