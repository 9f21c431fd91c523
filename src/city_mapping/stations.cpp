#include "city_mapping/stations.h"

#include <algorithm>
#include <optional>
#include <string>

#include "city_mapping/airports.h"
#include "city_mapping/coordinates.h"
#include "city_mapping/county_cities.h"
#include "city_mapping/districts.h"
#include "city_mapping/province.h"
#include "city_mapping/text_support.h"
#include "util/text.h"

namespace kvr::city_mapping {
namespace {

// Station name to city. Whenever one name is a prefix of another, both map
// to the same city, so a prefix match never depends on the walk.
constexpr TextTable::Entry kStations[] = {
    {"上海虹桥", "上海"},
    {"虹桥", "上海"},
    {"上海南", "上海"},
    {"上海站", "上海"},
    {"苏州园区", "苏州"},
    {"苏州北", "苏州"},
    {"苏州", "苏州"},
    {"南京南", "南京"},
    {"南京站", "南京"},
    {"南京", "南京"},
    {"杭州东", "杭州"},
    {"杭州", "杭州"},
    {"杭州南", "杭州"},
    {"北京南", "北京"},
    {"北京北", "北京"},
    {"北京西", "北京"},
    {"北京", "北京"},
    {"广州南", "广州"},
    {"广州东", "广州"},
    {"广州", "广州"},
    {"深圳北", "深圳"},
    {"深圳", "深圳"},
    {"成都东", "成都"},
    {"成都南", "成都"},
    {"成都", "成都"},
    {"武汉", "武汉"},
    {"武汉站", "武汉"},
    {"西安北", "西安"},
    {"西安", "西安"},
    {"重庆北", "重庆"},
    {"重庆西", "重庆"},
    {"重庆", "重庆"},
    {"天津", "天津"},
    {"天津站", "天津"},
    {"长沙南", "长沙"},
    {"长沙", "长沙"},
    {"郑州东", "郑州"},
    {"郑州", "郑州"},
    {"济南", "济南"},
    {"济南东", "济南"},
    {"沈阳", "沈阳"},
    {"沈阳北", "沈阳"},
    {"徐州东", "徐州"},
    {"徐州", "徐州"},
    {"义乌", "金华"},
    {"天津西", "天津"},
    {"天津南", "天津"},
    {"北京朝阳", "北京"},
    {"北京丰台", "北京"},
    {"上海西", "上海"},
    {"杭州西", "杭州"},
    {"广州北", "广州"},
    {"厦门北", "厦门"},
    {"福州南", "福州"},
    {"青岛北", "青岛"},
    {"青岛西", "青岛"},
    {"济南西", "济南"},
    {"合肥南", "合肥"},
    {"南昌西", "南昌"},
    {"无锡东", "无锡"},
    {"温州南", "温州"},
    {"长春西", "长春"},
    {"哈尔滨西", "哈尔滨"},
    {"沈阳南", "沈阳"},
    {"大连北", "大连"},
    {"昆明南", "昆明"},
    {"贵阳北", "贵阳"},
    {"南宁东", "南宁"},
    {"太原南", "太原"},
    {"兰州西", "兰州"},
    {"凯里", "黔东南"},
    {"都匀", "黔南"},
    {"青岛", "青岛"},
    {"大连", "大连"},
    {"哈尔滨", "哈尔滨"},
    {"长春", "长春"},
    {"石家庄", "石家庄"},
    {"太原", "太原"},
    {"合肥", "合肥"},
    {"南昌", "南昌"},
    {"福州", "福州"},
    {"厦门", "厦门"},
    {"南宁", "南宁"},
    {"贵阳", "贵阳"},
    {"昆明", "昆明"},
    {"兰州", "兰州"},
    {"乌鲁木齐", "乌鲁木齐"},
    {"呼和浩特", "呼和浩特"},
    {"温州", "温州"},
    {"宁波", "宁波"},
    {"无锡", "无锡"},
    {"常州", "常州"},
    {"南通", "南通"},
    {"扬州", "扬州"},
    {"镇江", "镇江"},
    {"泰州", "泰州"},
    {"盐城", "盐城"},
    {"淮安", "淮安"},
    {"连云港", "连云港"},
    {"宿迁", "宿迁"},
    {"蚌埠", "蚌埠"},
    {"芜湖", "芜湖"},
    {"淮南", "淮南"},
    {"马鞍山", "马鞍山"},
    {"阜阳", "阜阳"},
    {"泉州", "泉州"},
    {"漳州", "漳州"},
    {"龙岩", "龙岩"},
    {"三明", "三明"},
    {"莆田", "莆田"},
    {"岳阳", "岳阳"},
    {"株洲", "株洲"},
    {"湘潭", "湘潭"},
    {"衡阳", "衡阳"},
    {"邵阳", "邵阳"},
    {"常德", "常德"},
    {"张家界", "张家界"},
    {"娄底", "娄底"},
    {"郴州", "郴州"},
    {"永州", "永州"},
    {"怀化", "怀化"},
    {"柳州", "柳州"},
    {"桂林", "桂林"},
    {"梧州", "梧州"},
    {"北海", "北海"},
    {"钦州", "钦州"},
    {"贵港", "贵港"},
    {"玉林", "玉林"},
    {"绵阳", "绵阳"},
    {"德阳", "德阳"},
    {"南充", "南充"},
    {"宜宾", "宜宾"},
    {"自贡", "自贡"},
    {"泸州", "泸州"},
    {"达州", "达州"},
    {"内江", "内江"},
    {"乐山", "乐山"},
    {"遵义", "遵义"},
    {"安顺", "安顺"},
    {"大理", "大理"},
    {"丽江", "丽江"},
    {"普洱", "普洱"},
    {"宝鸡", "宝鸡"},
    {"咸阳", "咸阳"},
    {"渭南", "渭南"},
    {"延安", "延安"},
    {"汉中", "汉中"},
    {"榆林", "榆林"},
    {"安康", "安康"},
    {"洛阳", "洛阳"},
    {"开封", "开封"},
    {"南阳", "南阳"},
    {"新乡", "新乡"},
    {"焦作", "焦作"},
    {"许昌", "许昌"},
    {"平顶山", "平顶山"},
    {"信阳", "信阳"},
    {"保定", "保定"},
    {"唐山", "唐山"},
    {"廊坊", "廊坊"},
    {"秦皇岛", "秦皇岛"},
    {"沧州", "沧州"},
    {"邯郸", "邯郸"},
    {"邢台", "邢台"},
    {"衡水", "衡水"},
};

// Stations of the big cities (the municipalities, the provincial capitals and
// the sub-provincial cities) named after an area of their city that is no
// district of the district table (汉口 of 武汉, 清河 of 北京, 庄桥 of 宁波), or
// after a county of a provincial capital, as tickets print them without 站.
// No name here is a county-level city's: such a station is that city's.
constexpr TextTable::Entry kAreaStations[] = {
    // 北京
    {"清河", "北京"}, {"亦庄", "北京"}, {"黄村", "北京"}, {"良乡", "北京"},
    // 天津
    {"滨海", "天津"}, {"滨海北", "天津"}, {"滨海西", "天津"}, {"于家堡", "天津"}, {"军粮城北", "天津"},
    {"杨柳青", "天津"},
    // 上海
    {"安亭北", "上海"}, {"南翔北", "上海"}, {"金山卫", "上海"}, {"亭林", "上海"},
    // 武汉
    {"汉口", "武汉"}, {"流芳", "武汉"}, {"纸坊东", "武汉"},
    // 深圳
    {"光明城", "深圳"}, {"布吉", "深圳"},
    // 广州
    {"庆盛", "广州"}, {"新塘", "广州"},
    // 成都
    {"犀浦", "成都"},
    // 南京
    {"仙林", "南京"},
    // 宁波
    {"庄桥", "宁波"},
    // 大连
    {"旅顺", "大连"},
    // 青岛
    {"红岛", "青岛"},
    // 郑州, 合肥, 昆明, 石家庄, 兰州: counties and the airport's station
    {"中牟", "郑州"}, {"肥东", "合肥"}, {"肥西", "合肥"}, {"嵩明", "昆明"}, {"正定机场", "石家庄"},
    {"正定", "石家庄"}, {"榆中", "兰州"},
};

const TextTable& build_station_to_city() {
    static const TextTable table{std::span<const TextTable::Entry>(kStations), WalkOrder::longest_first};
    return table;
}

bool is_major_city(std::string_view name) { return CITY_COORDINATES->contains(name); }

// Removes 火车站, then every remaining 站, then trims.
std::string clean_station(std::string_view text) {
    std::string cleaned(text);
    detail::erase_all(cleaned, "火车站");
    detail::erase_all(cleaned, "站");
    return std::string(util::text::trim(cleaned));
}

constexpr std::string_view kDirections[] = {"东", "西", "南", "北"};

// The name without a trailing direction character, when it has one and is
// longer than it.
std::optional<std::string_view> without_direction(std::string_view name, std::string_view direction) {
    if (name.size() > direction.size() && name.ends_with(direction)) {
        return name.substr(0, name.size() - direction.size());
    }
    return std::nullopt;
}

// The city of a station named after an area of it: the area-station table,
// then a district of one city only by its full name (汉阳 of 汉阳区, 沙坪坝,
// 松江南 of 松江区) or a municipality's county (丰都 of 丰都县), each also
// less a trailing direction. The caller reads a county-level city's own name
// before (栖霞 of 烟台 is also a district's of 南京); a province's name is no
// area of a city (河北区 of 天津, 海南区 of 乌海).
std::optional<std::string_view> area_station_city(std::string_view name) {
    auto lookup = [](std::string_view stem) -> std::optional<std::string_view> {
        if (const auto* city = AREA_STATION_TO_CITY->find(stem)) return *city;
        if (stem.empty()) return std::nullopt;
        const auto& provinces = detail::province_names();
        if (std::find(provinces.begin(), provinces.end(), stem) != provinces.end()) return std::nullopt;
        if (auto city = city_of_district(std::string(stem) + "区")) return city;
        if (auto city = municipality_of_district(std::string(stem) + "县")) return city;
        return std::nullopt;
    };
    if (auto city = lookup(name)) return city;
    for (std::string_view direction : kDirections)
        if (auto stem = without_direction(name, direction))
            if (auto city = lookup(*stem)) return city;
    return std::nullopt;
}

// Names of the area-station table that a county of another province bears
// too, which the district tables do not know (滨海县 of 盐城; 清河 is a
// district of 铁岭, which they know): written alone they tell no city.
constexpr std::string_view kAreaNamesOfCountiesElsewhere[] = {"滨海"};

}  // namespace

std::optional<std::string_view> city_of_area_named_alone(std::string_view name) {
    if (name.empty() || detail::is_known_city(name) || COUNTY_LEVEL_CITIES->contains(name) ||
        std::find(std::begin(kAreaNamesOfCountiesElsewhere), std::end(kAreaNamesOfCountiesElsewhere), name) !=
            std::end(kAreaNamesOfCountiesElsewhere))
        return std::nullopt;
    const auto city = area_station_city(name);
    if (!city) return std::nullopt;
    // A district of that name elsewhere (清河区 of 铁岭, 鼓楼区 of many).
    const std::string district = std::string(name) + "区";
    if (is_district_name(district) && city_of_district(district) != city) return std::nullopt;
    return city;
}

namespace detail {
const TextTable& station_to_city_table() { return build_station_to_city(); }
const TextTable& area_station_to_city_table() {
    static const TextTable table{std::span<const TextTable::Entry>(kAreaStations)};
    return table;
}
}  // namespace detail

std::string station_to_city(std::string_view station) {
    const std::string_view name = util::text::trim(station);
    if (name.empty()) return {};
    if (const auto* city = STATION_TO_CITY->find(name)) return std::string(*city);
    for (const auto& [key, city] : STATION_TO_CITY->entries()) {
        if (key.size() < name.size() && name.starts_with(key)) return std::string(city);
    }
    return std::string(name);
}

std::string map_station_to_city(std::string_view station) {
    const std::string name = clean_station(station);
    if (name.empty()) return {};
    if (std::string city = station_to_city(name); is_major_city(city)) return city;
    if (is_major_city(name)) return name;
    for (std::string_view direction : kDirections) {
        if (auto stem = without_direction(name, direction)) {
            if (std::string city = station_to_city(*stem); is_major_city(city)) return city;
        }
    }
    for (const auto& entry : CITY_COORDINATES->entries()) {
        if (name.find(entry.first) == std::string::npos) continue;
        if (std::string city = station_to_city(entry.first); is_major_city(city)) return city;
    }
    return name;
}

std::string extract_city_from_station(std::string_view station) {
    const std::string name = clean_station(station);
    if (name.empty()) return {};
    // A known city's station is that city's (昆山南, 峨眉山), not a major
    // city its name holds; a direction is cut off only when the rest is a
    // known city and the whole name is not (济南, 淮南 stay whole).
    // A station names a city in full, so a county-level city that free text
    // names only with its 市 (天门南, 三河) is that city here too.
    auto is_city = [](std::string_view text) {
        return detail::is_known_city(text) || COUNTY_LEVEL_CITIES->contains(text);
    };
    if (is_major_city(name) || is_city(name)) return name;
    for (std::string_view direction : kDirections) {
        if (auto stem = without_direction(name, direction); stem && is_city(*stem)) {
            return std::string(*stem);
        }
    }
    if (auto city = area_station_city(name)) return std::string(*city);
    // The walk is longest first, so the first contained name is the longest.
    for (const auto& entry : CITY_COORDINATES->entries()) {
        if (name.find(entry.first) != std::string::npos) return std::string(entry.first);
    }
    return name;
}

bool names_station_or_airport(std::string_view address, std::string_view city) {
  auto has = [&](std::string_view w) { return address.find(w) != std::string_view::npos; };
  if (has("机场") || has("航站楼") || has("火车站") || has("高铁站")) return true;
  if (names_airport_of_city_with_terminal(address, city)) return true;
  if (!has("站")) return false;
  for (std::string_view other : {"地铁", "公交", "加油站", "服务站", "充电站"})
    if (has(other)) return false;
  return true;
}

}  // namespace kvr::city_mapping
