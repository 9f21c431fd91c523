#pragma once
// The city a travel activity is written with: one of the cities the tables
// know, by its short name, so that every activity of one city names it the
// same way whatever the ticket wrote (an airport, a district, 上海市). Pure,
// safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kvr::city_mapping {

// The known city a place text names (trimmed first), or nothing. In this
// order: an English or pinyin name gives its Chinese city; a known city gives
// itself and a district of a municipality its municipality (闵行, 浦东新区 ->
// 上海), also with one trailing 市, 区 or 县 (上海市 -> 上海); an airport or
// station name that begins with a known city gives that city, the longest
// first (上海虹桥 -> 上海, 深圳宝安 -> 深圳); a station of the station table
// gives its city when that is a known city (虹桥 -> 上海). Known cities are
// the municipalities, the cities of CITY_TO_PROVINCE and of CITY_COORDINATES.
std::optional<std::string> activity_city(std::string_view place);

}  // namespace kvr::city_mapping
