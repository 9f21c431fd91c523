/*
 * Stateless text helpers that show optional values in logs, drop commas from numbers and test
 * whether a whole string is a number.
 */
#include "pdf_extractor/folio_common.h"

#include "util/text.h"

#include <charconv>

namespace kvr::pdf_extractor::folio {

std::string debug_shown(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

std::string without_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ',') out.push_back(c);
  return out;
}

bool reads_as_float(std::string_view s) {
  if (s.empty()) return false;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const std::string lower = util::text::to_lower(body);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  // One sign was removed above because std::from_chars refuses a leading plus. A second sign is
  // rejected here, since from_chars would accept the minus in "+-5".
  if (body.empty() || body.front() == '+' || body.front() == '-') return false;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  return ec == std::errc() && end == body.data() + body.size();
}

}  // namespace kvr::pdf_extractor::folio
