#pragma once
// Hotel names in one comparable form, and the city a hotel or seller text
// names. Pure text work over the city tables: no state between calls, safe
// from any thread, and the same input always gives the same output, so names
// produced at different times compare equal.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

using CityAlias = std::pair<std::string_view, std::string_view>;  // (romanised name, Chinese city)

namespace detail {
const std::vector<std::string_view>& hotel_city_name_list();
const std::vector<CityAlias>& hotel_city_alias_list();
}  // namespace detail

// Every Chinese name of CHINESE_CITY_TO_ENGLISH, ascending byte order, no repeats.
inline constexpr LazyTable<std::vector<std::string_view>, &detail::hotel_city_name_list> HOTEL_CITY_NAME_LIST{};
// Every entry of ENGLISH_CITY_TO_CHINESE in that table's walk order (longest
// romanised name first, then table order).
inline constexpr LazyTable<std::vector<CityAlias>, &detail::hotel_city_alias_list> HOTEL_CITY_ALIAS_LIST{};

// The same two lists under the names the invoice side of stay linking uses.
inline const std::vector<std::string_view>& sorted_chinese_city_names() { return *HOTEL_CITY_NAME_LIST; }
inline const std::vector<CityAlias>& city_alias_pairs() { return *HOTEL_CITY_ALIAS_LIST; }

// A hotel, folio or seller text as one hotel name: labels and company names
// removed, a city put in front where the text supports it, international
// brands as city + brand + 酒店. Never empty: "酒店" when nothing is usable.
std::string normalize_hotel_name(std::string_view text);

// The Chinese city a text names (longest Chinese name first, a place named
// after a city read as the city it lies in: 长沙湾维港酒店 is 香港's, then
// the romanised aliases on the upper-cased text), or empty.
std::string extract_city_from_hotel_name(std::string_view text);
// The city a stay's stored city field places it in (stay_activity_city),
// but where the field is the city that a place of the hotel's name is named
// after, the city that place lies in: an earlier reading of 长沙湾维港酒店
// wrote 长沙, the hotel is 香港's. Nothing for an empty field.
std::optional<std::string> stay_field_city(std::string_view city_field, std::string_view hotel_name);
// The same lookup under the name the invoice side of stay linking uses.
inline std::string extract_city_from_text(std::string_view text) { return extract_city_from_hotel_name(text); }

// True when the name cannot identify a hotel: absent, blank, "酒店", one
// character, a company name (contains 公司), or only a city + "酒店".
bool is_generic_hotel_name(std::optional<std::string_view> name);

// True when the trimmed name is empty, "酒店", or a city name + "酒店".
bool is_city_only_hotel_name(std::string_view name);

}  // namespace kvr::city_mapping
