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
const TextTable& airport_name_table();
}  // namespace detail

// Upper-case code to the Chinese city of the airport, as the city tables
// write it: the prefecture-level city of an airport outside its city proper
// (腾冲 TCZ is 保山, 敦煌 DNH is 酒泉), 义乌 and 琼海 as their own cities;
// also the airports outside the mainland that flights from here reach (HKG
// 香港, NRT and HND 东京). Every city here has its province and is a city
// activity_city knows.
inline constexpr LazyTable<TextTable, &detail::airport_code_table> AIRPORT_CODE_TO_CITY{};

// An airport's own name as tickets and addresses write it after its city's
// (首都 of 北京首都国际机场, 浦东, 江北) to that city.
inline constexpr LazyTable<TextTable, &detail::airport_name_table> AIRPORT_NAME_TO_CITY{};

// The city of a text that opens with an airport's own name of
// AIRPORT_NAME_TO_CITY and then 机场 or 国际机场, as ride addresses write the
// airport without its city (高崎机场T4, 白云国际机场T2, 咸阳国际机场 of 西安);
// nothing for any other text (白云大道, 江北区) and for 凤凰, whose name
// airports of two cities bear (三亚, 铜仁).
std::optional<std::string_view> airport_name_city(std::string_view text);

// The county-level city that the airport of `city` is named after and lies
// in (泉州 → 晋江 of 泉州晋江国际机场, 南平 → 武夷山), for the few prefectures
// whose airport bears such a name; nothing for any other city.
std::optional<std::string_view> airport_county_city(std::string_view city);

// The city of a text that is an airport code: three upper-case letters,
// blanks around them ignored; nothing for any other text. The one reader of
// codes for activities, warehouse lines and parsed invoices alike.
std::optional<std::string_view> airport_code_city(std::string_view text);

// Whether a text (blanks around it ignored) is a currency or document code
// that invoices print among their fields (CNY, USD, VAT, PDF, OFD, XML): such
// a text is never a place, not even one the tables do not know.
bool is_currency_or_document_code(std::string_view text);

}  // namespace kvr::city_mapping
