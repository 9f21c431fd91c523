// The clean-up of a trip-review answer written by the language model: the
// fixed form the answer prompt asks for, put back where models break it.
#include "ai/plan/presentation/answer_cleanup.h"

#include "ai/plan/presentation/cleanup_text.h"
#include "util/clock.h"

#include <charconv>

namespace kvr::ai::plan::presentation {

namespace {

// The first 202x year of `text` written as a year: before "年" or as the
// year of a date (also one that lost the hyphen after the year).
std::optional<std::string> first_202x_year(std::string_view text) {
  const auto m = KVR_REGEX(kAnswerYear, R"((?<![0-9.,])(202[0-9])(?=年|-[0-9]{2}-[0-9]{2}|[0-9]{2}-[0-9]{2}))").find(text);
  if (!m) return std::nullopt;
  return std::string(m->str(1));
}

// Group 2 of "(\d{4})(\d{2})-(\d{2})" as a month: ASCII digits 1..12 only.
bool is_month(std::string_view digits) {
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc{} && end == digits.data() + digits.size() && value >= 1 && value <= 12;
}

std::string without_commas(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ',') out.push_back(c);
  return out;
}

// A total bullet with a stray comma after "¥" takes the amount of the
// opening sentence ("总金额为…元").
std::string repair_total_bullet(const std::string& s) {
  if (s.find("¥,") == std::string::npos && s.find("¥，") == std::string::npos) return s;
  const auto source = KVR_REGEX(kOpeningTotal, R"(总金额为([\d,.]+)元)").find(s);
  if (!source) return s;
  const std::string amount(source->str(1));
  return KVR_REGEX(kStrayCommaTotal, R"((?m)(总金额：)¥[,，]([\d,.]+))")
      .replace_all(s, [&](const util::Match& m) { return std::string(m.str(1)) + "¥" + amount; });
}

// An empty ticket-count bullet takes the count of the opening sentence ("涉及N张票据").
std::string fill_ticket_count(const std::string& s) {
  const auto& bullet = KVR_REGEX(kEmptyTicketCount, R"((?m)^(-\s*票据(?:总)?张数：)\s*$)");
  if (!bullet.is_match(s)) return s;
  const auto count = KVR_REGEX(kOpeningTicketCount, R"(涉及(\d+)张票据)").find(s);
  if (!count) return s;
  const std::string n(count->str(1));
  return bullet.replace_all(s, [&](const util::Match& m) { return std::string(m.str(1)) + n + " 张"; });
}

}  // namespace

std::optional<std::string> completed_cut_year(std::string_view answer, std::string_view plan_period) {
  if (auto own = first_202x_year(answer)) return own;
  if (auto planned = first_202x_year(plan_period)) return planned;
  const std::string current = util::Clock::local_now("%Y");
  if (KVR_REGEX(kCurrent202xYear, R"(^202[0-9]$)").is_match(current)) return current;
  return std::nullopt;
}

namespace cleanup {

std::string repair_cut_year_and_total(std::string_view text, const std::optional<std::string>& year) {
  std::string s(text);
  if (year) s = KVR_REGEX(kCutYear, R"((?<![0-9])202年)").replace_all(s, *year + "年");
  const auto bullet = KVR_REGEX(kBulletTotal, R"(-\s*总金额：¥\s*([0-9][0-9,]*\.[0-9]+))").find(s);
  if (!bullet) return s;
  const std::string full(bullet->str(1));
  const std::string full_digits = without_commas(full);
  return KVR_REGEX(kCutTotal, R"(总金额为([0-9][0-9,]*)\.元)").replace_all(s, [&](const util::Match& m) {
    // Only a bullet amount that continues the cut one may complete it.
    if (!full_digits.starts_with(without_commas(m.str(1)) + ".")) return std::string(m.str());
    return "总金额为" + full + "元";
  });
}

}  // namespace cleanup

std::string postprocess_llm_answer(std::string_view text, std::string_view plan_period) {
  const std::optional<std::string> year = completed_cut_year(text, plan_period);
  std::string s = repair_answer_headings(text, plan_period);
  s = normalize_section_headings(s);
  // A trip label glued to its date, or a trip line that lost "行程" after a sentence end.
  s = KVR_REGEX(kGluedTripLabel, R"((行程\d+)(\d{4}-\d{2}-\d{2}))").replace_all(s, "$1：$2");
  s = KVR_REGEX(kLostTripLabel, R"(([。！？；])\s*(\d{1,2})\s*[：:]\s*(\d{4}-\d{2}-\d{2}))")
          .replace_all(s, "$1\n\n行程$2：$3");
  // A date that lost the hyphen after its year, when what follows is a month.
  s = KVR_REGEX(kLostYearHyphen, R"((\d{4})(\d{2})-(\d{2}))").replace_all(s, [](const util::Match& m) {
    if (!is_month(m.str(2))) return std::string(m.str());
    return std::string(m.str(1)) + "-" + std::string(m.str(2)) + "-" + std::string(m.str(3));
  });
  // The summary bullets run together on one line.
  s = KVR_REGEX(kGluedTicketBullet, R"((?m)^(-\s*行程段数：[^-\n]+)-\s+(票据(?:总)?张?数：))").replace_all(s, "$1\n- $2");
  s = KVR_REGEX(kGluedTotalBullet, R"((?m)^(-\s*票据(?:总)?张?数：[^-\n]+)-\s+(总(?:金额)?：))").replace_all(s, "$1\n- $2");
  s = KVR_REGEX(kShortTotalLabel, R"((?m)^(-\s*)总：)").replace_all(s, "$1总金额：");
  s = KVR_REGEX(kTicketAfterTrips, R"((?m)^(-\s*行程段数[^\n]*?)\s+(票据(?:总)?张?数：))").replace_all(s, "$1\n- $2");
  s = KVR_REGEX(kTotalAfterTrips, R"((?m)^(-\s*行程段数[^\n]*?)\s+(总金额：))").replace_all(s, "$1\n- $2");
  s = KVR_REGEX(kTotalAfterTickets, R"((?m)^(-\s*票据(?:总)?张?数[^\n]*?)\s+(总金额：))").replace_all(s, "$1\n- $2");
  s = KVR_REGEX(kIndentedTotal, R"((?m)^(\s+)总金额：)").replace_all(s, "- 总金额：");
  s = repair_total_bullet(s);
  // Each trip line starts a paragraph of its own.
  s = KVR_REGEX(kTripAfterSentence, R"(([。！？；])\s*(行程\d+[：:]))").replace_all(s, "$1\n\n$2");
  s = KVR_REGEX(kTripAfterIdeograph, R"(([\u{4e00}-\u{9fff}])\s+(行程\d+[：:]))").replace_all(s, "$1\n\n$2");
  if (year) s = KVR_REGEX(kCutDateYear, R"(202-(\d{2}-\d{2}))").replace_all(s, *year + "-$1");
  s = KVR_REGEX(kTripLine, R"((?m)^(行程\d+[：:])\s*(.+)$)").replace_all(s, [&](const util::Match& m) {
    return std::string(m.str(1)) + repair_trip_line_dates_with_year(m.str(2), year);
  });
  return fill_ticket_count(s);
}

}  // namespace kvr::ai::plan::presentation
