/*
 * Sorts a question by substring and pattern tests, keeping no state beyond constant lists and
 * patterns. The small tests feed the larger ones: the scene shortcut, hotel-document, long-trip
 * and vs-comparison tests combine in is_standalone_scene_query, and is_context_dependent_query
 * asks that and the time test before it looks for signs of leaning on earlier turns.
 * classify_follow_up_request runs on its own and reuses the detail, anaphora and city signs to
 * name the kind of follow-up. Scene tests work on trimmed text without its trailing note, while
 * the time, anaphora and detail tests read the text as given.
 */
#include "ai/query/word_tests.h"

#include "ai/query/city_extraction.h"
#include "util/substring.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kvr::ai::query {

using util::contains;
using util::contains_any;
using util::contains_any_of;

namespace {

constexpr std::array<std::string_view, 12> kAnaphora = {"这", "那", "这些", "那些", "上述", "刚才",
                                                        "之前", "上次", "它", "它们", "其", "该"};

// Shared by is_context_dependent_query and classify_follow_up_request, so a word added here
// changes both whether a question needs the conversation and whether it asks for a list.
constexpr std::array<std::string_view, 11> kDetailWords = {"明细", "详细", "详情", "拉一下", "拉下", "列出",
                                                           "列一下", "看看", "查看", "展示", "展开"};

// Tested in this order; the order also breaks ties of equal length when the
// longest word is taken.
constexpr std::array<std::string_view, 50> kTimeWords = {
    "上周", "本周", "下周", "上个月", "本月", "下个月", "当月", "这个月", "去年", "今年",
    "前年", "昨天", "前天", "今天", "明天", "最近", "近期", "全年", "Q1", "Q2",
    "Q3", "Q4", "第一季度", "第二季度", "第三季度", "第四季度", "1月", "2月", "3月", "4月",
    "5月", "6月", "7月", "8月", "9月", "10月", "11月", "12月", "一月", "二月",
    "三月", "四月", "五月", "六月", "七月", "八月", "九月", "十月", "十一月", "十二月"};

// The Latin entries are lower case because has_relative_time_word lower-cases its text first;
// kTimeWords is matched against unchanged text and so holds Q1 to Q4 in upper case.
constexpr std::array<std::string_view, 27> kRelativeTimeWords = {
    "去年", "今年", "前年", "上年", "本年", "上月", "下月", "本月", "当月", "上周", "本周", "昨天", "前天", "明天",
    "季度", "q1",   "q2",   "q3",   "q4",   "vs",   "对比", "同比", "环比", "截至", "之间", "最近", "时间段"};

constexpr std::string_view kOpenNote = "（";
constexpr std::string_view kCloseNote = "）";

// Trimmed, then without a trailing full-width note.
std::string_view normalised(std::string_view q) { return strip_trailing_fullwidth_note(util::text::trim(q)); }

bool has_no_folio_phrase(std::string_view s) {
  return contains_any(s, {"没有水单", "无水单", "缺少水单", "缺失水单", "没水单"});
}
bool has_no_invoice_phrase(std::string_view s) {
  return contains_any(s, {"没有发票", "无发票", "缺少发票", "缺失发票", "没发票"});
}

}  // namespace

const util::Regex& year_month_pattern() { return KVR_REGEX(YEAR_MONTH_PATTERN, R"(\d{4}\s*[-/年]\s*\d{1,2})"); }

// Goes from words to single characters to the number pattern: 2024-03 holds none of the listed
// words or characters and passes through the last test.
bool has_relative_time_word(std::string_view text) {
  const std::string lower = util::text::to_lower(text);
  if (contains_any_of(lower, kRelativeTimeWords)) return true;
  if (contains_any(lower, {"月", "年", "号", "日"})) return true;
  return year_month_pattern().is_match(lower);
}

// 出差 is required first, so 没回家 alone is not enough. A threshold word needs 天 in the text as well:
// 出差超过10天 passes, 出差超过1000元 does not.
bool is_long_trip_question(std::string_view text) {
  const std::string_view s = normalised(text);
  if (!contains(s, "出差")) return false;
  if (contains_any(s, {"没回家", "未回家", "没回", "未回", "不在家", "未返"})) return true;
  if (contains_any(s, {"连续出差", "连续在外", "一直在外", "长期出差"})) return true;
  return contains(s, "天") && contains_any(s, {"超过", "大于", "多于", "至少", "满"});
}

// 报销（上海） gives 报销, while （上海） alone comes back whole, so a question that is nothing but a note is
// not emptied. A blank after the closing mark would keep the note, which is why normalised trims
// before calling this.
std::string_view strip_trailing_fullwidth_note(std::string_view text) {
  const std::size_t open = text.rfind(kOpenNote);
  if (open == std::string_view::npos) return text;
  if (!text.ends_with(kCloseNote)) return text;
  const std::string_view before = util::text::trim(text.substr(0, open));
  return before.empty() ? text : before;
}

bool has_anaphora_marker(std::string_view q) { return contains_any_of(q, kAnaphora); }

bool has_explicit_time_hint(std::string_view q) {
  if (contains_any_of(q, kTimeWords)) return true;
  if (KVR_REGEX(RE_YEAR, R"(\d{4}年)").is_match(q)) return true;
  return year_month_pattern().is_match(q);
}

bool has_comparison_word(std::string_view text) {
  // Each occurrence is read with its neighbours: a share word or a place
  // question holds the same characters without comparing anything.
  auto any_occurrence = [&](std::string_view word, auto&& compares) {
    // A refused occurrence does not end the search: in 占比和环比 the first 比 is refused for the 占
    // before it and the second is accepted.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size()))
      if (compares(text.substr(0, at), text.substr(at + word.size()))) return true;
    return false;
  };
  const bool bi = any_occurrence("比", [](std::string_view before, std::string_view after) {
    return !before.ends_with("占") && !before.ends_with("百分") && !after.starts_with("例") && !after.starts_with("重");
  });
  // 哪个 compares when it asks which period or which one is more (哪个月,
  // 哪个花得多, 哪个更贵), not when it asks for a thing (哪个城市, 哪个酒店).
  return bi || any_occurrence("哪个", [](std::string_view, std::string_view after) {
           static constexpr std::array<std::string_view, 13> kWhichPeriodOrMore = {
               "月", "时", "期", "更", "多", "少", "高", "低", "贵", "便宜", "花", "？", "?"};
           // A text that ends on 哪个 names no thing to ask for, so it counts as comparing.
           if (after.empty()) return true;
           for (std::string_view w : kWhichPeriodOrMore)
             if (after.starts_with(w)) return true;
           return false;
         });
}

bool is_explicit_vs_comparison(std::string_view q) {
  const std::string_view s = normalised(q);
  if (s.empty() || !s.starts_with("对比")) return false;
  return contains(util::text::to_lower(s), "vs");
}

std::optional<HotelDocumentCondition> detect_folio_invoice_condition(std::string_view q) {
  const std::string_view s = normalised(q);
  if (!contains_any(s, {"水单", "folio"})) return std::nullopt;
  if (!contains(s, "发票") && !contains_any(s, {"酒店", "住宿", "hotel", "开票"})) return std::nullopt;
  const bool no_folio = has_no_folio_phrase(s);
  const bool no_invoice = has_no_invoice_phrase(s);
  // The 只有 wordings are tested before the plain phrases because they settle a text that holds both
  // a no-folio and a no-invoice phrase.
  if (no_invoice && contains(s, "只有水单")) return HotelDocumentCondition::missing_invoice;
  if (no_folio && contains(s, "只有发票")) return HotelDocumentCondition::missing_folio;
  if (no_folio && !no_invoice) return HotelDocumentCondition::missing_folio;
  if (no_invoice && !no_folio) return HotelDocumentCondition::missing_invoice;
  // Reached with neither phrase, or with both and no 只有 wording to choose between them, as in
  // 酒店没有水单也没有发票.
  return std::nullopt;
}

bool is_anomaly_scan_all_request(std::string_view q) {
  const std::string_view s = normalised(q);
  if (s == "异常扫描：全部" || s == "异常扫描:全部") return true;
  if (contains_any(s, {"全部异常", "所有异常"})) return true;
  return contains(s, "全部") && contains_any(s, {"异常", "扫描", "审计", "核对", "检查"});
}

bool is_trip_review_all_request(std::string_view q) {
  const std::string_view s = normalised(q);
  return s == "行程回顾：全部" || s == "行程回顾:全部";
}

bool is_trip_distribution_all_request(std::string_view q) {
  const std::string_view s = normalised(q);
  return s == "行程分布：全部" || s == "行程分布:全部";
}

bool is_standalone_scene_query(std::string_view q) {
  const std::string_view s = normalised(q);
  // A prefix is enough here, so 行程回顾：上海 stands alone too, although is_trip_review_all_request
  // accepts the 全部 form only.
  if (s.starts_with("异常扫描") || s.starts_with("行程分布") || s.starts_with("行程回顾")) return true;
  return is_explicit_vs_comparison(q) || is_hotel_history_question(q) || detect_folio_invoice_condition(q) ||
         is_long_trip_question(q) || is_anomaly_scan_all_request(q) || is_trip_review_all_request(q) ||
         is_trip_distribution_all_request(q);
}

// The two refusals must come before the signs: 这个月的明细 holds both 这 and 明细, yet 这个月 is a time word,
// so the question is complete without the conversation.
bool is_context_dependent_query(std::string_view q) {
  if (has_explicit_time_hint(q)) return false;
  if (is_standalone_scene_query(q)) return false;
  if (has_anaphora_marker(q)) return true;
  if (contains_any_of(q, kDetailWords)) return true;
  if (extract_city_from_query(q)) return true;
  return util::text::char_count(q) < 12;
}

// A detail word decides before the city is looked at, so 上海的明细 is a DrillDownList and not a
// ReplaceCity. An anaphora marker without a city or detail word gives no kind.
std::optional<FollowUpKind> classify_follow_up_request(std::string_view q) {
  if (contains_any_of(q, kDetailWords)) return FollowUpKind::DrillDownList;
  const bool marker = has_anaphora_marker(q);
  if (!extract_city_from_query(q)) return std::nullopt;
  if (marker) return FollowUpKind::ReplaceCity;
  if (has_explicit_time_hint(q)) return std::nullopt;
  // Without a marker, the city must come in a question of at most 15 characters that names no
  // time; with a marker, neither length nor time matters.
  return util::text::char_count(q) <= 15 ? std::optional(FollowUpKind::ReplaceCity) : std::nullopt;
}

std::optional<std::string> extract_explicit_date_range(std::string_view text) {
  const auto& chinese = KVR_REGEX(RE_CN_DATE_RANGE, R"((\d{4})年(\d{1,2})月(\d{1,2})日至(\d{4})年(\d{1,2})月(\d{1,2})日)");
  // The groups are joined again in the form they were matched in: digits stay as written, no zero
  // is padded, and month and day ranges are not checked.
  if (auto m = chinese.find(text)) {
    std::string out;
    out.append(m->str(1)).append("年").append(m->str(2)).append("月").append(m->str(3)).append("日至");
    out.append(m->str(4)).append("年").append(m->str(5)).append("月").append(m->str(6)).append("日");
    return out;
  }
  // Up to five characters may stand between the dates and 至 replaces them: "2024-01-05 到
  // 2024-02-01" becomes "2024-01-05至2024-02-01".
  const auto& numeric = KVR_REGEX(RE_ISO_DATE_RANGE, R"((\d{4}-\d{2}-\d{2}).{0,5}(\d{4}-\d{2}-\d{2}))");
  if (auto m = numeric.find(text)) return std::string(m->str(1)) + "至" + std::string(m->str(2));
  // Longest contained time word; list order among equals (stable).
  std::optional<std::string_view> best;
  std::size_t best_len = 0;
  // The first hit cannot simply be taken, because 11月 also contains 1月: 1月 is found first with two
  // characters, then 11月 replaces it with three.
  for (std::string_view w : kTimeWords) {
    if (!contains(text, w)) continue;
    const std::size_t len = util::text::char_count(w);
    // Strictly longer, so an equal length keeps the earlier list entry: 今天和昨天 gives 昨天, which
    // precedes 今天 in kTimeWords.
    if (!best || len > best_len) {
      best = w;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

}  // namespace kvr::ai::query
