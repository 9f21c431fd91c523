// Internal helpers of the folio parsers: line splitting, substring tests and
// lazily formatted log lines. Not part of the module's interface.
#pragma once

#include "logger/logger.h"
#include "pdf_extractor/folio_record.h"
#include "pdf_extractor/text_helpers.h"
#include "util/regex.h"
#include "util/substring.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::pdf_extractor::folio {

using Words = std::initializer_list<std::string_view>;
using Lines = std::vector<std::string_view>;

using util::contains_any_of;
inline constexpr auto has = util::contains;
inline constexpr auto has_any = util::contains_any;


// The value or "-" for summary lines.
inline std::string_view shown(const std::optional<std::string>& v) { return v ? std::string_view(*v) : "-"; }

// "Some(\"…\")" / "None" for debug lines.
std::string debug_shown(const std::optional<std::string>& v);

template <class... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... args) {
  logger::log_lazy(logger::Level::Debug, [&] { return fmt::format(f, std::forward<Args>(args)...); });
}
template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format(f, std::forward<Args>(args)...); });
}

// Group 1 of the leftmost match of `re` in `s`; none when unmatched or unset.
inline std::optional<std::string> group1(const util::Regex& re, std::string_view s) {
  auto m = re.find(s);
  if (!m || !m->has(1)) return std::nullopt;
  return std::string(m->str(1));
}

// Removes every ",".
std::string without_commas(std::string_view s);

// True when `s` as a whole reads as a floating-point number (sign, digits with
// an optional point, exponent, or inf / infinity / nan in any case).
bool reads_as_float(std::string_view s);

}  // namespace kvr::pdf_extractor::folio
