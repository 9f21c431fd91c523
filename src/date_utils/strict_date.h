// Reading a date written exactly as "%Y-%m-%d" (1-4 year digits, 1-2 month
// and day digits, nothing before or after), with the parser's error texts
// that the page shows after the caller's own message.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kvr::date_utils {

// The calendar day, or one of "premature end of input", "input contains
// invalid characters", "trailing input", "input is out of range".
std::expected<std::chrono::year_month_day, std::string> parse_strict_ymd(std::string_view text);

}  // namespace kvr::date_utils
