#pragma once
// The three-letter (IATA) codes of the mainland's commercial airports and the
// city each serves, as travel-agency invoices print them (PEK, PVG). Safe from
// any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

namespace detail {
const TextTable& airport_code_table();
const TextTable& airport_name_table();
}  // namespace detail

// Upper-case code to the Chinese city of the airport, as the city tables
// write it and as the airport's own name reads: an airport named after the
// county-level city it lies in gives that city (腾冲驼峰 TCZ is 腾冲, 敦煌 DNH
// 敦煌, 延吉 YNJ 延吉), one named after its prefecture the prefecture
// (西双版纳 JHG, 泉州晋江 JJN), 义乌 and 琼海 as their own cities; also the
// airports outside the mainland that flights from here reach (HKG 香港, NRT
// and HND 东京). Every city here has its province and is a city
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

// The county-level city that the airport of `city`, a prefecture, lies in
// (泉州 → 晋江 of 泉州晋江国际机场, 南平 → 武夷山, 西双版纳 → 景洪), for the
// few prefectures whose airport bears the prefecture's name or that city's;
// nothing for any other city.
std::optional<std::string_view> airport_county_city(std::string_view city);

// The prefecture that `city`, a county-level city whose own airport's code
// gives it (腾冲 of TCZ, 敦煌 of DNH), lies in (保山, 酒泉); nothing for any
// other city.
std::optional<std::string_view> airport_prefecture_city(std::string_view city);

// The city a trip's flight to or from `city` (an airport's city as
// airport_code_city gives it) stands for, by the cities the trip stayed in
// (`stayed`, as activity_city names them): `city` when the trip stayed there
// or the stays confirm neither of the others; else the county-level city its
// airport lies in when the trip stayed there (西双版纳 with a stay in 景洪 →
// 景洪), else the prefecture of a county-level city's airport when the trip
// stayed there (腾冲 with a stay in 保山 → 保山). One city, never both.
std::string_view airport_city_on_trip(std::string_view city, std::span<const std::string> stayed);

// The city of a text that is an airport code: three upper-case letters,
// blanks around them ignored; nothing for any other text. The one reader of
// codes for activities, warehouse lines and parsed invoices alike.
std::optional<std::string_view> airport_code_city(std::string_view text);

// The own name of the airport a code names (blanks around it ignored), for
// the cities that have two (PVG 浦东 and SHA 虹桥 of 上海, PEK 首都 and PKX 大兴,
// CTU 双流 and TFU 天府): a ticket that prints the code alone still says which
// one it leaves from. Nothing for the code of a city's only airport.
std::optional<std::string_view> own_name_of_a_city_airport(std::string_view text);

// Which airport of `city` a text names, where the city has two by code (上海,
// 北京, 成都): the one a code names (SHA), else the one whose own name stands
// last before the text's first 国际机场, 机场 or 航站楼 (in the whole text
// when it has none), terminal marks ignored: 虹桥2号航站楼, 上海虹桥T2 and
// 上海市长宁区虹桥国际机场T2航站楼 are 虹桥; 上海市浦东新区浦东国际机场 is
// 浦东, not the district. Nothing where the text does not say which
// (SHANGHAI, T2航站楼, a code of no own name) and for a city of one airport
// by code, whose airports are all one for a journey (青岛流亭 and 青岛胶东 are TAO).
std::optional<std::string_view> own_airport_of_city_named(std::string_view text, std::string_view city);

// Whether a text (blanks around it ignored) is an airport of `city` written
// by the airport's own name of AIRPORT_NAME_TO_CITY and a terminal mark alone
// (T1, T2, T3, 1号航站楼), the city's name and its 市 allowed before it, as
// ride addresses write it: 浦东T2, 上海浦东T2, 虹桥T2, 成都双流T2 and 天府T1
// are airports, so is 天河T3 of 武汉 and 白云T2 of 广州; 天河T3 of 广州 and
// 白云T2 of 贵阳 are none (districts there), nor is an airport's name without
// a mark (浦东, 白云大道) or with a longer number after its T (天府T10).
// Which of a city's two airports it is, own_airport_of_city_named says.
bool names_airport_of_city_with_terminal(std::string_view text, std::string_view city);

// Whether a text (blanks around it ignored) is a currency or document code
// that invoices print among their fields (CNY, USD, VAT, PDF, OFD, XML): such
// a text is never a place, not even one the tables do not know.
bool is_currency_or_document_code(std::string_view text);

}  // namespace kvr::city_mapping
