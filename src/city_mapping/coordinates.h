#pragma once
// Coordinates of the major Chinese cities; the same table is the system's
// list of major cities. Safe from any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

// Decimal degrees, north and east positive.
struct CityCoordinates {
    double latitude;
    double longitude;
    bool operator==(const CityCoordinates&) const = default;
};

using CoordinateTable = LookupTable<CityCoordinates>;

namespace detail {
const CoordinateTable& city_coordinates_table();
const std::vector<std::string_view>& major_city_names_list();
}  // namespace detail

// Chinese city name (no 市) to its coordinates. Walk order: longest name
// first, then table order.
inline constexpr LazyTable<CoordinateTable, &detail::city_coordinates_table> CITY_COORDINATES{};
// The names of CITY_COORDINATES, longest first (names of equal length in
// table order).
inline constexpr LazyTable<std::vector<std::string_view>, &detail::major_city_names_list> MAJOR_CITY_NAMES{};

// Exact lookup: nothing is trimmed, no 市 or 站 removed, no English translated.
std::optional<CityCoordinates> get_city_coordinates(std::string_view city);

}  // namespace kvr::city_mapping
