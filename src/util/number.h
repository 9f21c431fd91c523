// Locale-independent number reading: the process locale (which GTK sets from
// the environment) never changes how a number text reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvr::util {

// A whole text that is one plain decimal number: optional sign, digits with
// an optional fraction (or a fraction alone), an optional exponent. Hex
// forms, "inf", "nan", blanks and values beyond double's range are not.
std::optional<double> parse_decimal(std::string_view text);

// An unsigned 32-bit decimal: an optional "+", then digits only; nothing on
// any other character or an overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace kvr::util
