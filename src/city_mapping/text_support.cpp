#include "city_mapping/text_support.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "city_mapping/coordinates.h"
#include "city_mapping/county_cities.h"
#include "city_mapping/province.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kvr::city_mapping::detail {

std::vector<std::size_t> char_offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() / 3 + 2);
    for (std::size_t pos = 0; pos < text.size();) {
        offsets.push_back(pos);
        util::utf8::decode(text, pos);
    }
    offsets.push_back(text.size());
    return offsets;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t here = pos;
        const auto cp = util::utf8::decode(text, pos);
        if (cp && util::text::is_white_space(*cp)) {
            if (here > start) pieces.push_back(text.substr(start, here - start));
            start = pos;
        }
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

void erase_all(std::string& text, std::string_view what) {
    if (what.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(what, pos)) != std::string::npos; pos = hit + what.size()) {
        out.append(text, pos, hit - pos);
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

bool opens_with_road_word(std::string_view rest) {
    // Districts and counties whose names open with a road word: 台州路桥,
    // 唐山路南, 哈尔滨道里, 永州道县, 遵义道真.
    for (std::string_view place : {"路桥", "路南", "路北", "道里", "道外", "道县", "道真"})
        if (rest.starts_with(place)) return false;
    for (std::string_view direction : {"东", "西", "南", "北", "中"}) {
        if (rest.starts_with(direction)) {
            rest.remove_prefix(direction.size());
            break;
        }
    }
    for (std::string_view road : {"路", "街", "道", "大道", "大街", "大路", "巷"})
        if (rest.starts_with(road)) return true;
    return false;
}

namespace {

// Places whose names begin with a city's but which lie elsewhere, with the
// city they lie in where that is one city: the bay of 宁波 and 嘉兴
// (杭州湾新区) and the river of 上海, whose name streets of many cities take
// (苏州河路), lie in none; 香港's 长沙湾 and 天水围 are 香港. A place's name
// followed by `not_before` is another name (长沙湾田: 长沙's 湾田).
constexpr PlaceNamedAfterCity kPlacesNamedAfterCities[] = {
    {"杭州湾", {}}, {"苏州河", {}}, {"长沙湾", "香港", "田"}, {"天水围", "香港"}};

// Places named after a city that many cities have (中山公园; 中山市场, the
// market of many a 中山路).
constexpr std::string_view kPlacesOfManyCities[] = {"中山公园", "中山市场"};

bool is_place_of_many_cities(std::string_view text) {
    return std::any_of(std::begin(kPlacesOfManyCities), std::end(kPlacesOfManyCities),
                       [&](std::string_view place) { return text.starts_with(place); });
}

// Cities whose names are the names of main streets elsewhere too (中山东大街
// of 石家庄, 北京东大街), so even their 东大街 is no sign of the city.
constexpr std::string_view kCitiesNamingMainStreets[] = {"中山", "北京"};

}  // namespace

const PlaceNamedAfterCity* place_named_after_a_city_at_start(std::string_view text) {
    for (const PlaceNamedAfterCity& place : kPlacesNamedAfterCities) {
        if (!text.starts_with(place.name)) continue;
        if (!place.not_before.empty() && text.substr(place.name.size()).starts_with(place.not_before)) continue;
        return &place;
    }
    return nullptr;
}

bool is_place_named_after_a_city(std::string_view text) {
    return is_place_of_many_cities(text) || place_named_after_a_city_at_start(text) != nullptr;
}

std::optional<std::string_view> city_of_place_named_after_a_city(std::string_view text, std::string_view named_after) {
    for (std::size_t at = 0; at < text.size();) {
        if (const auto* place = place_named_after_a_city_at_start(text.substr(at));
            place && !place->city.empty() && place->name.starts_with(named_after))
            return place->city;
        at += std::max<std::size_t>(first_char(text.substr(at)).size(), 1);
    }
    return std::nullopt;
}

bool opens_with_street_named_after(std::string_view city, std::string_view rest) {
    if (!opens_with_road_word(rest)) return false;
    if (std::find(std::begin(kCitiesNamingMainStreets), std::end(kCitiesNamingMainStreets), city) !=
        std::end(kCitiesNamingMainStreets))
        return true;
    // A city's own main street: 西安南大街, 成都东大街, 沈阳中街.
    if (rest.starts_with("中街")) return false;
    for (std::string_view direction : {"东", "西", "南", "北"})
        if (rest.starts_with(direction) && rest.substr(direction.size()).starts_with("大街")) return false;
    return true;
}

bool writes_city_outside_streets(std::string_view text, std::string_view city) {
    for (std::size_t at = text.find(city); at != std::string_view::npos; at = text.find(city, at + city.size()))
        if (!opens_with_street_named_after(city, text.substr(at + city.size())) &&
            !is_place_named_after_a_city(text.substr(at)))
            return true;
    return false;
}

bool is_known_city(std::string_view name) {
    if (is_municipality(name) || CITY_COORDINATES->contains(name) || is_bare_county_city(name)) return true;
    const auto* province = CITY_TO_PROVINCE->find(name);
    return province && !is_municipality(*province);
}

namespace {

// Every known city, longest first, each once.
const std::vector<std::string_view>& known_cities_longest_first() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        auto add = [&](std::string_view name) {
            if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        };
        for (const auto& entry : MUNICIPALITIES->entries()) add(entry.first);
        for (const auto& entry : CITY_TO_PROVINCE->entries())
            if (!is_municipality(entry.second)) add(entry.first);
        for (const auto& entry : CITY_COORDINATES->entries()) add(entry.first);
        for (const auto& entry : COUNTY_LEVEL_CITIES->entries())
            if (!county_city_needs_shi(entry.first)) add(entry.first);
        std::stable_sort(out.begin(), out.end(), [](std::string_view a, std::string_view b) {
            return util::text::char_count(a) > util::text::char_count(b);
        });
        return out;
    }();
    return names;
}

}  // namespace

std::string_view first_char(std::string_view text) {
    std::size_t end = 0;
    if (!text.empty()) util::utf8::decode(text, end);
    return text.substr(0, end);
}

const std::vector<std::string_view>& known_cities_sharing_first_char(std::string_view text) {
    static const auto by_first = [] {
        std::unordered_map<std::string_view, std::vector<std::string_view>> out;
        for (std::string_view city : known_cities_longest_first()) out[first_char(city)].push_back(city);
        return out;
    }();
    static const std::vector<std::string_view> none;
    const auto it = by_first.find(first_char(text));
    return it == by_first.end() ? none : it->second;
}

}  // namespace kvr::city_mapping::detail
