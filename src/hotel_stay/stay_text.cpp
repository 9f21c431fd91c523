/*
 * Brings amounts, dates and member-id lists into forms that can be compared directly. Amount texts
 * are cleaned first and turned into numbers in a second step, so amount_value expects what
 * normalize_amount_text returns. The list tests all go through split_id_list and therefore agree
 * on what counts as an entry.
 */
#include "hotel_stay/stay_text.h"

#include "date_utils/date_utils.h"
#include "util/debug_text.h"
#include "util/number.h"
#include "util/text.h"

#include <fmt/format.h>


namespace kvr::hotel_stay {

namespace {

// The search resumes at the erased position because the rest of the text has moved up to it. The
// piece to erase must not be empty: an empty one is found everywhere and the loop would not end.
void erase_all(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string normalize_amount_text(std::string_view text) {
  if (text.empty()) return {};
  std::string s(text);
  // Signs go before the trim, so blanks behind a sign end up at the edge: "¥ 1,280.5" becomes
  // "1,280.5", then "1280.5", and comes back as "1280.50".
  for (std::string_view sign : {"\u00a5", "\uffe5", "$", "\u20ac"}) erase_all(s, sign);
  s = std::string(util::text::trim(s));
  erase_all(s, ",");
  erase_all(s, " ");
  if (auto v = util::parse_decimal(s)) return fmt::format("{:.2f}", *v);
  return s;
}

double amount_value(std::string_view normalized) {
  return util::parse_decimal(normalized).value_or(0.0);
}

std::optional<std::chrono::year_month_day> parse_normalized_date(std::string_view text) {
  std::string d = date_utils::normalize_date(text, date_utils::ShortDateHint::UnambiguousOnly);
  // Ten bytes are the length of "2024-03-05"; whatever follows them, such as a time, is ignored.
  if (d.size() < 10) return std::nullopt;
  std::string_view head(d.data(), 10);
  for (size_t i = 0; i < 10; ++i) {
    bool sep = i == 4 || i == 7;
    if (sep ? head[i] != '-' : !is_digit(head[i])) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(head[i] - '0');
    return v;
  };
  int y = static_cast<int>(number(0, 4));
  unsigned m = number(5, 2);
  unsigned day = number(8, 2);
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{day}};
  // The digit check lets impossible dates through; "2024-02-30" is refused here.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Counts real calendar days, so 2024-02-28 to 2024-03-01 gives 2. The result is negative when b is
// earlier than a.
int days_between(std::chrono::year_month_day a, std::chrono::year_month_day b) {
  return static_cast<int>((std::chrono::sys_days{b} - std::chrono::sys_days{a}).count());
}

bool id_list_contains(const std::optional<std::string>& list, std::string_view id) {
  for (const auto& piece : split_id_list(list))
    if (piece == id) return true;
  return false;
}

bool id_list_has_entries(const std::optional<std::string>& list) { return !split_id_list(list).empty(); }

bool id_list_has_other_entry(std::string_view id, const std::optional<std::string>& list) {
  for (const auto& piece : split_id_list(list))
    if (piece != id) return true;
  return false;
}

std::string debug_optional_text(const std::optional<std::string>& v) { return util::debug_optional(v); }

}  // namespace kvr::hotel_stay
