#pragma once
// English, pinyin and older romanised city names and their Chinese forms.
// Pure lookups over built-in tables, safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "city_mapping/lookup_table.h"

namespace kvr::city_mapping {

namespace detail {
const TextTable& english_city_to_chinese_table();
const TextTable& chinese_city_to_english_table();
}  // namespace detail

// Romanised name (as a rule upper case) to Chinese city name. Walk order:
// longest key first, then table order.
inline constexpr LazyTable<TextTable, &detail::english_city_to_chinese_table> ENGLISH_CITY_TO_CHINESE{};
// Chinese city name to its English name. Walk order: longest name first,
// then table order.
inline constexpr LazyTable<TextTable, &detail::chinese_city_to_english_table> CHINESE_CITY_TO_ENGLISH{};

// The same two tables under the names the stay-linking code uses.
const TextTable& city_alias_table();       // == *ENGLISH_CITY_TO_CHINESE
const TextTable& city_to_english_table();  // == *CHINESE_CITY_TO_ENGLISH

// Upper-cases `name` (full Unicode mapping) and looks it up exactly; nothing
// is trimmed. The view points into the table.
std::optional<std::string_view> english_city_to_chinese(std::string_view name);

// The input unchanged, plus its counterpart in the other writing when one of
// the tables knows it (Chinese looked up first, exactly).
std::vector<std::string> get_city_name_variants(std::string_view city);

}  // namespace kvr::city_mapping
