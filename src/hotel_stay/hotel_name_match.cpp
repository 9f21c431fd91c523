/*
 * Reduces both names to lower case without spaces, compares them as whole strings, then looks for
 * a brand word present in both.
 */
#include "hotel_stay/hotel_name_match.h"

#include "city_mapping/hotel_name.h"
#include "util/text.h"

#include <array>
#include <string>

namespace kvr::hotel_stay {

namespace {

// Two words per brand, Chinese first; each word is tested on its own.
constexpr std::array<std::string_view, 56> kBrandWords = {
    "喜来登", "sheraton", "皇冠假日", "crowneplaza", "希尔顿", "hilton", "万豪", "marriott",
    "洲际", "intercontinental", "凯悦", "hyatt", "香格里拉", "shangrila", "威斯汀", "westin",
    "艾美", "meridien", "瑞吉", "stregis", "丽思卡尔顿", "ritzcarlton", "四季", "fourseasons",
    "柏悦", "parkhyatt", "君悦", "grandhyatt", "康莱德", "conrad", "逸林", "doubletree",
    "欢朋", "hampton", "假日", "holidayinn", "智选假日", "holidayinnexpress", "全季", "ji",
    "如家", "homeinn", "汉庭", "hanting", "7天", "7days", "锦江", "jinjiang",
    "亚朵", "atour", "桔子", "orange", "维也纳", "vienna", "麗枫", "lavande",
};

// Drops the ASCII space only. "Crowne Plaza" becomes "crowneplaza", the spelling used in the brand
// list; a brand word with a space or capital in it could not be found.
std::string reduce(std::string_view name) {
  std::string lower = util::text::to_lower(name);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower)
    if (c != ' ') out.push_back(c);
  return out;
}

}  // namespace

bool hotel_names_match(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::string ra = reduce(a), rb = reduce(b);
  if (ra == rb || ra.find(rb) != std::string::npos || rb.find(ra) != std::string::npos) return true;
  for (std::string_view word : kBrandWords) {
    if (ra.find(word) == std::string::npos || rb.find(word) == std::string::npos) continue;
    if (word == "假日" || word == "holidayinn") {
      std::string ca(util::text::trim(city_mapping::extract_city_from_text(a)));
      std::string cb(util::text::trim(city_mapping::extract_city_from_text(b)));
      if (!ca.empty() && ca == cb) return true;
      // Goes on instead of answering false, because a narrower word may still decide: two 智选假日
      // names in different cities fail here on 假日, then match on 智选假日.
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace kvr::hotel_stay
