/*
 * Turns whole texts into numbers in two steps: a scan by hand decides whether the text has the
 * accepted shape, then std::from_chars converts it. In parse_decimal the scan is what refuses
 * forms that from_chars would take by itself, such as inf and nan. parse_u32 checks its digits the
 * same way and leaves the range to from_chars. Neither function keeps state, and a refusal carries
 * no reason.
 */
#include "util/number.h"

#include <charconv>
#include <cmath>

namespace kvr::util {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t body = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough, so "5." and ".5" go on while "", "+" and "." end
  // here. Past this line text[0] exists.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars takes no leading '+' and never reads the locale.
  double v = 0;
  auto [p, ec] = std::from_chars(text.data() + body, text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // An underflow is a (signed) zero; an overflow is no amount.
    const auto e = text.find_first_of("eE", body);
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (!tiny) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || p != text.data() + text.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  // The conversion began after the sign, so it is put back here: "-1e-400" becomes -0.0.
  return text[0] == '-' ? -v : v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace kvr::util
