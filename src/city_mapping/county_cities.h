#pragma once
// The county-level cities of today's mainland (昆山, 义乌, 晋江), with their
// provinces. A county-level city written in an address, a seller's name, a
// station or a stay is that city, not its prefecture. Safe from any thread.

#include <optional>
#include <string_view>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

namespace detail {
const TextTable& county_level_cities_table();
}  // namespace detail

// Short name (no 市; 津市 and 芒市 are names in full) to its province short
// name; no district, county, province or prefecture is in it.
inline constexpr LazyTable<TextTable, &detail::county_level_cities_table> COUNTY_LEVEL_CITIES{};

// Whether a name is a county-level city's that counts only when 市 follows
// it: a common word or brand (东方, 江山, 香格里拉, 瑞金 of 瑞金医院) or the
// name of another city's district (栖霞区 of 南京, 开平区 of 唐山).
bool county_city_needs_shi(std::string_view name);

// Whether a field that holds `name` alone (a stay's city) names that
// county-level city: every one but those of county_city_needs_shi that are
// words or brands by themselves too (东方, 江山, 香格里拉); 三河 and 天门 are.
bool is_county_city_field(std::string_view name);

// Whether `name` is a county-level city that counts written alone (not one
// of county_city_needs_shi).
bool is_bare_county_city(std::string_view name);

}  // namespace kvr::city_mapping
