/*
 * Reads a whole text as an unsigned number: one leading plus is dropped, the rest must be digits,
 * and from_chars refuses values above 4294967295.
 */
#include "util/number_text.h"

#include <charconv>

namespace kvr::util {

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
