// replaced when the question-understanding word tests, city lookup and time
// slot filler land: each function below then forwards to its owner.
#include "ai/plan/question_words.h"

#include "ai/plan/compare_parse.h"
#include "city_mapping/hotel_name.h"
#include "util/clock.h"
#include "util/regex.h"
#include "util/substring.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <charconv>
#include <ctime>

namespace kvr::ai::plan::words {

namespace {

using util::contains;
using util::contains_any;

std::string lower(std::string_view s) { return util::text::to_lower(s); }

std::string trimmed_without_note(std::string_view q) {
  return strip_trailing_fullwidth_note(util::text::trim(q));
}

int to_int(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : -1;
}

struct Ymd {
  int y, m, d;
};

Ymd today() {
  const std::time_t t = std::chrono::system_clock::to_time_t(util::Clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string ymd(int y, int m, int d) { return fmt::format("{:04}-{:02}-{:02}", y, m, d); }
SlotTimeRange month_of(int y, int m, std::string text) {
  auto r = month_range(y, static_cast<std::uint32_t>(m));
  return {std::move(r.start_date), std::move(r.end_date), std::move(text)};
}
std::string days_before(int n) {
  return util::Clock::format_local(util::Clock::now() - std::chrono::hours(24 * n), "%Y-%m-%d");
}

// A reduced reader of the common time phrases: explicit ranges, recent
// days and months, relative months and years, year-months, months, years.
std::expected<std::optional<SlotTimeRange>, std::string> parse_time(std::string_view text) {
  const Ymd t = today();
  if (auto m = KVR_REGEX(kPlanRangeRe, R"((\d{4}-\d{2}-\d{2})\s*[至到~-]\s*(\d{4}-\d{2}-\d{2}))").find(text))
    return SlotTimeRange{std::string(m->str(1)), std::string(m->str(2)), std::string(m->str(0))};
  if (auto m = KVR_REGEX(kPlanRecentDaysRe, R"((过去|最近|近)(\d+)天)").find(text)) {
    const int n = to_int(m->str(2));
    if (n < 0) return std::unexpected(fmt::format("无法解析天数: {}", m->str(2)));
    return SlotTimeRange{days_before(n), ymd(t.y, t.m, t.d), std::string(m->str(0))};
  }
  struct Rel {
    std::string_view word;
    int months_back;
  };
  static constexpr std::array<Rel, 5> months = {
      {{"上上个月", 2}, {"上个月", 1}, {"上月", 1}, {"本月", 0}, {"当月", 0}}};
  for (const auto& r : months)
    if (contains(text, r.word)) {
      int y = t.y, m = t.m - r.months_back;
      while (m < 1) m += 12, --y;
      return month_of(y, m, std::string(r.word));
    }
  struct Year {
    std::string_view word;
    int back;
  };
  static constexpr std::array<Year, 5> years = {{{"去年", 1}, {"今年", 0}, {"前年", 2}, {"上年", 1}, {"本年", 0}}};
  for (const auto& r : years)
    if (contains(text, r.word)) return SlotTimeRange{ymd(t.y - r.back, 1, 1), ymd(t.y - r.back, 12, 31), std::string(r.word)};
  if (contains_any(text, {"最近", "近期"})) return std::optional<SlotTimeRange>{};
  if (auto m = KVR_REGEX(kPlanYearMonthRe, R"((\d{4})年(\d{1,2})月)").find(text)) {
    const int y = to_int(m->str(1)), mo = to_int(m->str(2));
    if (mo < 1 || mo > 12) return std::unexpected(fmt::format("无效月份: {}月，月份应在 1–12 之间", m->str(2)));
    return month_of(y, mo, std::string(m->str(0)));
  }
  if (auto m = KVR_REGEX(kPlanMonthRe, R"((\d{1,2})月(份)?)").find(text)) {
    const int mo = to_int(m->str(1));
    if (mo < 1 || mo > 12) return std::unexpected(fmt::format("无效月份: {}月，月份应在 1–12 之间", m->str(1)));
    return month_of(t.y, mo, std::string(m->str(0)));
  }
  if (auto m = KVR_REGEX(kPlanYearRe, R"((\d{4})年)").find(text)) {
    const int y = to_int(m->str(1));
    return SlotTimeRange{ymd(y, 1, 1), ymd(y, 12, 31), std::string(m->str(0))};
  }
  return std::optional<SlotTimeRange>{};
}

}  // namespace

bool has_relative_time_word(std::string_view query) {
  const std::string q = lower(query);
  static constexpr std::array<std::string_view, 27> words = {
      "去年", "今年", "前年", "上年", "本年", "上月", "下月", "本月", "当月", "上周", "本周", "昨天", "前天", "明天",
      "季度", "q1",   "q2",   "q3",   "q4",   "vs",   "对比", "同比", "环比", "截至", "之间", "最近", "时间段"};
  for (auto w : words)
    if (contains(q, w)) return true;
  if (contains_any(q, {"月", "年", "号", "日"})) return true;
  return KVR_REGEX(kPlanYearMonthHintRe, R"(\d{4}\s*[-/年]\s*\d{1,2})").is_match(q);
}

std::optional<std::string> extract_destination_place(std::string_view query) {
  static constexpr std::array<std::string_view, 6> fillers = {"有没有", "什么时候", "最近一次", "最后一次", "哪里", "哪儿"};
  auto pick = [&](const util::Regex& re) -> std::optional<std::string> {
    auto m = re.find(query);
    if (!m) return std::nullopt;
    std::string place(m->str(1));
    for (auto f : fillers)
      if (place == f || place.starts_with(f)) return std::nullopt;
    return place;
  };
  if (auto p = pick(KVR_REGEX(kPlanGoPlaceRe, R"(去([\p{Han}]{2,80}?)(?:是|吗|？|什么时候|何时|$|[，,]))"))) return p;
  return pick(KVR_REGEX(kPlanToPlaceRe, R"(到([\p{Han}]{2,80}?)(?:是|吗|？|什么时候|何时|$|[，,]))"));
}

std::string strip_trailing_fullwidth_note(std::string_view text) {
  std::string_view t = util::text::trim(text);
  if (t.ends_with("）")) {
    const auto open = t.rfind("（");
    if (open != std::string_view::npos) t = util::text::trim(t.substr(0, open));
  }
  return std::string(t);
}

bool is_anomaly_scan_all_request(std::string_view query) {
  const std::string s = trimmed_without_note(query);
  if (s == "异常扫描:全部" || s == "异常扫描：全部") return true;
  if (contains_any(s, {"全部异常", "所有异常"})) return true;
  return contains(s, "全部") && contains_any(s, {"异常", "扫描", "审计", "核对", "检查"});
}

bool is_trip_review_all_request(std::string_view query) {
  const std::string s = trimmed_without_note(query);
  return s == "行程回顾:全部" || s == "行程回顾：全部";
}

bool is_trip_distribution_all_request(std::string_view query) {
  const std::string s = trimmed_without_note(query);
  return s == "行程分布:全部" || s == "行程分布：全部";
}

bool is_explicit_vs_comparison(std::string_view query) {
  const std::string s = trimmed_without_note(query);
  return s.starts_with("对比") && contains(lower(s), "vs");
}

FolioInvoiceCondition detect_folio_invoice_condition(std::string_view query) {
  const std::string q = lower(query);
  if (!contains_any(q, {"水单", "folio", "酒店", "住宿", "hotel"}) || !contains_any(q, {"发票", "开票"}))
    return FolioInvoiceCondition::none;
  if (contains_any(q, {"只有水单", "没有发票", "没发票", "缺发票", "无发票", "未开票", "没有开票"}))
    return FolioInvoiceCondition::folio_without_invoice;
  if (contains_any(q, {"只有发票", "没有水单", "没水单", "缺水单", "无水单"}))
    return FolioInvoiceCondition::invoice_without_folio;
  return FolioInvoiceCondition::none;
}

bool is_long_trip_question(std::string_view query) {
  const std::string s = trimmed_without_note(query);
  if (!contains(s, "出差")) return false;
  if (contains_any(s, {"没回家", "未回家", "没回", "未回", "不在家", "未返", "连续出差", "连续在外", "一直在外", "长期出差"}))
    return true;
  return contains(s, "天") && contains_any(s, {"超过", "大于", "多于", "至少", "满"});
}

bool is_hotel_history_question(std::string_view query) {
  const std::string s = trimmed_without_note(query);
  return contains_any(s, {"酒店", "住宿", "住过"}) &&
         contains_any(s, {"住过", "之前", "曾经", "上次", "哪家酒店", "哪些酒店", "哪间酒店", "什么酒店"});
}

FollowUpKind classify_follow_up_request(std::string_view query) {
  if (contains_any(query, {"明细", "详细", "详情", "拉一下", "拉下", "列出", "列一下", "看看", "查看", "展示", "展开"}))
    return FollowUpKind::drill_down_list;
  if (!extract_city_from_query(query)) return FollowUpKind::none;
  if (contains_any(query, {"这", "那", "这些", "那些", "上述", "刚才", "之前", "上次", "它", "它们", "其", "该"}))
    return FollowUpKind::replace_city;
  const bool names_time = has_relative_time_word(query) ||
                          KVR_REGEX(kPlanFollowYearRe, R"(\d{4}\s*年)").is_match(query);
  if (names_time || util::text::char_count(query) > 15) return FollowUpKind::none;
  return FollowUpKind::replace_city;
}

std::optional<std::string> extract_city_from_query(std::string_view query) {
  struct Nick {
    std::string_view nick, city;
  };
  static constexpr std::array<Nick, 8> nicknames = {{{"魔都", "上海"},
                                                     {"帝都", "北京"},
                                                     {"羊城", "广州"},
                                                     {"鹏城", "深圳"},
                                                     {"蓉城", "成都"},
                                                     {"山城", "重庆"},
                                                     {"江城", "武汉"},
                                                     {"鹭岛", "厦门"}}};
  std::string city = city_mapping::extract_city_from_text(query);
  if (!city.empty()) return city;
  for (const auto& n : nicknames)
    if (contains(query, n.nick)) return std::string(n.city);
  return std::nullopt;
}

std::expected<FilledTimeSlots, std::string> fill_time_slot(std::string_view question,
                                                           const std::optional<std::string>& city) {
  FilledTimeSlots out;
  std::string_view text = question;
  if (auto cut = text.find("（"); cut != std::string_view::npos) text = text.substr(0, cut);
  auto range = parse_time(util::text::trim(text));
  if (!range) return std::unexpected(range.error());
  out.time_range = std::move(*range);
  if (city) {
    auto mapped = extract_city_from_query(*city);
    out.city = mapped ? mapped : city;
  }
  return out;
}

}  // namespace kvr::ai::plan::words
