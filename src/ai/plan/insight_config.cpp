#include "ai/plan/insight_config.h"

#include "db/connection.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kvr::ai::plan {

namespace {

bool equals_ascii_nocase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal grammar: digits, "digits.", "digits.digits" or ".digits", then
// an optional exponent; the whole text must be consumed.
bool is_decimal_number(std::string_view t) {
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// A stored setting text read as a floating-point number: optional sign, then
// a decimal number or "inf", "infinity", "nan" in any letter case. Values
// beyond double's range read as infinity (or zero), never as a failure.
std::optional<double> read_setting_number(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  double value = 0;
  if (equals_ascii_nocase(rest, "inf") || equals_ascii_nocase(rest, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ascii_nocase(rest, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!is_decimal_number(rest)) return std::nullopt;
    // from_chars does not take a leading "." in every library version: give it a zero.
    std::string digits = rest.front() == '.' ? "0" + std::string(rest) : std::string(rest);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Overflow or underflow: decide by the exponent's sign.
      const auto e = digits.find_first_of("eE");
      const bool tiny = e != std::string::npos && e + 1 < digits.size() && digits[e + 1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::optional<std::string> stored_text(util::sqlite::Connection& conn, std::string_view key) {
  auto v = get_value(conn, key);
  if (!v) return std::nullopt;  // a read error counts as no row, without a log line
  return *v;
}

}  // namespace

std::optional<double> parse_insight_setting_number(std::string_view text) { return read_setting_number(text); }

InsightConfig read_insight_config(util::sqlite::Connection& conn) {
  InsightConfig config;
  config.ai = load_ai_config(conn);
  if (auto t = stored_text(conn, "insight_clarify_threshold"))
    if (auto x = read_setting_number(*t)) config.clarify_threshold = *x;
  if (auto t = stored_text(conn, "insight_use_llm_plan_extract")) config.use_llm_plan_extract = *t == "true";
  if (auto t = stored_text(conn, "insight_llm_plan_draft_weight")) {
    if (auto x = read_setting_number(*t)) {
      double w = *x;
      if (w < 0.1) w = 0.1;
      if (w > 1.0) w = 1.0;  // NaN passes both comparisons unchanged
      config.llm_plan_draft_weight = w;
    }
  }
  return config;
}

std::expected<InsightConfig, std::string> load_insight_config(db::DatabaseManager& database) {
  // A poisoned lock is taken over silently: the read changes nothing.
  auto guard = database.connection().lock();
  return read_insight_config(*guard);
}

}  // namespace kvr::ai::plan
