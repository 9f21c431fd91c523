// Whole-text number readers that ignore the locale (std::from_chars).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/number.h"  // parse_decimal

namespace kvr::util {

// An unsigned 32-bit decimal: an optional "+", then digits only; nothing on
// any other character or an overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace kvr::util
