#include "ai/query/period_phrase.h"

#include "util/clock.h"
#include "util/regex.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace kvr::ai::query {

namespace {

namespace chr = std::chrono;

// Every pattern is anchored at the offset it is tried at (\G).
const util::Regex& re_year_word() {
  return KVR_REGEX(RE_PERIOD_YEAR_WORD, R"(\G\s*(?:(今年|本年)|(去年|上年)|(前年)|(\d{4})\s*年))");
}
// A four-digit year, "-" and a month (2026-03), not the start of a date (2026-03-05).
const util::Regex& re_dash_month() {
  return KVR_REGEX(RE_PERIOD_DASH_MONTH, R"(\G\s*(\d{4})\s*-\s*(\d{1,2})(?!\d)(?!\s*-\s*\d))");
}
const util::Regex& re_month() { return KVR_REGEX(RE_PERIOD_MONTH, R"(\G\s*(\d{1,2})\s*月(?:份)?)"); }
const util::Regex& re_day() { return KVR_REGEX(RE_PERIOD_DAY, R"(\G\s*(\d{1,2})\s*[日号])"); }
const util::Regex& re_bare_number() { return KVR_REGEX(RE_PERIOD_NUMBER, R"(\G\s*(\d{1,2})(?!\d))"); }
const util::Regex& re_since() { return KVR_REGEX(RE_PERIOD_SINCE, R"(\G\s*(以来|至今(?!年)|之后|以后|到现在|到今天|至现在))"); }
const util::Regex& re_range_mark() { return KVR_REGEX(RE_PERIOD_RANGE_MARK, R"(\G\s*(?:至|到|-|~|～|－|—)\s*)"); }
const util::Regex& re_join_mark() { return KVR_REGEX(RE_PERIOD_JOIN_MARK, R"(\G\s*(?:和|与|及|、)\s*)"); }

std::optional<unsigned> small_number(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> month_number(std::string_view s) {
  auto m = small_number(s);
  return m && *m >= 1 && *m <= 12 ? m : std::nullopt;
}

// A month or day as written: its own year (none when no year word stands
// before it), its month (none after a year word alone), its day.
struct Point {
  std::optional<int> year;
  bool relative_year = false;  // 今年, 去年 ... rather than a written year
  bool dash_month = false;     // written 2026-03
  std::optional<unsigned> month;
  std::optional<unsigned> day;
  std::size_t end = 0;
};

std::optional<Point> point_at(std::string_view text, std::size_t pos, int this_year) {
  Point p;
  p.end = pos;
  if (auto m = re_dash_month().find(text, pos)) {
    auto y = small_number(m->str(1));
    p.month = month_number(m->str(2));
    if (!y || !p.month) return std::nullopt;
    p.year = static_cast<int>(*y);
    p.dash_month = true;
    p.end = m->end();
    return p;
  }
  if (auto m = re_year_word().find(text, pos)) {
    if (m->has(4)) {
      auto y = small_number(m->str(4));
      if (!y) return std::nullopt;
      p.year = static_cast<int>(*y);
    } else {
      p.year = m->has(1) ? this_year : m->has(2) ? this_year - 1 : this_year - 2;
      p.relative_year = true;
    }
    p.end = m->end();
  }
  if (auto m = re_month().find(text, p.end)) {
    p.month = month_number(m->str(1));
    if (!p.month) return std::nullopt;
    p.end = m->end();
    if (auto d = re_day().find(text, p.end)) {
      p.day = small_number(d->str(1));
      if (!p.day) return std::nullopt;
      p.end = d->end();
    }
  }
  if (!p.year && !p.month) return std::nullopt;
  return p;
}

// Month and day as one number to order two points of a year (a whole month counts from its first day).
unsigned order_key(const Point& p) { return *p.month * 100 + p.day.value_or(0); }

std::string format_day(chr::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// A point placed in a year: its first day and its last (one day, or its whole month).
struct Placed {
  chr::year_month_day first;
  chr::year_month_day last;
};

std::optional<Placed> place(const Point& p, int year) {
  const chr::year y{year};
  const chr::month m{*p.month};
  if (p.day) {
    const chr::year_month_day d{y, m, chr::day{*p.day}};
    if (!d.ok()) return std::nullopt;
    return Placed{d, d};
  }
  return Placed{chr::year_month_day{y, m, chr::day{1}}, chr::year_month_day{chr::year_month_day_last{y, chr::month_day_last{m}}}};
}

struct Reading {
  chr::year_month_day start;
  chr::year_month_day end;
  std::size_t end_offset;
};

// From `start` to today; a start after today runs to its year's end.
Reading to_today(chr::year_month_day start, chr::year_month_day today, std::size_t end_offset) {
  if (chr::sys_days(start) > chr::sys_days(today))
    return {start, chr::year_month_day{start.year(), chr::month{12}, chr::day{31}}, end_offset};
  return {start, today, end_offset};
}

std::optional<Reading> read_since(const Point& p, chr::year_month_day today, std::size_t end_offset) {
  const int y = static_cast<int>(today.year());
  if (!p.month) return to_today(chr::year_month_day{chr::year{*p.year}, chr::month{1}, chr::day{1}}, today, end_offset);
  int year = y;
  if (!p.year) {
    // The latest such month or day not after today.
    const unsigned now = static_cast<unsigned>(today.month()) * 100 + static_cast<unsigned>(today.day());
    if (*p.month * 100 + p.day.value_or(1) > now) year = y - 1;
  } else {
    year = *p.year;
  }
  auto placed = place(p, year);
  if (!placed) return std::nullopt;
  return to_today(placed->first, today, end_offset);
}

// The years of two points written in order: a first without its own year is
// in this year, or in the second's (the year before when it comes after the
// second); a second without one in the first's, or the next when it comes
// before the first.
std::pair<int, int> years_in_order(const Point& a, const Point& b, int this_year) {
  const int ya = a.year ? *a.year : b.year ? *b.year - (order_key(a) > order_key(b) ? 1 : 0) : this_year;
  const int yb = b.year ? *b.year : ya + (order_key(b) < order_key(a) ? 1 : 0);
  return {ya, yb};
}

std::optional<Reading> read_range(const Point& a, const Point& b, int this_year, std::size_t end_offset) {
  const auto [ya, yb] = years_in_order(a, b, this_year);
  auto first = place(a, ya);
  auto second = place(b, yb);
  if (!first || !second || chr::sys_days(first->first) > chr::sys_days(second->last)) return std::nullopt;
  return Reading{first->first, second->last, end_offset};
}

// Months joined one after another; none when one does not follow the one before.
std::optional<Reading> read_joined(const std::vector<Point>& points, int this_year, std::size_t end_offset) {
  int year = years_in_order(points[0], points[1], this_year).first;
  const int first_year = year;
  int index = year * 12 + static_cast<int>(*points[0].month) - 1;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const Point& p = points[i];
    year = p.year ? *p.year : year + (*p.month < *points[i - 1].month ? 1 : 0);
    const int next = year * 12 + static_cast<int>(*p.month) - 1;
    if (next != index + 1) return std::nullopt;
    index = next;
  }
  auto first = place(points.front(), first_year);
  auto last = place(points.back(), year);
  if (!first || !last) return std::nullopt;
  return Reading{first->first, last->last, end_offset};
}

// Months joined after `first` (which ends at `at`). A bare number stands for
// a month only inside the chain, before a month written with 月 (3、4、5月).
std::optional<Reading> read_join_chain(std::string_view text, Point first, bool first_bare, std::size_t at, int y) {
  struct Link {
    Point point;
    std::size_t end;
    bool bare;
  };
  std::vector<Link> chain{{std::move(first), at, first_bare}};
  while (auto mark = re_join_mark().find(text, chain.back().end)) {
    if (auto next = point_at(text, mark->end(), y); next && next->month && !next->day) {
      chain.push_back({*next, next->end, false});
      continue;
    }
    auto n = re_bare_number().find(text, mark->end());
    auto month = n ? month_number(n->str(1)) : std::nullopt;
    if (!month || !re_join_mark().find(text, n->end())) break;
    Point bare;
    bare.month = month;
    chain.push_back({bare, n->end(), true});
  }
  while (!chain.empty() && chain.back().bare) chain.pop_back();
  if (chain.size() < 2) return std::nullopt;
  std::vector<Point> points;
  for (const Link& l : chain) points.push_back(l.point);
  return read_joined(points, y, chain.back().end);
}

// The phrase that starts at `pos`, if one does.
std::optional<Reading> phrase_at(std::string_view text, std::size_t pos, chr::year_month_day today) {
  const int y = static_cast<int>(today.year());
  auto p1 = point_at(text, pos, y);
  if (!p1 || !p1->month) {
    // A year word alone widened to today, or a bare month number before a
    // range mark and a month (1-3月, 今年1～3月) or joined to months (今年3、4月).
    if (p1) {
      if (auto s = re_since().find(text, p1->end); s && s->str(1) != "之后" && s->str(1) != "以后")
        return read_since(*p1, today, s->end());
    }
    const std::size_t at = p1 ? p1->end : pos;
    auto n = re_bare_number().find(text, at);
    if (!n) return std::nullopt;
    auto month = month_number(n->str(1));
    if (!month) return std::nullopt;
    Point a;
    if (p1) a = *p1;
    a.month = month;
    if (auto mark = re_range_mark().find(text, n->end())) {
      auto p2 = point_at(text, mark->end(), y);
      if (!p2 || !p2->month || p2->day) return std::nullopt;
      return read_range(a, *p2, y, p2->end);
    }
    return read_join_chain(text, a, true, n->end(), y);
  }
  if (auto s = re_since().find(text, p1->end)) return read_since(*p1, today, s->end());
  if (auto mark = re_range_mark().find(text, p1->end)) {
    if (auto p2 = point_at(text, mark->end(), y); p2 && p2->month) {
      if (auto r = read_range(*p1, *p2, y, p2->end)) return r;
    } else if (p1->day) {
      // 3月10日到15日: the second day in the first's month.
      if (auto d = re_day().find(text, mark->end())) {
        Point b = *p1;
        b.day = small_number(d->str(1));
        if (b.day) {
          const int year = p1->year.value_or(y);
          b.year = year;
          Point a = *p1;
          a.year = year;
          if (auto r = read_range(a, b, y, d->end())) return r;
        }
      }
    }
  }
  if (!p1->day)
    if (auto r = read_join_chain(text, *p1, false, p1->end, y)) return r;
  // A month or day alone: only with a relative year word, a day, or as 2026-03
  // (which the plain rules cannot read).
  if (!p1->relative_year && !p1->day && !p1->dash_month) return std::nullopt;
  auto placed = place(*p1, p1->year.value_or(y));
  if (!placed) return std::nullopt;
  return Reading{placed->first, placed->last, p1->end};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A place a phrase may open: not inside a number, nor after a number's
// "-", "/" or "." (2026-03 is a month, 2026-03-05 a date).
bool may_open(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  const char before = text[pos - 1];
  if (is_ascii_digit(before)) return false;
  if ((before == '-' || before == '/' || before == '.') && pos >= 2 && is_ascii_digit(text[pos - 2])) return false;
  return true;
}

bool opens_year_word(std::string_view rest) {
  for (std::string_view w : {"今年", "本年", "去年", "上年", "前年"})
    if (rest.starts_with(w)) return true;
  return false;
}

}  // namespace

chr::year_month_day local_today_date() {
  const std::string t = util::Clock::local_today();
  auto part = [&](std::size_t at, std::size_t n) { return small_number(std::string_view(t).substr(at, n)).value_or(1); };
  return chr::year_month_day(chr::year(static_cast<int>(part(0, 4))), chr::month(part(5, 2)), chr::day(part(8, 2)));
}

std::optional<PeriodPhrase> find_period_phrase(std::string_view text, chr::year_month_day today) {
  if (text.find("月") == std::string_view::npos && text.find("年") == std::string_view::npos &&
      text.find('-') == std::string_view::npos)
    return std::nullopt;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (!(is_ascii_digit(c) || opens_year_word(text.substr(pos))) || !may_open(text, pos)) continue;
    auto r = phrase_at(text, pos, today);
    if (!r) continue;
    std::size_t end = r->end_offset;
    constexpr std::string_view kFen = "份";
    if (text.substr(0, end).ends_with(kFen)) end -= kFen.size();
    return PeriodPhrase{{format_day(r->start), format_day(r->end), std::string(text.substr(pos, end - pos))}, pos, end};
  }
  return std::nullopt;
}

std::optional<PeriodPhrase> find_period_phrase(std::string_view text) {
  return find_period_phrase(text, local_today_date());
}

}  // namespace kvr::ai::query
