#pragma once
// Districts and counties of the four municipalities by their full names
// (朝阳区, 和平区, 渝中区, 闵行区), for places written as a district where a
// city is meant. Full names only: the short forms are often also the name of
// a prefecture city (朝阳 of 辽宁) or a province (河北区 of 天津). Safe from
// any thread.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

namespace detail {
const TextTable& municipal_districts_table();
const TextTable& shared_district_names_table();
}  // namespace detail

// Full district or county name (with its 区 or 县) to its municipality,
// current names and those merged away since 2009 (宣武区, 塘沽区, 闸北区).
// 上海's districts of today are those of CITY_TO_PROVINCE, in full.
inline constexpr LazyTable<TextTable, &detail::municipal_districts_table> MUNICIPAL_DISTRICTS{};

// Full names of MUNICIPAL_DISTRICTS that a district of another city also
// has, to that city (朝阳区 -> 长春, 普陀区 -> 舟山). Such a name alone does
// not tell the city.
inline constexpr LazyTable<TextTable, &detail::shared_district_names_table> SHARED_DISTRICT_NAMES{};

// The municipality of a district written exactly by its full name, or
// nothing; nothing too for a name that another city's district shares.
std::optional<std::string_view> municipality_of_district(std::string_view name);

// Whether a full district name is one of SHARED_DISTRICT_NAMES.
bool is_shared_district_name(std::string_view name);

// The city of a district of today written by its full name (姑苏区 -> 苏州,
// 番禺区 -> 广州, 闵行区 -> 上海), by the complete list of every city's
// districts; nothing for a name two cities have (鼓楼区, 西湖区, 朝阳区) and
// for any other text.
std::optional<std::string_view> city_of_district(std::string_view name);

// Whether a full name is a district of today of any city (鼓楼区 too).
bool is_district_name(std::string_view name);

// The districts `text` opens with, of any city, written by their full names
// (朝阳区, 浦东新区, 密云县) or by short ones of two characters or more without
// their 区, 新区 or 县 (朝阳 of 北京 and of 长春, 中山 of 大连): each with its
// city and the length of its name as written, longest first; empty where
// `text` opens with none.
struct DistrictAtStart {
    std::string_view city;
    std::size_t length = 0;
};
std::vector<DistrictAtStart> districts_at_start(std::string_view text);

}  // namespace kvr::city_mapping
