/*
 * Resolves the slot texts in two layers. fill_time_slot takes the slots one after another and
 * hands the time to parse_time_slot, which tries an explicit ISO range, then the phrase reader,
 * then extract_expression to pick one expression and read_expression to turn it into dates. The
 * picked string is all that passes between those last two, so picking a form helps only if
 * read_expression can read it. Today's date is passed down as a parameter, the lookup maps come in
 * by const reference, and failures travel up as the error text of std::expected.
 */
#include "ai/query/slot_filling.h"

#include "ai/query/city_extraction.h"
#include "ai/query/period_phrase.h"
#include "logger/logger.h"
#include "util/regex.h"
#include "util/substring.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <limits>

namespace kvr::ai::query {

namespace {

namespace chr = std::chrono;

// The zero padding gives every four-digit year the same width, so comparing two of these texts as
// strings also compares the dates.
std::string format_date(chr::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}
std::string format_date(chr::sys_days d) { return format_date(chr::year_month_day(d)); }

std::string first_of_month(int year, unsigned month) {
  return format_date(chr::year_month_day(chr::year(year), chr::month(month), chr::day(1)));
}
// The calendar type works out the last day, leap years included: February 2024 gives 2024-02-29,
// February 2023 gives 2023-02-28. The month must be 1..12.
std::string last_day_of_month(int year, unsigned month) {
  return format_date(chr::year_month_day(chr::year_month_day_last(chr::year(year), chr::month_day_last(chr::month(month)))));
}

DateRange whole_month(int year, unsigned month, std::string original) {
  return {first_of_month(year, month), last_day_of_month(year, month), std::move(original)};
}
DateRange whole_year(int year, std::string original) {
  return {fmt::format("{:04}-01-01", year), fmt::format("{:04}-12-31", year), std::move(original)};
}
// Expects q in 1..4, which callers ensure. Quarter 2 starts in month 3*2-2 = 4 and ends in month
// 3*2 = 6.
DateRange quarter_range(int year, unsigned q, std::string original) {
  return {first_of_month(year, 3 * q - 2), last_day_of_month(year, 3 * q), std::move(original)};
}

// The month `offset` months from (year, month).
std::pair<int, unsigned> shift_month(int year, unsigned month, int offset) {
  // Counting months from year 0 lets an offset cross a year boundary without special cases:
  // January 2024 with -2 gives 24288 - 2 = 24286, which is year 2023 and month 11. C++ division
  // rounds toward zero, so the negative branch subtracts 11 first to round down and keep the month
  // in 1..12.
  const int index = year * 12 + static_cast<int>(month) - 1 + offset;
  const int y = index >= 0 ? index / 12 : (index - 11) / 12;
  return {y, static_cast<unsigned>(index - y * 12 + 1)};
}

// A plain decimal integer of ASCII digits; none when it is not one or does not fit.
template <class T>
std::optional<T> read_int(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what rejects
  // trailing text such as "3月". Empty input and a value too large for T are reported through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_month(std::string_view s) {
  auto m = read_int<unsigned>(s);
  return m && *m >= 1 && *m <= 12;
}

// A number in an error text as parsed (no leading zeros).
std::string as_parsed(std::string_view s) {
  // "00" becomes "0". Digits too long for 64 bits are shown as they were written.
  auto v = read_int<unsigned long long>(s);
  return v ? fmt::format("{}", *v) : std::string(s);
}

std::string month_error(std::string_view m) { return fmt::format("无效月份: {}月，月份应在 1–12 之间", as_parsed(m)); }

const util::Regex& re_explicit_range() {
  return KVR_REGEX(RE_SLOT_ISO_RANGE, R"((\d{4}-\d{2}-\d{2})\s*[至到~-]\s*(\d{4}-\d{2}-\d{2}))");
}
const util::Regex& re_past_months() { return KVR_REGEX(RE_SLOT_PAST_MONTHS, R"((过去|最近|近)(\d+)个月)"); }
const util::Regex& re_past_days() { return KVR_REGEX(RE_SLOT_PAST_DAYS, R"((过去|最近|近)(\d+)天)"); }
const util::Regex& re_month_range() { return KVR_REGEX(RE_SLOT_MONTH_RANGE, R"((\d{1,2})月到(\d{1,2})月)"); }
const util::Regex& re_month_day() { return KVR_REGEX(RE_SLOT_MONTH_DAY, R"((上个月|本月|下个月)(\d{1,2})号)"); }
const util::Regex& re_year_month() { return KVR_REGEX(RE_SLOT_YEAR_MONTH, R"((\d{4})年(\d{1,2})月)"); }
const util::Regex& re_month() { return KVR_REGEX(RE_SLOT_MONTH, R"((\d{1,2})月)"); }
const util::Regex& re_month_fen() { return KVR_REGEX(RE_SLOT_MONTH_FEN, R"((\d{1,2})月(份)?)"); }
const util::Regex& re_year_dash_month() { return KVR_REGEX(RE_SLOT_YEAR_DASH_MONTH, R"((\d{4})-(\d{2}))"); }
const util::Regex& re_year() { return KVR_REGEX(RE_SLOT_YEAR, R"((\d{4})年)"); }
const util::Regex& re_relative_year_month() {
  return KVR_REGEX(RE_SLOT_RELATIVE_YEAR_MONTH, R"((今年|本年|去年|上年|前年)(\d{1,2})月)");
}

// List order decides, not the position in the text. 上上周 has to precede 上周, and 上上个月 has to precede
// 上个月, because the longer word contains the shorter one and the search is a plain substring test.
// A text with both 昨天 and 本周 yields 本周.
constexpr std::array<std::string_view, 31> kTimeKeywords = {
    "上上周", "本周", "上周", "下周", "上上个月", "上个月", "本月", "下个月", "当月", "去年", "今年",
    "前年",   "上年", "本年", "q1",   "q2",       "q3",     "q4",   "第一季度", "第二季度", "第三季度", "第四季度",
    "昨天",   "前天", "今天", "明日", "明天",     "这周",   "全年", "最近",   "近期"};

// Step 2: the one time expression of the text, if any.
std::optional<std::string> extract_expression(std::string_view text) {
  // Specific forms are tried before the words they contain. 最近3个月 also contains the keyword 最近, so
  // testing the keywords first would lose the number.
  if (auto m = re_past_months().find(text)) return std::string(m->str(0));
  if (auto m = re_past_days().find(text)) return std::string(m->str(0));
  // Tried before the single month, which would otherwise take only 3月 out of 3月到5月. A month
  // outside 1..12 makes this test fail and the search goes on.
  if (auto m = re_month_range().find(text); m && is_month(m->str(1)) && is_month(m->str(2)))
    return std::string(m->str(0));
  // Must come before the keywords, or 上个月15号 would shrink to 上个月 and widen the range to the whole
  // month.
  if (auto m = re_month_day().find(text)) return std::string(m->str(0));
  // A month of a year named by its distance (去年10月) is that month, not the
  // whole year its first word would read (also where a day the calendar
  // lacks kept the phrase reader from it).
  if (auto m = re_relative_year_month().find(text); m && is_month(m->str(2))) return std::string(m->str(0));
  for (std::string_view w : kTimeKeywords)
    if (util::contains(text, w)) return std::string(w);
  // The year and month pair goes before both of its parts: the month pattern alone would drop the
  // year and read 2024年3月 in the current year, and the year pattern alone would widen it to twelve
  // months.
  if (auto m = re_year_month().find(text); m && is_month(m->str(2)))
    return fmt::format("{}年{}月", m->str(1), m->str(2));
  if (auto m = re_month().find(text); m && is_month(m->str(1))) return fmt::format("{}月", m->str(1));
  if (auto m = re_year_dash_month().find(text); m && is_month(m->str(2)))
    return fmt::format("{}-{}-01", m->str(1), m->str(2));
  if (auto m = re_year().find(text)) return fmt::format("{}年", m->str(1));
  return std::nullopt;
}

// Step 3: the range of one expression.
std::expected<DateRange, std::string> read_expression(const std::string& e, chr::year_month_day today) {
  const int Y = static_cast<int>(today.year());
  const unsigned M = static_cast<unsigned>(today.month());
  const chr::sys_days today_days(today);
  const unsigned w = chr::weekday(today_days).iso_encoding() - 1;  // Monday 0
  using util::contains;

  if (auto m = re_month_day().find(e)) {
    const std::string_view which = m->str(1);
    // The shift carries the year: with today in January 2024, 上个月5号 becomes 2023-12-05. Start and
    // end are the same day.
    const auto [y, mo] = shift_month(Y, M, which == "上个月" ? -1 : which == "下个月" ? 1 : 0);
    const std::string day = fmt::format("{:04}-{:02}-{:02}", y, mo, read_int<unsigned>(m->str(2)).value_or(0));
    return DateRange{day, day, e};
  }
  if (auto m = re_relative_year_month().find(e); m && is_month(m->str(2))) {
    const std::string_view which = m->str(1);
    // 今年 and 本年 fall through to the current year. This branch has to run before the plain month
    // branch, which would find 10月 inside 去年10月 and read it in the current year.
    const int year = which == "前年" ? Y - 2 : (which == "去年" || which == "上年") ? Y - 1 : Y;
    return whole_month(year, *read_int<unsigned>(m->str(2)), std::string(m->str(0)));
  }
  if (auto m = re_year_month().find(e)) {
    if (!is_month(m->str(2))) return std::unexpected(month_error(m->str(2)));
    return whole_month(*read_int<int>(m->str(1)), *read_int<unsigned>(m->str(2)), std::string(m->str(0)));
  }
  // Placed after the year and month branch because 2024年 is also found inside 2024年3月.
  if (auto m = re_year().find(e)) return whole_year(*read_int<int>(m->str(1)), std::string(m->str(0)));
  if (auto m = re_month_range().find(e)) {
    if (!is_month(m->str(1)) || !is_month(m->str(2)))
      return std::unexpected(fmt::format("无效月份范围: {}月到{}月，月份应在 1–12 之间", as_parsed(m->str(1)),
                                         as_parsed(m->str(2))));
    const unsigned a = *read_int<unsigned>(m->str(1));
    const unsigned b = *read_int<unsigned>(m->str(2));
    // An end month before the start month means the range runs into the next year: 11月到2月 read in
    // 2024 gives 2024-11-01 to 2025-02-28. Equal months give that single month.
    return DateRange{first_of_month(Y, a), last_day_of_month(b < a ? Y + 1 : Y, b), e};
  }
  if (auto m = re_month_fen().find(e)) {
    if (!is_month(m->str(1))) return std::unexpected(month_error(m->str(1)));
    return whole_month(Y, *read_int<unsigned>(m->str(1)), std::string(m->str(0)));
  }
  if (e.starts_with("Q")) {
    // The rest after "Q" must be a number and nothing else, so Q3 gives July to September, while
    // Q5 and Q1到Q3 end in the error.
    auto q = read_int<unsigned>(std::string_view(e).substr(1));
    if (!q || *q < 1 || *q > 4) return std::unexpected(std::string("Invalid quarter"));
    return quarter_range(Y, *q, e);
  }
  static constexpr std::array<std::string_view, 4> kQuarters = {"第一季度", "第二季度", "第三季度", "第四季度"};
  for (unsigned q = 0; q < kQuarters.size(); ++q)
    if (contains(e, kQuarters[q])) return quarter_range(Y, q + 1, e);
  if (auto m = re_past_months().find(e)) {
    auto n = read_int<std::int32_t>(m->str(2));
    // The bound keeps 30 * n within 32 bits in the day subtraction below.
    if (!n || *n > std::numeric_limits<std::int32_t>::max() / 30)
      return std::unexpected(std::string("Invalid months: number too large to fit in target type"));
    // A month counts as 30 days here, and the start is then moved back to the first of the month
    // it lands in. On 2024-05-20, 过去3个月 goes back 90 days to 2024-02-20, so the range is
    // 2024-02-01 to 2024-05-20.
    const chr::year_month_day ref(today_days - chr::days(30 * *n));
    return DateRange{first_of_month(static_cast<int>(ref.year()), static_cast<unsigned>(ref.month())),
                     format_date(today), e};
  }
  auto month_at = [&](int offset) {
    const auto [y, mo] = shift_month(Y, M, offset);
    return whole_month(y, mo, e);
  };
  // 上上个月 contains 上个月, so the two-month step is tested first; in the reverse order it would be
  // read as one month back.
  if (contains(e, "上上个月") || contains(e, "上上月")) return month_at(-2);
  if (contains(e, "上个月") || contains(e, "上月")) return month_at(-1);
  if (contains(e, "下个月") || contains(e, "下月")) return month_at(1);
  if (contains(e, "这个月") || contains(e, "本月") || contains(e, "当月")) return month_at(0);
  if (e == "今年" || e == "本年") return whole_year(Y, e);
  if (e == "去年" || e == "上年") return whole_year(Y - 1, e);
  if (e == "前年") return whole_year(Y - 2, e);
  auto days_range = [&](chr::sys_days start, chr::sys_days end) {
    return DateRange{format_date(start), format_date(end), e};
  };
  // Weeks run Monday to Sunday, and the current week includes the days still to come. On Wednesday
  // 2024-05-15 w is 2, so 本周 is 05-13 to 05-19, 上周 ends w + 1 = 3 days back on 05-12, and 上上周 ends
  // 10 days back on 05-05.
  if (e == "本周" || e == "这周") {
    const chr::sys_days monday = today_days - chr::days(w);
    return days_range(monday, monday + chr::days(6));
  }
  if (e == "上周") {
    const chr::sys_days end = today_days - chr::days(w + 1);
    return days_range(end - chr::days(6), end);
  }
  if (e == "上上周") {
    const chr::sys_days end = today_days - chr::days(w + 8);
    return days_range(end - chr::days(6), end);
  }
  if (e == "今天" || e == "今日") return days_range(today_days, today_days);
  if (e == "昨天" || e == "昨日") return days_range(today_days - chr::days(1), today_days - chr::days(1));
  if (e == "前天" || e == "前日") return days_range(today_days - chr::days(2), today_days - chr::days(2));
  if (contains(e, "全年")) return whole_year(Y, e);
  return std::unexpected("无法解析时间表达式: " + e);
}

// A 64-bit float over the whole text, the way the amount slot is read.
std::expected<double, std::string> read_float(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view body = s;
  // from_chars does not accept a leading plus, so it is removed by hand. The sign check below then
  // keeps "+-5" from passing as -5.
  if (body.front() == '+') body.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (body.empty() || ec != std::errc() || p != body.data() + body.size() ||
      (body.front() == '-' && s.front() == '+'))
    return std::unexpected(std::string("invalid float literal"));
  return v;
}

}  // namespace

std::string debug_text(const DateRange& r) {
  return fmt::format("Some(DateRange {{ start_date: \"{}\", end_date: \"{}\", original_text: \"{}\" }})", r.start_date,
                     r.end_date, r.original_text);
}

SlotFiller build_slot_filler() {
  SlotFiller f;
  f.ticket_type_groups = {
      {"hotel", {"hotel_invoice", "hotel_folio"}},
      {"hotel_invoice", {"hotel_invoice"}},
      {"hotel_folio", {"hotel_folio"}},
      {"flight", {"flight"}},
      {"train", {"train"}},
      {"ride_hailing", {"ride_hailing"}},
      {"dining", {"dining"}},
      {"toll", {"toll_invoice", "路桥费发票"}},
      {"transport", {"ride_hailing", "flight", "train"}},
      {"invoice", {"hotel_invoice", "ride_hailing", "dining"}},
      {"ticket", {"hotel_invoice", "hotel_folio", "flight", "train", "ride_hailing", "dining"}},
  };
  // emplace keeps the entry already there, so for a repeated nickname the first row of the table
  // wins.
  for (const auto& n : city_nickname_table()) f.city_nickname_table.emplace(n.nickname, n.city);
  return f;
}

const SlotFiller& shared_slot_filler() {
  static const SlotFiller filler = build_slot_filler();
  return filler;
}

std::expected<DateRange, std::string> parse_time_slot(std::string_view text) {
  if (auto m = re_explicit_range().find(text))
    return DateRange{std::string(m->str(1)), std::string(m->str(2)), std::string(m->str(0))};
  // One date serves both readers below, so a call that spans midnight cannot mix two days.
  const auto today = local_today_date();
  // A phrase around months and days is read whole (去年3月至5月, 今年3月以来),
  // never as its first month; the past-N forms keep their own reading.
  if (!re_past_months().find(text) && !re_past_days().find(text))
    if (auto phrase = find_period_phrase(text, today)) return std::move(phrase->range);
  // With no expression picked, the whole text is read instead. Spellings absent from the keyword
  // list, such as Q2, 上月 and 今日, can still be resolved this way, and 13月 can get its month error.
  const auto expression = extract_expression(text);
  return read_expression(expression ? *expression : std::string(text), today);
}

std::expected<FilledSlots, std::string> fill_time_slot(const SlotFiller& tables, const Slots& slots, SceneTag scene) {
  FilledSlots out;
  if (slots.time) {
    logger::log_lazy(logger::Level::Info, [&] { return "[槽位调试] 开始解析时间: " + *slots.time; });
    std::string_view t = *slots.time;
    // An explicit ISO range wins in parse_time_slot, so without the cut, dates in the parentheses
    // of 上个月（2024-04-01至2024-04-30） would override the words before them.
    if (const std::size_t cut = t.find("（"); cut != std::string_view::npos) t = t.substr(0, cut);
    auto range = parse_time_slot(util::text::trim(t));
    if (!range) return std::unexpected(std::move(range.error()));
    logger::log_lazy(logger::Level::Info, [&] { return "[槽位调试] 时间解析结果: " + debug_text(*range); });
    out.time_range = std::move(*range);
  }
  if (slots.ticket_type) {
    auto it = tables.ticket_type_groups.find(*slots.ticket_type);
    // A type without a group is searched as its own single code, so an unknown word is passed on
    // and not rejected.
    out.ticket_types = it != tables.ticket_type_groups.end() ? it->second : std::vector<std::string>{*slots.ticket_type};
  }
  if (slots.city) {
    auto it = tables.city_nickname_table.find(*slots.city);
    out.city = it != tables.city_nickname_table.end() ? it->second : *slots.city;
  }
  if (slots.amount) {
    const auto parts = util::text::split(*slots.amount, ":");
    // Exactly one colon is expected: ">:500" gives the operator ">" and the value 500. The
    // operator itself is not checked here.
    if (parts.size() != 2) return std::unexpected("Invalid amount format: " + *slots.amount);
    auto value = read_float(parts[1]);
    if (!value) return std::unexpected("Invalid amount value: " + value.error());
    out.amount = AmountFilter{std::string(parts[0]), *value, *slots.amount};
  }
  out.status = slots.status;
  out.dimension = slots.dimension;
  // Runs last, so a malformed time or amount is reported before a missing one. A ticket type or
  // amount alone does not satisfy a trip scene.
  if (is_trip_scene(scene) && !out.time_range && !out.city)
    return std::unexpected(std::string("出差单元查询需要时间或城市信息"));
  return out;
}

}  // namespace kvr::ai::query
