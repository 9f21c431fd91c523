// Whole-text number readers that ignore the locale (std::from_chars).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvr::util {

// A decimal floating-point text read whole: an optional "+" or "-", digits
// with at most one ".", an optional exponent; also inf, infinity and nan.
// Nothing for any other text, an empty one or an out-of-range value.
std::optional<double> parse_decimal(std::string_view text);

// An unsigned 32-bit decimal: an optional "+", then digits only; nothing on
// any other character or an overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace kvr::util
