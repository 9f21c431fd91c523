// Pure word tests over a Chinese question: does it name a time, stand on its
// own (a scene shortcut, an explicit comparison, a hotel question), lean on
// the conversation, and which kind of follow-up is it. Fixed word lists and
// patterns only; thread-safe, never fail.
#pragma once

#include "util/regex.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::query {

// --- time, away-from-home and note tests ---

// "\d{4}\s*[-/年]\s*\d{1,2}": a year followed by a month number; built once.
const util::Regex& year_month_pattern();

// The lower-cased text names a relative time or comparison word (去年, 季度,
// q1, vs, 对比 ...), one of 月 年 号 日, or a year-month number.
bool has_relative_time_word(std::string_view text);

// Trimmed and without a trailing full-width note, the text holds 出差 and an
// away word (没回家 ...), a streak phrase (连续出差 ...) or 天 with a
// threshold word (超过 ...).
bool is_long_trip_question(std::string_view text);

// The text before its last "（" (trimmed) when the text ends with "）" and
// that part is not empty; otherwise the text unchanged. ASCII parentheses
// are left alone. A view into `text`.
std::string_view strip_trailing_fullwidth_note(std::string_view text);

// A word setting periods against each other: 比 (相比, 对比, 比较, 同比,
// 环比, 比一下 ...; not the share words 占比, 百分比, 比例, 比重) or 哪个
// asking which period or which is more (哪个月, 哪个花得多; not 哪个城市,
// 哪个酒店, where it asks for a thing).
bool has_comparison_word(std::string_view text);

// --- conversation-context tests ---

enum class HotelDocumentCondition { missing_folio, missing_invoice };
enum class FollowUpKind { ReplaceCity, DrillDownList };

// One of the 50 time words (上周 ... 十二月, Q1..Q4 upper case only), or a
// year ("2024年") or year-month number; on the text unchanged.
bool has_explicit_time_hint(std::string_view q);
// Trimmed and without its note, the question begins with 对比 and holds "vs"
// in any letter case.
bool is_explicit_vs_comparison(std::string_view q);
// Folio and invoice (or hotel) words with a no-folio or no-invoice phrase.
std::optional<HotelDocumentCondition> detect_folio_invoice_condition(std::string_view q);
bool is_anomaly_scan_all_request(std::string_view q);
bool is_trip_review_all_request(std::string_view q);
bool is_trip_distribution_all_request(std::string_view q);
// A scene prefix or shortcut, an explicit comparison, a hotel-history
// question, a hotel-document condition or a long-trip question.
bool is_standalone_scene_query(std::string_view q);
// Without a time and not standalone: an anaphora marker, a detail word, a
// city, or fewer than 12 characters.
bool is_context_dependent_query(std::string_view q);
std::optional<FollowUpKind> classify_follow_up_request(std::string_view q);
// A Chinese or ISO date range as written ("2024年1月5日至2024年2月1日",
// "2024-01-05至2024-02-01"), else the longest time word the text holds.
std::optional<std::string> extract_explicit_date_range(std::string_view text);

// True when `q` contains one of the twelve anaphora markers (这 那 这些 ...).
bool has_anaphora_marker(std::string_view q);

}  // namespace kvr::ai::query
