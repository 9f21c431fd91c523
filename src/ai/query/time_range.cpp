/*
 * Finds the time wording in a question and returns it as text, without working out dates. The
 * patterns run as one ordered list from combined forms to the bare words inside them, with the
 * phrase reader in the middle, so moving an entry can change which text is returned. Most results
 * are the matched words unchanged, while quarters, years and months are rebuilt into one spelling.
 */
#include "ai/query/time_range.h"

#include "ai/query/period_phrase.h"
#include "util/regex.h"

#include <fmt/format.h>

namespace kvr::ai::query {

std::optional<std::string> extract_time_slot(std::string_view text) {
  // Each pattern is built when the search first reaches it; the first that
  // finds a match decides.
  auto whole = [](const util::Match& m) { return std::string(m.str(0)); };

  if (auto m = KVR_REGEX(RE_ISO_RANGE, R"((\d{4}-\d{2}-\d{2})\s*[至到~-]\s*(\d{4}-\d{2}-\d{2}))").find(text))
    return whole(*m);
  // Comes before the bare month words further down, which would keep 上个月 and lose the day.
  if (auto m = KVR_REGEX(RE_MONTH_WITH_DATE, R"((上个月|本月|下个月)(\d{1,2})号)").find(text)) return whole(*m);
  if (auto m = KVR_REGEX(RE_YESTERDAY_TIME, R"((昨天|前天)(上午|下午|晚上))").find(text)) return whole(*m);
  // The three quarter pairs precede the single quarter, which would return only Q1 for "q1和q2".
  // Rebuilding the text turns either letter case into a capital Q, the form the slot filling tests
  // for.
  if (auto m = KVR_REGEX(RE_QUARTER_RANGE_AND, R"([Qq](\d)和[Qq](\d))").find(text))
    return fmt::format("Q{}和Q{}", m->str(1), m->str(2));
  if (auto m = KVR_REGEX(RE_QUARTER_RANGE_TO, R"([Qq](\d)到[Qq](\d))").find(text))
    return fmt::format("Q{}到Q{}", m->str(1), m->str(2));
  if (auto m = KVR_REGEX(RE_QUARTER_RANGE_TILDE, R"([Qq](\d)~[Qq](\d))").find(text))
    return fmt::format("Q{}~Q{}", m->str(1), m->str(2));
  if (auto m = KVR_REGEX(RE_QUARTER_SINGLE, R"([Qq]([1-4]))").find(text)) return fmt::format("Q{}", m->str(1));
  // Has to precede the bare year words, or 去年上半年 would be cut down to 去年.
  if (auto m = KVR_REGEX(RE_COMBO_YEAR, R"((今年|去年|前年)(一季度|二季度|三季度|四季度|上半年|下半年))").find(text))
    return whole(*m);
  if (auto m = KVR_REGEX(RE_COMBO_QUARTER, R"((本季度|上季度|下季度))").find(text)) return whole(*m);
  // A phrase around months and days as written, so the filling reads it whole
  // (去年3月至5月, not 3月).
  if (auto p = find_period_phrase(text)) return std::move(p->range.original_text);
  // Year with month goes before year alone and month alone, since both of those also match inside
  // 2024年3月.
  if (auto m = KVR_REGEX(RE_ABSOLUTE_YEAR_MONTH, R"((\d{4})年(\d{1,2})月)").find(text))
    return fmt::format("{}年{}月", m->str(1), m->str(2));
  if (auto m = KVR_REGEX(RE_ABSOLUTE_YEAR_ONLY, R"((\d{4})年)").find(text)) return fmt::format("{}年", m->str(1));
  // The optional 份 is matched but dropped, so 3月份 and 3月 give the same slot text.
  if (auto m = KVR_REGEX(RE_ABSOLUTE_MONTH, R"((\d{1,2})月(份)?)").find(text)) return fmt::format("{}月", m->str(1));
  if (auto m = KVR_REGEX(RE_ABSOLUTE_QUARTER_CN, R"((第[一二三四]季度))").find(text)) return whole(*m);
  if (auto m = KVR_REGEX(RE_RELATIVE_YEAR, R"((今年|去年|前年|这个月))").find(text)) return whole(*m);
  if (auto m = KVR_REGEX(RE_RELATIVE_MONTH, R"((本月|上个月|下个月))").find(text)) return whole(*m);
  if (auto m = KVR_REGEX(RE_RELATIVE_WEEK, R"((本周|上周|下周))").find(text)) return whole(*m);
  if (auto m = KVR_REGEX(RE_RELATIVE_DAY, R"((今天|昨天|前天))").find(text)) return whole(*m);
  if (auto m = KVR_REGEX(RE_DATE_RANGE_MONTH, R"((\d{1,2})月到(\d{1,2})月)").find(text)) return whole(*m);
  if (auto m = KVR_REGEX(RE_DATE_RANGE_YEAR_MONTH, R"((\d{4})年(\d{1,2})月到(\d{4})年(\d{1,2})月)").find(text))
    return whole(*m);
  // The number is kept with its leading word, as in 最近3个月. The month pattern above does not catch
  // this form because 个 stands between the digit and 月.
  if (auto m = KVR_REGEX(RE_PAST_MONTHS, R"((过去|最近|近)(\d+)个月)").find(text)) return whole(*m);
  if (auto m = KVR_REGEX(RE_PAST_DAYS, R"((过去|最近|近)(\d+)天)").find(text)) return whole(*m);
  return std::nullopt;
}

}  // namespace kvr::ai::query
