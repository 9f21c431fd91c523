// The city a question names, and the hotel-history question test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <span>

namespace kvr::ai::query {

// The 16 city nicknames (魔都 -> 上海 ... 鹭岛 -> 厦门), in their test order.
struct CityNickname {
  std::string_view nickname;
  std::string_view city;
};
std::span<const CityNickname> city_nickname_table();

// In the trimmed question: the city city_mapping::city_named_in_text reads
// in it (county-level cities too; 峨眉山 is no 眉山), else the
// city of a contained English or pinyin name (ASCII letters upper-cased),
// else the city of the first contained nickname; none otherwise.
std::optional<std::string> extract_city_from_query(std::string_view query);

// Trimmed and without its note, the question speaks of hotels (酒店, 住宿,
// 住过) and of the past (住过, 之前, 曾经, 上次, 哪家酒店 ...).
bool is_hotel_history_question(std::string_view query);

}  // namespace kvr::ai::query
