#include "city_mapping/activity_city.h"

#include <algorithm>
#include <vector>

#include "city_mapping/airports.h"
#include "city_mapping/coordinates.h"
#include "city_mapping/districts.h"
#include "city_mapping/english_names.h"
#include "city_mapping/province.h"
#include "city_mapping/stations.h"
#include "city_mapping/text_support.h"
#include "util/text.h"

namespace kvr::city_mapping {
namespace {

// A known city by its exact name, or the municipality of a district.
std::optional<std::string> exact_city(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (is_municipality(name) || CITY_COORDINATES->contains(name)) return std::string(name);
    if (auto municipality = municipality_of_district(name)) return std::string(*municipality);
    if (const auto* province = CITY_TO_PROVINCE->find(name)) {
        if (!is_municipality(*province)) return std::string(name);
        // 上海's districts by their short names, less those another city's
        // district shares (普陀, 宝山).
        if (!is_shared_district_name(std::string(name) + "区")) return std::string(*province);
    }
    return std::nullopt;
}

// Every known city (districts are no cities), longest first, each once.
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
        std::stable_sort(out.begin(), out.end(), [](std::string_view a, std::string_view b) {
            return util::text::char_count(a) > util::text::char_count(b);
        });
        return out;
    }();
    return names;
}

// Whether `rest`, the address after the municipality's name, writes that
// name as the address's city: with 市, or with one of its districts
// (北京朝阳区).
bool writes_municipality(std::string_view rest, std::string_view municipality) {
    if (rest.starts_with("市")) return true;
    std::size_t end = std::min(rest.find("区"), rest.find("县"));
    if (end == std::string_view::npos) return false;
    end += std::string_view("区").size();
    const auto* city = MUNICIPAL_DISTRICTS->find(rest.substr(0, end));
    return city && *city == municipality;
}

}  // namespace

std::optional<std::string> activity_city(std::string_view place) {
    std::string_view text = util::text::trim(place);
    if (text.empty()) return std::nullopt;
    if (auto chinese = english_city_to_chinese(text)) {
        return exact_city(*chinese).value_or(std::string(*chinese));
    }
    if (auto city = airport_code_city(text)) return std::string(*city);
    if (auto city = exact_city(text)) return city;
    // A county named after a city lies in it (长沙县, 朝阳县).
    for (std::string_view suffix : {"市", "县"}) {
        if (text.size() > suffix.size() && text.ends_with(suffix)) {
            if (auto city = exact_city(text.substr(0, text.size() - suffix.size()))) return city;
        }
    }
    // A district: only a municipality's own (闵行区 by its short name 闵行),
    // never a city that shares the stem (朝阳区, 中山区), nor a name that
    // districts of other cities have too (普陀区).
    if (const std::string_view qu = "区"; text.size() > qu.size() && text.ends_with(qu)) {
        const auto* province = CITY_TO_PROVINCE->find(text.substr(0, text.size() - qu.size()));
        if (province && is_municipality(*province) && !is_shared_district_name(text)) return std::string(*province);
    }
    for (std::string_view city : known_cities_longest_first()) {
        if (text.size() <= city.size() || !text.starts_with(city)) continue;
        const std::string_view rest = text.substr(city.size());
        if (rest.starts_with("区")) continue;
        // A street named after a city (北京西路, 中山路) lies in any city.
        if (detail::opens_with_road_word(rest)) return std::nullopt;
        return std::string(city);
    }
    if (std::string station = station_to_city(text); station != text) return exact_city(station);
    return std::nullopt;
}

AddressCity address_activity_city(std::string_view address, const std::optional<std::string>& row_city) {
    const std::string_view text = util::text::trim(address);
    return address_activity_city(text, extract_city_from_address(text), row_city);
}

AddressCity address_activity_city(std::string_view address, const AddressParts& parts,
                                  const std::optional<std::string>& row_city) {
    const std::string_view text = util::text::trim(address);
    if (parts.city.empty()) return {};
    if (is_municipality(parts.city)) {
        // 上海虹桥站 begins with the city without writing it as the address's
        // city: the itinerary's own city stands.
        if (row_city && text.starts_with(parts.city) && !writes_municipality(text.substr(parts.city.size()), parts.city))
            return {row_city, {}};
        return {parts.city, {}};
    }
    // The city part ends in the suffix character it was cut at; its province
    // prefix is gone from parts.city, so the city is looked up with that suffix.
    std::string_view city_part = text;
    if (text.ends_with(parts.remainder)) city_part = text.substr(0, text.size() - parts.remainder.size());
    std::string_view suffix;
    for (std::string_view s : {"市", "区", "县"})
        if (city_part.ends_with(s)) suffix = s;
    const bool district = suffix == "区" || suffix == "县";
    if (district && row_city) return {row_city, {}};
    // 朝阳区 alone may be 北京's or 长春's.
    if (suffix == "区" && is_shared_district_name(parts.city + std::string(suffix))) return {};
    if (auto city = activity_city(parts.city + std::string(suffix))) {
        // A city written as one (大连市, 广东省中山市) is the address's city;
        // a text that only begins with a city's name (中山公园菜市场) gives
        // way to the itinerary's city.
        if (row_city && !exact_city(parts.city)) return {row_city, {}};
        return {std::move(city), {}};
    }
    if (suffix == "区" && activity_city(parts.city)) return {};
    return {std::nullopt, parts.city};
}

}  // namespace kvr::city_mapping
