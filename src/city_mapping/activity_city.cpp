#include "city_mapping/activity_city.h"

#include <algorithm>
#include <vector>

#include "city_mapping/coordinates.h"
#include "city_mapping/english_names.h"
#include "city_mapping/province.h"
#include "city_mapping/stations.h"
#include "util/text.h"

namespace kvr::city_mapping {
namespace {

// A known city by its exact name, or the municipality of a district.
std::optional<std::string> exact_city(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (is_municipality(name) || CITY_COORDINATES->contains(name)) return std::string(name);
    if (const auto* province = CITY_TO_PROVINCE->find(name)) {
        return std::string(is_municipality(*province) ? *province : name);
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

}  // namespace

std::optional<std::string> activity_city(std::string_view place) {
    std::string_view text = util::text::trim(place);
    if (text.empty()) return std::nullopt;
    if (auto chinese = english_city_to_chinese(text)) {
        return exact_city(*chinese).value_or(std::string(*chinese));
    }
    if (auto city = exact_city(text)) return city;
    for (std::string_view suffix : {"市", "区", "县"}) {
        if (text.size() > suffix.size() && text.ends_with(suffix)) {
            if (auto city = exact_city(text.substr(0, text.size() - suffix.size()))) return city;
        }
    }
    for (std::string_view city : known_cities_longest_first()) {
        if (text.size() > city.size() && text.starts_with(city)) return std::string(city);
    }
    if (std::string station = station_to_city(text); station != text) return exact_city(station);
    return std::nullopt;
}

}  // namespace kvr::city_mapping
