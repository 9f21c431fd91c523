#pragma once
// Small text helpers of the city mapping that the shared text helpers
// (util/text.h) do not offer. Private to this area.

#include <cstddef>
#include <optional>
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

// Whether `rest`, the text after `city`, opens a street named after that
// city (opens_with_road_word), not the city's own main street: a direction
// and 大街, or 中街, follow the city (西安南大街, 沈阳中街), unless the city's
// name is a main street's elsewhere too (中山东大街, 北京东大街).
bool opens_with_street_named_after(std::string_view city, std::string_view rest);

// A place whose name opens with a city's but which lies elsewhere: `city`
// the one city it lies in, empty where it lies in none or many.
struct PlaceNamedAfterCity {
    std::string_view name, city, not_before;
};
// The one table of such places (杭州湾, 苏州河, 长沙湾 and 天水围 of 香港):
// the one `text` opens with, or none (长沙湾田 opens with none).
const PlaceNamedAfterCity* place_named_after_a_city_at_start(std::string_view text);

// Whether `text` opens with a place named after a city that lies elsewhere
// or in many cities (杭州湾新区, 苏州河路, 中山公园, 长沙湾).
bool is_place_named_after_a_city(std::string_view text);

// The city of the first place of the table `text` holds that lies in one
// city (长沙湾维港酒店 -> 香港) and whose name opens with `named_after` (any
// when empty), or none.
std::optional<std::string_view> city_of_place_named_after_a_city(std::string_view text,
                                                                 std::string_view named_after = {});

// Whether `text` writes `city` (non-empty) at least once other than as the
// start of a street named after it (opens_with_street_named_after) or of a
// place named after it (is_place_named_after_a_city): 上海南京路大酒店 writes
// 上海 and 南京 only as a street, 北京路大酒店, 南京西路店, 中山公园店 and
// 长沙湾维港酒店 write no city.
bool writes_city_outside_streets(std::string_view text, std::string_view city);

// Whether a name is a known city: a municipality, a city of CITY_TO_PROVINCE
// (not one of 上海's districts), of CITY_COORDINATES, or a county-level city
// that counts written alone (is_bare_county_city).
bool is_known_city(std::string_view name);

// The first character of `text` (empty for an empty text).
std::string_view first_char(std::string_view text);

// The known cities that open with the first character of `text`, longest
// first: the only ones `text` may begin with.
const std::vector<std::string_view>& known_cities_sharing_first_char(std::string_view text);

}  // namespace kvr::city_mapping::detail
