#pragma once
// Provinces of Chinese cities and the split of a postal address into
// province, city and the rest. Pure lookups over built-in tables; they never
// fail, never log, and are safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

namespace detail {
const TextTable& municipalities_table();
const TextTable& city_to_province_table();
// The provinces by their short names (the values of CITY_TO_PROVINCE less
// 上海, the one municipality among them: 广东, 内蒙古), longest first.
const std::vector<std::string_view>& province_names();
}  // namespace detail

// 北京, 上海, 天津 and 重庆, each mapped to itself.
inline constexpr LazyTable<TextTable, &detail::municipalities_table> MUNICIPALITIES{};
// City short name (no 市) to province short name; also the Shanghai districts
// (value 上海), and the cities outside the mainland that flights reach by
// their region or country (香港, 台北 -> 台湾, 东京 -> 日本). Municipalities
// are no keys.
inline constexpr LazyTable<TextTable, &detail::city_to_province_table> CITY_TO_PROVINCE{};

// Province of a city, district or municipality name, compared exactly; when
// not found, retried once with every 市, 区 and 县 removed. 义乌 gives 浙江.
std::optional<std::string_view> get_province_by_city(std::string_view name);

// True exactly for 北京, 上海, 天津 and 重庆.
bool is_municipality(std::string_view name);

// Whether a city of CITY_TO_PROVINCE lies outside the mainland (香港, 东京).
bool is_outside_mainland(std::string_view city);

struct AddressParts {
    std::string province;
    std::string city;
    std::string remainder;
    bool operator==(const AddressParts&) const = default;
};

// Splits a free-text address (trimmed first). An empty address gives the
// province 中国; any part may be empty.
AddressParts extract_city_from_address(std::string_view address);

}  // namespace kvr::city_mapping
