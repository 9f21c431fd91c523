#pragma once
// The three-letter (IATA) codes of the mainland's commercial airports and the
// city each serves, as travel-agency invoices print them (PEK, PVG). Safe from
// any thread.

#include <optional>
#include <string_view>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

namespace detail {
const TextTable& airport_code_table();
}  // namespace detail

// Upper-case code to the Chinese city of the airport, as the city tables
// write it: the prefecture-level city of an airport outside its city proper
// (腾冲 TCZ is 保山, 敦煌 DNH is 酒泉), 义乌 and 琼海 as their own cities.
inline constexpr LazyTable<TextTable, &detail::airport_code_table> AIRPORT_CODE_TO_CITY{};

// The city of an airport code written exactly (upper case, no blanks), or nothing.
std::optional<std::string_view> airport_code_city(std::string_view code);

}  // namespace kvr::city_mapping
