#include "hotel_stay/stay_text.h"

#include "date_utils/date_utils.h"
#include "util/text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace kvr::hotel_stay {

namespace {

void erase_all(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional fraction (or a fraction alone), an
// optional exponent: the plain decimal forms, nothing like "inf" or hex.
bool is_decimal_number(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string normalize_amount_text(std::string_view text) {
  if (text.empty()) return {};
  std::string s(text);
  for (std::string_view sign : {"\u00a5", "\uffe5", "$", "\u20ac"}) erase_all(s, sign);
  s = std::string(util::text::trim(s));
  erase_all(s, ",");
  erase_all(s, " ");
  if (!s.empty() && is_decimal_number(s)) {
    double v = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(v)) return fmt::format("{:.2f}", v);
  }
  return s;
}

double amount_value(std::string_view normalized) {
  std::string s(normalized);
  if (!is_decimal_number(s)) return 0.0;
  double v = std::strtod(s.c_str(), nullptr);
  return std::isfinite(v) ? v : 0.0;
}

std::optional<std::chrono::year_month_day> parse_normalized_date(std::string_view text) {
  std::string d = date_utils::normalize_date(text, date_utils::ShortDateHint::UnambiguousOnly);
  if (d.size() < 10) return std::nullopt;
  std::string_view head(d.data(), 10);
  for (size_t i = 0; i < 10; ++i) {
    bool sep = i == 4 || i == 7;
    if (sep ? head[i] != '-' : !is_digit(head[i])) return std::nullopt;
  }
  int y = std::atoi(std::string(head.substr(0, 4)).c_str());
  unsigned m = static_cast<unsigned>(std::atoi(std::string(head.substr(5, 2)).c_str()));
  unsigned day = static_cast<unsigned>(std::atoi(std::string(head.substr(8, 2)).c_str()));
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{day}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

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

std::string debug_optional_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\")";
}

}  // namespace kvr::hotel_stay
