#pragma once
// Small text helpers of the city mapping that the shared text helpers
// (util/text.h) do not offer. Private to this area.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::city_mapping::detail {

// Byte offsets where each character starts, plus text.size() at the end
// (an ill-formed sequence counts as one character).
std::vector<std::size_t> char_offsets(std::string_view text);

// Pieces between runs of Unicode White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// Removes every occurrence of `what` (non-empty) from `text`.
void erase_all(std::string& text, std::string_view what);

// Whether `rest`, the text after a place name, opens with a road word (路, 街,
// 道, 大道, 大街, 大路, 巷), directly or after one of 东, 西, 南, 北, 中:
// 北京西路, 中山北路, 天津路 and 北京大街 are streets named after a city, not
// that city; the districts and counties 路桥, 路南, 路北, 道里, 道外, 道县 and
// 道真 are no road words.
bool opens_with_road_word(std::string_view rest);

// Whether `text` writes `city` (non-empty) at least once other than as the
// start of a street named after it: 上海南京路大酒店 writes 上海 and 南京 only
// as a street, 北京路大酒店 and 南京西路店 write no city.
bool writes_city_outside_streets(std::string_view text, std::string_view city);

// Whether a name is a known city: a municipality, a city of CITY_TO_PROVINCE
// (not one of 上海's districts) or of CITY_COORDINATES.
bool is_known_city(std::string_view name);

// The first character of `text` (empty for an empty text).
std::string_view first_char(std::string_view text);

// The known cities that open with the first character of `text`, longest
// first: the only ones `text` may begin with.
const std::vector<std::string_view>& known_cities_sharing_first_char(std::string_view text);

}  // namespace kvr::city_mapping::detail
