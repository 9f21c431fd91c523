#pragma once
// Railway station texts to city names. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

namespace detail {
const TextTable& station_to_city_table();
const TextTable& area_station_to_city_table();
}  // namespace detail

// Station name to city name. Walk order: longest name first, then table order.
inline constexpr LazyTable<TextTable, &detail::station_to_city_table> STATION_TO_CITY{};

// Stations of the big cities named after an area of their city rather than
// after a district of the district table (汉口 -> 武汉, 清河 -> 北京), as
// tickets print them without 站; no county-level city's name is one.
inline constexpr LazyTable<TextTable, &detail::area_station_to_city_table> AREA_STATION_TO_CITY{};

// The station table alone: exact name, else a station name that is a proper
// prefix; else the trimmed input; empty for a blank input.
std::string station_to_city(std::string_view station);

// Station suffixes (火车站, 站) removed, then the station table and the major
// cities; else the cleaned input. 义乌站 gives 金华, 虹桥站 gives 上海.
std::string map_station_to_city(std::string_view station);

// Station suffixes removed, then the known cities (those of
// detail::is_known_city: county-level cities too) as the name or the name
// less a direction when the whole is none (昆山南 gives 昆山, 淮南 stays),
// then a station named after an area of its city, by AREA_STATION_TO_CITY or
// as a district one city has (汉口 and 汉阳 give 武汉, 松江南 上海: a station
// is in its city; 栖霞, a county-level city's name, stays), then the major
// cities it holds (longest contained name wins); else the cleaned input.
// 义乌站 gives 义乌.
std::string extract_city_from_station(std::string_view station);

// The city an area written by itself stands for, as a question writes it
// (汉口, 武昌, 汉阳 -> 武汉): the area reading of extract_city_from_station
// (汉口北 too), only where no other place of the tables bears the
// name (清河 and 滨海 are counties of other provinces too, 清河区 a district
// of 铁岭); nothing for a known or county-level city's own name.
std::optional<std::string_view> city_of_area_named_alone(std::string_view name);

// Whether an address of a ride in `city` is a railway station or an airport
// (北京南站, 大兴机场, T3航站楼; 浦东T2 of 上海, names_airport_of_city_with_terminal):
// where a traveller changes from a ride to a journey. A metro or bus stop and
// a petrol, service or charging station are none.
bool names_station_or_airport(std::string_view address, std::string_view city);

}  // namespace kvr::city_mapping
