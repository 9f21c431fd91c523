/*
 * Finds a city in a question by three tests, each tried only when the one before found nothing:
 * city names in the text, then alias keys, then nicknames. A separate test recognises questions
 * about past hotel stays by two word lists that must both match.
 */
#include "ai/query/city_extraction.h"

#include "ai/query/word_tests.h"
#include "city_mapping/activity_city.h"
#include "city_mapping/english_names.h"
#include "util/substring.h"
#include "util/text.h"

#include <array>

namespace kvr::ai::query {

namespace {

constexpr std::array<CityNickname, 16> kNicknames = {{
    {"魔都", "上海"}, {"帝都", "北京"}, {"羊城", "广州"}, {"鹏城", "深圳"},
    {"蓉城", "成都"}, {"杭城", "杭州"}, {"江城", "武汉"}, {"山城", "重庆"},
    {"津城", "天津"}, {"姑苏", "苏州"}, {"金陵", "南京"}, {"星城", "长沙"},
    {"冰城", "哈尔滨"}, {"春城", "昆明"}, {"泉城", "济南"}, {"鹭岛", "厦门"},
}};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_ascii_letter(std::string_view s) {
  for (char c : s)
    if (is_ascii_letter(c)) return true;
  return false;
}

// When every alias key holds an ASCII letter, a question without one cannot
// contain any key and the alias walk can be skipped.
bool every_alias_key_has_letter() {
  // Worked out on the first call and kept, so the alias table must not gain a key without letters
  // afterwards.
  static const bool all = [] {
    for (const auto& [key, city] : city_mapping::city_alias_table().entries())
      if (!has_ascii_letter(key)) return false;
    return true;
  }();
  return all;
}

}  // namespace

std::span<const CityNickname> city_nickname_table() { return kNicknames; }

std::optional<std::string> extract_city_from_query(std::string_view query) {
  const std::string_view q = util::text::trim(query);
  if (q.empty()) return std::nullopt;
  // The cities trips are named by, county-level ones included.
  if (auto city = city_mapping::city_named_in_text(q)) return city;
  if (has_ascii_letter(q) || !every_alias_key_has_letter()) {
    // Keys are compared as they stand, so their letters have to be upper case: "shanghai" is
    // searched as "SHANGHAI". The UTF-8 bytes of Chinese characters lie outside a to z and stay
    // unchanged.
    std::string upper(q);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const auto& [key, city] : city_mapping::city_alias_table().entries())
      if (!key.empty() && util::contains(upper, key)) return std::string(city);
  }
  // Table order wins over order in the text: a question with 帝都 before 魔都 that gets this far gives
  // 上海.
  for (const auto& n : kNicknames)
    if (util::contains(q, n.nickname)) return std::string(n.city);
  return std::nullopt;
}

bool is_hotel_history_question(std::string_view query) {
  const std::string_view s = strip_trailing_fullwidth_note(util::text::trim(query));
  if (!util::contains_any(s, {"酒店", "住宿", "住过"})) return false;
  // 住过 stands in both lists, so it is enough alone; 酒店 needs a second word such as 上次.
  return util::contains_any(s, {"住过", "之前", "曾经", "上次", "哪家酒店", "哪些酒店", "哪间酒店", "什么酒店"});
}

}  // namespace kvr::ai::query
