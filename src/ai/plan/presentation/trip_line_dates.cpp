// Dates of one trip line: "YYYY-MM-DD（周X）" with the weekday of the date.
#include "ai/plan/presentation/answer_cleanup.h"
#include "ai/plan/presentation/cleanup_text.h"
#include "ai/plan/presentation/presentation_helpers.h"

#include <vector>

namespace kvr::ai::plan::presentation {

namespace {

std::string weekday_of_group1(const util::Match& m) { return format_date_with_weekday(m.str(1)); }

}  // namespace

std::string repair_trip_line_dates_with_year(std::string_view line, const std::optional<std::string>& cut_year) {
  std::string s(line);
  // A three-digit year "202": completed only when the answer tells which year.
  if (cut_year)
    s = KVR_REGEX(kTripCutYear, R"(202-(\d{2}-\d{2}))").replace_all(s, *cut_year + "-$1");
  // A one-digit year d stands for 202d: at the start, or after a colon, tilde, comma or blank.
  s = KVR_REGEX(kTripOneDigitYearStart, R"(^(\d)-(\d{2})-(\d{2}))").replace_all(s, "202$1-$2-$3");
  s = KVR_REGEX(kTripOneDigitYear, R"(([：:~～,\s])(\d)-(\d{2})-(\d{2}))").replace_all(s, "${1}202$2-$3-$4");
  // A weekday closed by an ASCII parenthesis: the weekday is always the date's own.
  s = KVR_REGEX(kTripBlankWeekday, R"((\d{4}-\d{2}-\d{2})\s+周([一二三四五六日])\))").replace_all(s, weekday_of_group1);
  s = KVR_REGEX(kTripHalfWeekday, R"((\d{4}-\d{2}-\d{2})（周([一二三四五六日])\))").replace_all(s, weekday_of_group1);

  std::vector<std::string> dates;
  for (const auto& m : KVR_REGEX_EX("iso date regex 编译失败", R"(\d{4}-\d{2}-\d{2})", {}).find_all(s))
    dates.emplace_back(m.str());
  for (const std::string& date : dates) {
    const std::string with_day = format_date_with_weekday(date);
    // A date text is digits and hyphens only: safe inside a pattern as it is.
    s = cleanup::replace_pattern(s, date + R"(\s*[（(]\s*[）)])", [&](const util::Match&) { return with_day; });
    s = cleanup::replace_pattern(s, date + R"(\s*周[一二三四五六日][）)])",
                                 [&](const util::Match&) { return with_day; });
    const std::string_view subject = s;
    s = cleanup::replace_pattern(subject, date, [&](const util::Match& m) {
      const std::string_view after = subject.substr(m.end());
      if (after.starts_with("（") || after.starts_with("(")) return std::string(m.str());
      return with_day;
    });
  }
  return s;
}

std::string repair_trip_line_dates(std::string_view line, std::string_view plan_period) {
  return repair_trip_line_dates_with_year(line, completed_cut_year(line, plan_period));
}

}  // namespace kvr::ai::plan::presentation
