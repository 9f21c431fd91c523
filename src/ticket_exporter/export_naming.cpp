/*
 * Turns raw field texts into short parts for file names. Nothing here reports an error: a text
 * that fits no rule comes back trimmed, blank-free or upper-cased, so callers can only test for
 * emptiness. compact_export_date hands Chinese dates to compact_chinese_date, and
 * hotel_folio_export_name builds its name on compact_export_date. The functions share no changing
 * state; the tables are constants.
 */
#include "ticket_exporter/export_naming.h"

#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace kvr::ticket_exporter {
namespace {

using util::text::trim;

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Keys are compared whole with the trimmed, upper-cased place, so they must be upper case and
// their spacing counts. As each key is matched in full, the order of entries makes no difference.
constexpr std::pair<std::string_view, std::string_view> kAirports[] = {
    {"XIAN", "西安"}, {"ROME", "罗马"}, {"OSLO", "奥斯陆"}, {"LIMA", "利马"}, {"X'IAN", "西安"}, {"WUHAN", "武汉"},
    {"JINAN", "济南"}, {"LHASA", "拉萨"}, {"HEFEI", "合肥"}, {"SANYA", "三亚"}, {"MACAU", "澳门"}, {"MACAO", "澳门"},
    {"TOKYO", "东京"}, {"OSAKA", "大阪"}, {"SEOUL", "首尔"}, {"HANOI", "河内"}, {"DUBAI", "迪拜"}, {"PARIS", "巴黎"},
    {"CAIRO", "开罗"}, {"MIAMI", "迈阿密"}, {"DALIAN", "大连"}, {"HARBIN", "哈尔滨"}, {"XINING", "西宁"},
    {"URUMQI", "乌鲁木齐"}, {"HOHHOT", "呼和浩特"}, {"FUZHOU", "福州"}, {"XIAMEN", "厦门"}, {"HAIKOU", "海口"},
    {"TAIPEI", "台北"}, {"MANILA", "马尼拉"}, {"YANGON", "仰光"}, {"MUMBAI", "孟买"}, {"LONDON", "伦敦"},
    {"MADRID", "马德里"}, {"ZURICH", "苏黎世"}, {"VIENNA", "维也纳"}, {"WARSAW", "华沙"}, {"PRAGUE", "布拉格"},
    {"ATHENS", "雅典"}, {"MOSCOW", "莫斯科"}, {"SYDNEY", "悉尼"}, {"BOSTON", "波士顿"}, {"DALLAS", "达拉斯"},
    {"DENVER", "丹佛"}, {"BOGOTA", "波哥大"}, {"QINGDAO", "青岛"}, {"BEIJING", "北京"}, {"CHENGDU", "成都"},
    {"NANJING", "南京"}, {"TIANJIN", "天津"}, {"NANNING", "南宁"}, {"KUNMING", "昆明"}, {"GUIYANG", "贵阳"},
    {"LANZHOU", "兰州"}, {"TAIYUAN", "太原"}, {"BANGKOK", "曼谷"}, {"JAKARTA", "雅加达"}, {"NEWYORK", "纽约"},
    {"CHICAGO", "芝加哥"}, {"SEATTLE", "西雅图"}, {"ATLANTA", "亚特兰大"}, {"PHOENIX", "菲尼克斯"},
    {"TORONTO", "多伦多"}, {"CARACAS", "加拉加斯"}, {"SHANGHAI", "上海"}, {"CHANGSHA", "长沙"}, {"SHENZHEN", "深圳"},
    {"HANGZHOU", "杭州"}, {"SHENYANG", "沈阳"}, {"YINCHUAN", "银川"}, {"NANCHANG", "南昌"}, {"HONGKONG", "香港"},
    {"NEWDELHI", "新德里"}, {"BRUSSELS", "布鲁塞尔"}, {"HELSINKI", "赫尔辛基"}, {"BUDAPEST", "布达佩斯"},
    {"ISTANBUL", "伊斯坦布尔"}, {"AUCKLAND", "奥克兰"}, {"LASVEGAS", "拉斯维加斯"}, {"HONOLULU", "檀香山"},
    {"MONTREAL", "蒙特利尔"}, {"SAOPAULO", "圣保罗"}, {"SANTIAGO", "圣地亚哥"}, {"GUANGZHOU", "广州"},
    {"CHONGQING", "重庆"}, {"ZHENGZHOU", "郑州"}, {"SINGAPORE", "新加坡"}, {"PHNOMPENH", "金边"}, {"VIENTIANE", "万象"},
    {"FRANKFURT", "法兰克福"}, {"AMSTERDAM", "阿姆斯特丹"}, {"BARCELONA", "巴塞罗那"}, {"STOCKHOLM", "斯德哥尔摩"},
    {"CAPE TOWN", "开普敦"}, {"MELBOURNE", "墨尔本"}, {"VANCOUVER", "温哥华"}, {"COPENHAGEN", "哥本哈根"},
    {"LOSANGELES", "洛杉矶"}, {"WASHINGTON", "华盛顿"}, {"MEXICOCITY", "墨西哥城"}, {"KUALALUMPUR", "吉隆坡"},
    {"BUENOSAIRES", "布宜诺斯艾利斯"}, {"SHIJIAZHUANG", "石家庄"}, {"JOHANNESBURG", "约翰内斯堡"},
    {"SANFRANCISCO", "旧金山"}, {"HOCHIMINHCITY", "胡志明市"}, {"RIO DE JANEIRO", "里约热内卢"}};
// The number must be changed along with the table.
static_assert(std::size(kAirports) == 107);

constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

bool contains_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Undecodable bytes are passed over, which relies on decode moving i forward on failure as
    // well.
    auto cp = util::utf8::decode(text, i);
    if (cp && *cp >= 0x4E00 && *cp <= 0x9FFF) return true;
  }
  return false;
}

std::string airport_to_city(std::string_view place) {
  const std::string_view t = trim(place);
  if (t.empty()) return {};
  // These Chinese tests run before the table and look for parts, so 上海虹桥国际机场 becomes 上海. 白云 needs
  // 广州 beside it, and 上海 needs 机场; a plain 上海 reaches the CJK return below unchanged.
  if (has(t, "虹桥") || has(t, "浦东") || (has(t, "上海") && has(t, "机场"))) return "上海";
  if (has(t, "正定") || has(t, "石家庄")) return "石家庄";
  if (has(t, "首都") || has(t, "大兴")) return "北京";
  if (has(t, "白云") && has(t, "广州")) return "广州";
  const std::string upper = util::text::to_upper(t);
  for (const auto& [key, city] : kAirports)
    if (upper == key) return std::string(city);
  if (upper.size() >= 3) {
    const std::string_view u = upper;
    // Codes count at the end of the text, so "BEIJING PEK", which isn't a key, still gives 北京.
    if (u.ends_with("SJW")) return "石家庄";
    if (u.ends_with("SHA") || u.ends_with("PVG")) return "上海";
    if (u.ends_with("PEK") || u.ends_with("PKX")) return "北京";
  }
  // Returns t, not upper, so Latin letters inside a Chinese name keep their case.
  if (contains_cjk(t)) return std::string(t);
  return upper;
}

std::string compact_chinese_date(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != ' ') s += c;
  const std::size_t y = s.find("年"), m = s.find("月"), d = s.find("日");
  // The three marks must come in order, or the lengths below would wrap round. For "2024年1月5日"
  // they stand at bytes 4, 8 and 12, each three bytes wide, which leaves 2024, 1 and 5; text after
  // 日 is dropped.
  if (y == std::string::npos || m == std::string::npos || d == std::string::npos || !(y < m && m < d)) return s;
  const std::size_t w = std::string_view("年").size();
  return s.substr(0, y) + s.substr(y + w, m - y - w) + s.substr(m + w, d - m - w);
}

std::string compact_export_date(std::string_view text) {
  const std::string_view t = trim(text);
  // At least 10 bytes, the length of "2024-01-05"; a shorter "2024-1-5" comes back as it is.
  if (t.size() > 9 && has(t, "-") && !has(t, "年")) {
    auto parts = util::text::split(t, "-");
    if (parts.size() >= 3) return std::string(parts[0]) + std::string(parts[1]) + std::string(parts[2]);
  }
  if (has(t, "年") && has(t, "月") && has(t, "日")) return compact_chinese_date(t);
  return std::string(t);
}

std::string compact_flight_date(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() >= 10 && has(t, "-")) {
    auto parts = util::text::split(t, "-");
    if (parts.size() >= 3) return std::string(parts[0]) + std::string(parts[1]) + std::string(parts[2]);
    return std::string(t);
  }
  if (t.size() == 7) {
    // In "15MAR24" the month is bytes 2 to 4; MAR has index 2, hence 03, and 24 becomes 2024. The
    // match is case-sensitive, so "15Mar24" stays unchanged.
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (t.substr(2, 3) == kMonths[i])
        return fmt::format("20{}{:02}{}", t.substr(5, 2), i + 1, t.substr(0, 2));
  }
  return std::string(t);
}

std::string hotel_folio_export_name(const db::HotelFolioRow& folio, std::string_view ticket_name) {
  const std::string hotel = folio.hotel_name.value_or("未知酒店");
  const std::string in = folio.check_in_date ? compact_export_date(*folio.check_in_date) : std::string();
  const std::string out = folio.check_out_date ? compact_export_date(*folio.check_out_date) : std::string();
  // An amount alone doesn't earn a new name.
  if (hotel == "未知酒店" && in.empty() && out.empty()) return std::string(ticket_name);
  return "酒店水单-" + in + "-" + out + "-" + hotel + "-" + folio.total_amount.value_or("") + ".pdf";
}

}  // namespace kvr::ticket_exporter
