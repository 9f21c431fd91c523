#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "city_mapping/activity_city.h"
#include "city_mapping/airports.h"
#include "city_mapping/coordinates.h"
#include "city_mapping/county_cities.h"
#include "city_mapping/english_names.h"
#include "city_mapping/hotel_name.h"
#include "city_mapping/province.h"
#include "city_mapping/stations.h"

namespace cm = kvr::city_mapping;

TEST(ActivityCity, PlacesGiveTheCityTheTablesKnow) {
    struct Case {
        std::string place;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        // Airports and stations that begin with a city.
        {"上海虹桥", "上海"}, {"深圳宝安", "深圳"}, {"北京大兴", "北京"}, {"北京首都", "北京"},
        {"苏州工业园区", "苏州"},
        // Districts of a municipality, with or without 区.
        {"闵行", "上海"}, {"闵行区", "上海"}, {"浦东", "上海"}, {"浦东新区", "上海"},
        // Cities with their suffix, romanised, padded, or a station the table knows.
        {"上海市", "上海"}, {"杭州市", "杭州"}, {"义乌市", "义乌"}, {"吉林市", "吉林"},
        {"SHANGHAI", "上海"}, {"Shenzhen", "深圳"}, {" 深圳\u3000", "深圳"}, {"虹桥", "上海"},
        {"朝阳", "朝阳"},
        // Districts of the other municipalities by their full names; a name
        // ending in 区 is never the city of its stem, a county lies in its city.
        {"海淀区", "北京"}, {"滨海新区", "天津"}, {"渝中区", "重庆"}, {"徐汇区", "上海"}, {"浦东新区", "上海"},
        // A district name only one city has is that city's (中山区 of 大连,
        // 大同区 of 大庆).
        {"忠县", "重庆"}, {"朝阳市", "朝阳"}, {"中山市", "中山"}, {"中山", "中山"}, {"中山区", "大连"},
        {"大同区", "大庆"}, {"朝阳区建国路88号", std::nullopt}, {"长沙县", "长沙"},
        // Airport codes, upper case only.
        {"PEK", "北京"}, {"PKX", "北京"}, {"SHA", "上海"}, {"PVG", "上海"}, {"CAN", "广州"}, {"SZX", "深圳"},
        {"CTU", "成都"}, {"TFU", "成都"}, {"HGH", "杭州"}, {"CKG", "重庆"}, {"DLC", "大连"}, {"YIW", "义乌"},
        {"pek", std::nullopt}, {"XXX", std::nullopt},
        // District names that other cities' districts have too name no city.
        {"朝阳区", std::nullopt}, {"和平区", std::nullopt}, {"河东区", std::nullopt}, {"通州区", std::nullopt},
        {"江北区", std::nullopt}, {"普陀区", std::nullopt}, {"宝山区", std::nullopt}, {"普陀", std::nullopt},
        {"宝山", std::nullopt},
        // Streets named after a city lie in any city; stations keep theirs.
        {"北京西路1号", std::nullopt}, {"重庆南路200号", std::nullopt}, {"天津路5号", std::nullopt},
        {"北京路步行街", std::nullopt}, {"上海路", std::nullopt}, {"北京东路", std::nullopt},
        {"中山北路", std::nullopt}, {"广州大道中", std::nullopt}, {"南京街", std::nullopt}, {"杭州巷", std::nullopt},
        {"南京西路恒隆广场东区", std::nullopt}, {"延安路高架下小区", std::nullopt},
        {"中山路1号万达广场B区", std::nullopt}, {"北京西站", "北京"}, {"上海南站", "上海"}, {"广州东站", "广州"},
        {"中山公园", std::nullopt}, {"台州路桥", "台州"}, {"哈尔滨道里区", "哈尔滨"}, {"唐山路南区", "唐山"},
        // Nothing the tables know: a district of another city, a province, blank.
        {"海淀", std::nullopt}, {"西湖", std::nullopt}, {"广东", std::nullopt}, {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::activity_city(c.place), c.city) << c.place;
}

TEST(ActivityCity, AddressesGiveTheirCityAndDistrictsTheRidesOwnCity) {
    struct Case {
        std::string address;
        std::optional<std::string> row_city;  // the city the itinerary gives for the ride
        cm::AddressCity city;
    };
    const Case cases[] = {
        {"朝阳区建国路88号", "北京", {"北京", ""}},
        {"中山区人民路1号", "大连", {"大连", ""}},
        // A district named like a city is the one city's that has it.
        {"中山区人民路1号", std::nullopt, {"大连", ""}},
        {"渝中区解放碑", std::nullopt, {"重庆", ""}},
        {"闵行区申长路988号", std::nullopt, {"上海", ""}},
        {"长沙县星沙大道1号", std::nullopt, {"长沙", ""}},
        // A district two cities have takes the ride's city, else gives none;
        // a county-level city is itself.
        {"西湖区文三路1号", "杭州", {"杭州", ""}},
        {"西湖区文三路1号", std::nullopt, {std::nullopt, ""}},
        {"昆山市前进路1号", std::nullopt, {"昆山", ""}},
        // A city the address names wins over the ride's city.
        {"大连市中山区人民路1号", std::nullopt, {"大连", ""}},
        {"北京市朝阳区建国路88号", "上海", {"北京", ""}},
        {"辽宁省朝阳市双塔区", std::nullopt, {"朝阳", ""}},
        {"广东省中山市石岐区", "广州", {"中山", ""}},
        // No city at all: the caller falls back to the other address.
        {"望京街10号", "北京", {std::nullopt, ""}},
        {"", std::nullopt, {std::nullopt, ""}},
        // Streets named after a city tell no city.
        {"北京西路1号", "上海", {std::nullopt, ""}},
        {"重庆南路200号", "上海", {std::nullopt, ""}},
        {"天津路5号", "上海", {std::nullopt, ""}},
        {"北京路步行街", "广州", {std::nullopt, ""}},
        {"上海路", "南京", {std::nullopt, ""}},
        {"北京东路", "南京", {std::nullopt, ""}},
        {"北京西路1号", std::nullopt, {std::nullopt, ""}},
        {"上海市北京西路1号", "上海", {"上海", ""}},
        // Nor do parts of a place: east wings, residential and lettered blocks.
        {"南京西路恒隆广场东区", std::nullopt, {std::nullopt, ""}},
        {"延安路高架下小区", std::nullopt, {std::nullopt, ""}},
        {"中山路1号万达广场B区", std::nullopt, {std::nullopt, ""}},
        {"杭州市西湖区文三路1号东区", std::nullopt, {"杭州", ""}},
        {"河东区十一经路1号", "天津", {"天津", ""}},
        // District names that several cities have: the itinerary's city, else none.
        {"朝阳区红旗街1号", "长春", {"长春", ""}},
        {"朝阳区建国路88号", std::nullopt, {std::nullopt, ""}},
        {"和平区南京路1号", std::nullopt, {std::nullopt, ""}},
        {"和平区中华路1号", "沈阳", {"沈阳", ""}},
        {"河东区十一经路1号", std::nullopt, {std::nullopt, ""}},
        {"通州区新华大街1号", std::nullopt, {std::nullopt, ""}},
        {"江北区观音桥1号", std::nullopt, {std::nullopt, ""}},
        {"普陀区曹杨路1号", std::nullopt, {std::nullopt, ""}},
        {"宝山区友谊路1号", std::nullopt, {std::nullopt, ""}},
        {"天津市和平区南京路1号", std::nullopt, {"天津", ""}},
        {"舟山市普陀区东港街道", "上海", {"舟山", ""}},
        // Only written as a city, or as one of its stations, does the
        // address's city beat the itinerary's.
        {"上海虹桥站", "北京", {"上海", ""}},
        {"中山公园菜市场", "上海", {"上海", ""}},
        {"北京朝阳区建国路88号", "上海", {"北京", ""}},
        {"重庆市渝中区解放碑", "上海", {"重庆", ""}},
    };
    for (const auto& c : cases) {
        const auto got = cm::address_activity_city(c.address, c.row_city);
        EXPECT_EQ(got.city, c.city.city) << c.address << " / " << c.row_city.value_or("-");
        EXPECT_EQ(got.unknown, c.city.unknown) << c.address << " / " << c.row_city.value_or("-");
    }
}

TEST(ActivityCity, EveryAirportCodeGivesACityTheTablesKnow) {
    for (const auto& [code, city] : cm::AIRPORT_CODE_TO_CITY->entries()) {
        EXPECT_EQ(code.size(), 3u) << code;
        for (char ch : code) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << code;
        const bool known = cm::is_municipality(city) || cm::CITY_TO_PROVINCE->contains(city) ||
                           cm::CITY_COORDINATES->contains(city) || cm::CHINESE_CITY_TO_ENGLISH->contains(city) ||
                           cm::is_bare_county_city(city);
        EXPECT_TRUE(known) << code << " " << city;
        EXPECT_FALSE(cm::english_city_to_chinese(code)) << code << " is also a romanised name";
    }
}

// An activity's province is the province lookup's answer for its city: every
// city an airport gives must have one, and must be the city that a ticket
// naming it in words gives too.
TEST(ActivityCity, EveryAirportCityHasItsProvince) {
    for (const auto& [code, city] : cm::AIRPORT_CODE_TO_CITY->entries()) {
        EXPECT_TRUE(cm::get_province_by_city(city)) << code << " " << city;
        EXPECT_EQ(cm::activity_city(code), std::string(city)) << code;
        EXPECT_EQ(cm::activity_city(city), std::string(city)) << code << " " << city;
    }
    struct Case {
        const char* code;
        std::optional<std::string> city, province;
    };
    const Case cases[] = {
        {"SWA", "揭阳", "广东"},     {"YNJ", "延吉", "吉林"},   {"HLH", "乌兰浩特", "内蒙古"},
        {"OHE", "大兴安岭", "黑龙江"}, {"JIQ", "重庆", "重庆"},   {"DXJ", "湘西", "湖南"},
        {"DLU", "大理", "云南"},     {"KHG", "喀什", "新疆"},   {"BAR", "琼海", "海南"},
        {" WMT ", "遵义", "贵州"},   {"pek", std::nullopt, std::nullopt},
        {"PEKX", std::nullopt, std::nullopt}, {"QQQ", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto city = cm::airport_code_city(c.code);
        EXPECT_EQ(city ? std::optional<std::string>(*city) : std::nullopt, c.city) << c.code;
        const auto province = city ? cm::get_province_by_city(*city) : std::nullopt;
        EXPECT_EQ(province ? std::optional<std::string>(*province) : std::nullopt, c.province) << c.code;
    }
}

// The county-level city a prefecture's airport is named after and lies in:
// only for the airports so named, never for the county-level city itself or
// a city whose airport bears another name.
TEST(ActivityCity, APrefecturesAirportNamedAfterACountyLevelCityLiesInIt) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"泉州", "晋江"},       {"南平", "武夷山"},     {"吉安", "井冈山"},   {"晋江", std::nullopt},
        {"厦门", std::nullopt}, {"北京", std::nullopt}, {"金华", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [city, county] : cases) {
        const auto found = cm::airport_county_city(city);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, county) << city;
    }
}

// Real addresses of many cities through the three readers: the activity's
// city of the text alone, the ride address's city with the itinerary's city
// (nullptr: none), and the city part the address split reads.
TEST(ActivityCity, RealAddressesOfManyCitiesInEveryReader) {
    struct Row {
        const char* text;
        const char* row_city;
        const char* activity;  // activity_city, nullptr: none
        const char* address;   // address_activity_city's city, nullptr: none
        const char* unknown;   // its city no table knows
        const char* split;     // extract_city_from_address's city
    };
    const Row rows[] = {
        // A station or an airport of the city it names is in that city, whatever
        // the itinerary says; a city and words of another place are not.
        {"上海虹桥站", "苏州", "上海", "上海", "", "上海"},
        {"上海虹桥站", nullptr, "上海", "上海", "", "上海"},
        {"上海虹桥国际机场T2航站楼", "苏州", "上海", "上海", "", "上海"},
        {"上海浦东国际机场", "苏州", "上海", "上海", "", "上海"},
        {"上海浦东国际机场T1航站楼", nullptr, "上海", "上海", "", "上海"},
        {"上海南站", "杭州", "上海", "上海", "", "上海"},
        {"上海站", "南京", "上海", "上海", "", "上海"},
        {"北京首都国际机场T3", "天津", "北京", "北京", "", "北京"},
        {"北京首都国际机场", nullptr, "北京", "北京", "", "北京"},
        {"北京大兴国际机场", "廊坊", "北京", "北京", "", "北京"},
        {"北京大兴国际机场", nullptr, "北京", "北京", "", "北京"},
        {"北京西站", "保定", "北京", "北京", "", "北京"},
        {"北京南站", "天津", "北京", "北京", "", "北京"},
        {"重庆江北国际机场", "成都", "重庆", "重庆", "", "重庆"},
        {"重庆北站", "成都", "重庆", "重庆", "", "重庆"},
        {"天津滨海国际机场", "北京", "天津", "天津", "", "天津"},
        {"天津站", "北京", "天津", "天津", "", "天津"},
        {"广州南站", "深圳", "广州", "广州", "", ""},
        {"广州白云国际机场", "佛山", "广州", "广州", "", ""},
        {"深圳宝安国际机场", "东莞", "深圳", "深圳", "", ""},
        {"深圳北站", "广州", "深圳", "深圳", "", ""},
        {"南京南站", "镇江", "南京", "南京", "", ""},
        {"杭州东站", "绍兴", "杭州", "杭州", "", ""},
        {"苏州北站", "上海", "苏州", "苏州", "", ""},
        {"成都东站", "重庆", "成都", "成都", "", ""},
        {"西安北站", "咸阳", "西安", "西安", "", ""},
        // Airports written without their city, stations named after their
        // city alone, and stations of a municipality with another itinerary
        // city; a metro station of 北京 named after 北海 stays the ride's.
        {"高崎机场T4", "厦门", "厦门", "厦门", "", ""},
        {"高崎机场T4", "上海", "厦门", "厦门", "", ""},
        {"白云机场T2", nullptr, "广州", "广州", "", ""},
        {"萧山国际机场T3", "上海", "杭州", "杭州", "", ""},
        {"首都机场T3", "天津", "北京", "北京", "", ""},
        {"浦东国际机场", "苏州", "上海", "上海", "", ""},
        {"咸阳国际机场T5", "西安", "西安", "西安", "", ""},
        {"凤凰机场", nullptr, nullptr, nullptr, "", ""},
        {"厦门北站", "泉州", "厦门", "厦门", "", ""},
        {"杭州站", "绍兴", "杭州", "杭州", "", ""},
        {"苏州站", "上海", "苏州", "苏州", "", ""},
        {"天津西站", "北京", "天津", "天津", "", "天津"},
        {"北京朝阳站", "天津", "北京", "北京", "", "北京"},
        {"北海北站", "北京", "北海", nullptr, "", ""},
        // No station of the city it names: the ride falls back to its other
        // address and then its itinerary (中山公园站 on a 上海 ride stays 上海).
        {"中山公园站", "上海", nullptr, nullptr, "", ""},
        {"中山公园站", nullptr, nullptr, nullptr, "", ""},
        {"上海路地铁站", "南京", nullptr, nullptr, "", ""},
        {"中山公园菜市场", "上海", nullptr, "上海", "", "中山公园菜"},
        {"北京西路", "上海", nullptr, nullptr, "", ""},
        {"北京西路1号", "上海", nullptr, nullptr, "", ""},
        {"虹桥火车站", "上海", "上海", "上海", "", ""},
        {"虹桥火车站", "苏州", "上海", "上海", "", ""},
        {"虹桥站", "苏州", "上海", "上海", "", ""},
        {"南京站前广场", "南京", "南京", nullptr, "", ""},
        {"南京站", "上海", "南京", "南京", "", ""},
        // Streets named after cities: 大街 and 大路 are road words too (长春,
        // 沈阳), a university is its city.
        {"北京大街1号", nullptr, nullptr, nullptr, "", ""},
        {"北京大街1号", "长春", nullptr, nullptr, "", ""},
        {"人民大街5988号", "长春", nullptr, nullptr, "", ""},
        {"吉林大路1号", "长春", nullptr, nullptr, "", ""},
        {"西安大路1号", "长春", nullptr, nullptr, "", ""},
        {"重庆路1255号", "长春", nullptr, nullptr, "", ""},
        {"延安大街1号", "长春", nullptr, nullptr, "", ""},
        {"长春大街1号", "沈阳", nullptr, nullptr, "", ""},
        {"南京大街1号", "沈阳", nullptr, nullptr, "", ""},
        {"北京东大街3号", nullptr, nullptr, nullptr, "", ""},
        {"天津大学", nullptr, "天津", "天津", "", "天津"},
        {"天津大学", "北京", "天津", "北京", "", "天津"},
        {"北京大学", nullptr, "北京", "北京", "", "北京"},
        {"上海大学", nullptr, "上海", "上海", "", "上海"},
        // Streets named after other cities in 上海, 南京, 广州, 天津 and 青岛.
        {"南京西路1266号恒隆广场", "上海", nullptr, nullptr, "", ""},
        {"北京东路688号", "上海", nullptr, nullptr, "", ""},
        {"重庆南路200号", "上海", nullptr, nullptr, "", ""},
        {"天津路5号", "上海", nullptr, nullptr, "", ""},
        {"延安东路100号", "上海", nullptr, nullptr, "", ""},
        {"九江路50号", "上海", nullptr, nullptr, "", ""},
        {"宁波路1号", "上海", nullptr, nullptr, "", ""},
        {"厦门路1号", "上海", nullptr, nullptr, "", ""},
        {"昆明路1号", "上海", nullptr, nullptr, "", ""},
        {"大连路1号", "上海", nullptr, nullptr, "", ""},
        {"长沙路1号", "上海", nullptr, nullptr, "", ""},
        {"成都北路1号", "上海", nullptr, nullptr, "", ""},
        {"福州路1号", "上海", nullptr, nullptr, "", ""},
        {"上海路1号", "南京", nullptr, nullptr, "", ""},
        {"北京东路1号", "南京", nullptr, nullptr, "", ""},
        {"北京西路1号", "南京", nullptr, nullptr, "", ""},
        {"广州路1号", "南京", nullptr, nullptr, "", ""},
        {"中山北路1号", "南京", nullptr, nullptr, "", ""},
        {"中山东路1号", "南京", nullptr, nullptr, "", ""},
        {"汉口路22号", "南京", nullptr, nullptr, "", ""},
        {"北京路步行街", "广州", nullptr, nullptr, "", ""},
        {"广州大道中1号", "广州", nullptr, nullptr, "", ""},
        {"天河路208号", "广州", nullptr, nullptr, "", ""},
        {"南京路1号", "天津", nullptr, nullptr, "", ""},
        {"青岛市市南区香港中路10号", nullptr, "青岛", "青岛", "", "青岛"},
        {"香港中路10号", "青岛", nullptr, nullptr, "", ""},
        // A district written without its city: the itinerary's city, else none,
        // never the district's stem (several cities have a 鼓楼区, 铁西区).
        {"鼓楼区五四路1号", nullptr, nullptr, nullptr, "", "鼓楼"},
        {"鼓楼区五四路1号", "福州", nullptr, "福州", "", "鼓楼"},
        {"鼓楼区中山路1号", "南京", nullptr, "南京", "", "鼓楼"},
        {"西湖区文三路1号", nullptr, nullptr, nullptr, "", "西湖"},
        {"西湖区文三路1号", "杭州", nullptr, "杭州", "", "西湖"},
        {"路桥区路桥大道1号", nullptr, nullptr, "台州", "", "路桥"},
        {"道里区中央大街1号", nullptr, nullptr, "哈尔滨", "", "道里"},
        {"武侯区人民南路1号", nullptr, nullptr, "成都", "", "武侯"},
        {"铁西区兴华街1号", nullptr, nullptr, nullptr, "", "铁西"},
        {"铁西区兴华街1号", "鞍山", nullptr, "鞍山", "", "铁西"},
        {"朝阳区建国路88号", nullptr, nullptr, nullptr, "", "朝阳"},
        {"朝阳区红旗街1号", "长春", nullptr, "长春", "", "朝阳"},
        {"和平区南京路1号", nullptr, nullptr, nullptr, "", "和平"},
        {"河东区十一经路1号", nullptr, nullptr, nullptr, "", "河东"},
        {"普陀区曹杨路1号", nullptr, nullptr, nullptr, "", "普陀"},
        {"江北区观音桥1号", nullptr, nullptr, nullptr, "", "江北"},
        {"宝山区友谊路1号", nullptr, nullptr, nullptr, "", "宝山"},
        {"通州区新华大街1号", nullptr, nullptr, nullptr, "", "通州"},
        {"南山区科技园", nullptr, nullptr, nullptr, "", "南山"},
        {"白云区白云大道1号", nullptr, nullptr, nullptr, "", "白云"},
        {"中山区人民路1号", nullptr, nullptr, "大连", "", "中山"},
        {"中山区人民路1号", "大连", nullptr, "大连", "", "中山"},
        {"闵行区申长路988号", nullptr, nullptr, "上海", "", "闵行"},
        {"渝中区解放碑", nullptr, nullptr, "重庆", "", "渝中"},
        {"海淀区中关村大街1号", nullptr, nullptr, "北京", "", "海淀"},
        // A city followed by one of its districts or counties is that city.
        {"鞍山铁东区", nullptr, "鞍山", "鞍山", "", "鞍山铁东"},
        {"鞍山市铁东区胜利路1号", nullptr, "鞍山", "鞍山", "", "鞍山"},
        {"鞍山铁东区胜利路1号", nullptr, "鞍山", "鞍山", "", "鞍山铁东"},
        {"临沂河东区", nullptr, "临沂", "临沂", "", "临沂河东"},
        {"临沂河东区人民路1号", nullptr, "临沂", "临沂", "", "临沂河东"},
        {"攀枝花东区炳草岗", nullptr, "攀枝花", "攀枝花", "", "攀枝花东"},
        {"永州道县", nullptr, "永州", "永州", "", "永州道"},
        {"永州道县濂溪路1号", nullptr, "永州", "永州", "", "永州道"},
        {"遵义道真县", nullptr, "遵义", "遵义", "", "遵义道真"},
        {"遵义道真县玉溪镇", nullptr, "遵义", "遵义", "", "遵义道真"},
        {"台州路桥区", nullptr, "台州", "台州", "", "台州路桥"},
        {"哈尔滨道里区", nullptr, "哈尔滨", "哈尔滨", "", "哈尔滨道里"},
        {"成都武侯区", nullptr, "成都", "成都", "", "成都武侯"},
        {"杭州西湖区", nullptr, "杭州", "杭州", "", "杭州西湖"},
        {"沈阳铁西区", nullptr, "沈阳", "沈阳", "", "沈阳铁西"},
        {"福州鼓楼区", nullptr, "福州", "福州", "", "福州鼓楼"},
        {"南京鼓楼区", nullptr, "南京", "南京", "", "南京鼓楼"},
        {"长沙县星沙大道1号", nullptr, "长沙", "长沙", "", "长沙"},
        {"苏州工业园区星湖街1号", nullptr, "苏州", "苏州", "", "苏州工业园"},
        // A place of another city named after a city, streets, residential
        // communities; cities written with 市 or their province.
        {"杭州湾新区", nullptr, nullptr, nullptr, "", "杭州湾新"},
        {"杭州湾新区滨海二路1号", "宁波", nullptr, "宁波", "", "杭州湾新"},
        {"天津路小区", nullptr, nullptr, nullptr, "", ""},
        {"北京路社区", nullptr, nullptr, nullptr, "", "北京路社"},
        {"江苏省昆山市前进路1号", nullptr, nullptr, "昆山", "", "昆山"},
        {"昆山市前进路1号", nullptr, "昆山", "昆山", "", "昆山"},
        {"大连市中山区人民路1号", nullptr, "大连", "大连", "", "大连"},
        {"辽宁省朝阳市双塔区", nullptr, nullptr, "朝阳", "", "朝阳"},
        {"广东省中山市石岐区", "广州", nullptr, "中山", "", "中山"},
        {"北京市朝阳区建国路88号", "上海", "北京", "北京", "", "北京"},
        {"北京朝阳区建国路88号", "上海", "北京", "北京", "", "北京"},
        {"南京西路恒隆广场东区", nullptr, nullptr, nullptr, "", ""},
        {"杭州市西湖区文三路1号东区", nullptr, "杭州", "杭州", "", "杭州"},
        {"舟山市普陀区东港街道", "上海", "舟山", "舟山", "", "舟山"},
        // Cities abroad by their names; a place here named after one is none.
        {"香港", nullptr, "香港", nullptr, "", ""},
        {"澳门", nullptr, "澳门", nullptr, "", ""},
        {"台北", nullptr, "台北", nullptr, "", ""},
        {"东京", nullptr, "东京", nullptr, "", ""},
        {"首尔", nullptr, "首尔", nullptr, "", ""},
        {"新加坡", nullptr, "新加坡", nullptr, "", ""},
        {"曼谷", nullptr, "曼谷", nullptr, "", ""},
        {"上海浦东大道1号", "苏州", "上海", "苏州", "", "上海"},
        // Words after a city that are no station or airport; districts, stations
        // and airports of the cities in other spellings.
        {"南京站前路1号", "南京", "南京", nullptr, "", ""},
        {"北京首都机场路", "北京", "北京", "北京", "", "北京"},
        {"广州白云大道北1号", "广州", "广州", nullptr, "", ""},
        {"长春龙嘉", nullptr, "长春", "长春", "", ""},
        {"大连万达广场东区", "大连", "大连", nullptr, "", ""},
        {"香港广场", "上海", nullptr, nullptr, "", ""},
        {"上海市黄浦区淮海中路香港广场", nullptr, "上海", "上海", "", "上海"},
        {"新加坡花园", nullptr, nullptr, nullptr, "", ""},
        {"辽宁省鞍山铁东区胜利路1号", nullptr, nullptr, "鞍山", "", "鞍山铁东"},
        {"广州东区", nullptr, "广州", "广州", "", "广州东"},
        {"深圳宝安区", nullptr, "深圳", "深圳", "", "深圳宝安"},
        {"上海虹桥", "苏州", "上海", "上海", "", "上海"},
        {"北京南站", nullptr, "北京", "北京", "", "北京"},
        {"深圳福田区", nullptr, "深圳", "深圳", "", "深圳福田"},
        {"南京江北新区", nullptr, "南京", "南京", "", "南京江北新"},
        {"苏州河路", "上海", nullptr, nullptr, "", ""},
        {"中山东区", nullptr, "中山", "中山", "", "中山东"},
        {"香港国际机场", nullptr, "香港", "香港", "", ""},
        {"台北桃园国际机场", nullptr, "台北", "台北", "", ""},
        // Airports abroad by their own names, as their codes are.
        {"东京成田国际机场", nullptr, "东京", "东京", "", ""},
        {"成田国际机场", "上海", "东京", "东京", "", ""},
        {"首尔仁川国际机场", nullptr, "首尔", "首尔", "", ""},
        {"新加坡樟宜机场", nullptr, "新加坡", "新加坡", "", ""},
        {"曼谷素万那普国际机场", nullptr, "曼谷", "曼谷", "", ""},
        // County-level cities: written alone or with 市, after their
        // prefecture or province, as a station; a name that is also a word or
        // another city's district only with 市; its …区 is that district.
        {"昆山市前进西路1号", nullptr, "昆山", "昆山", "", "昆山"},
        {"昆山市前进西路1号", "苏州", "昆山", "昆山", "", "昆山"},
        {"苏州市昆山市前进西路1号", nullptr, "昆山", "昆山", "", "苏州"},
        {"江苏省苏州市昆山市花桥镇", nullptr, nullptr, "昆山", "", "苏州"},
        {"苏州昆山市玉山镇", nullptr, "昆山", "昆山", "", "苏州昆山"},
        {"昆山南", nullptr, "昆山", nullptr, "", ""},
        {"昆山路1号", "上海", nullptr, nullptr, "", ""},
        {"张家港市杨舍镇人民中路1号", nullptr, "张家港", "张家港", "", "张家港"},
        {"常熟市虞山镇海虞北路1号", nullptr, "常熟", "常熟", "", "常熟"},
        {"江阴市澄江街道人民中路1号", nullptr, "江阴", "江阴", "", "江阴"},
        {"慈溪市白沙路街道", nullptr, "慈溪", "慈溪", "", "慈溪"},
        {"晋江市青阳街道", nullptr, "晋江", "晋江", "", "晋江"},
        {"义乌市稠城街道", nullptr, "义乌", "义乌", "", "义乌"},
        {"泉州晋江国际机场", nullptr, "泉州", "泉州", "", ""},
        {"泉州晋江", nullptr, "泉州", "泉州", "", ""},
        {"晋江国际机场", "泉州", "泉州", "泉州", "", ""},
        {"泉州晋江市青阳街道", nullptr, "晋江", "晋江", "", "泉州晋江"},
        {"晋江站", "泉州", "晋江", nullptr, "", ""},
        {"义乌站", "金华", "义乌", "义乌", "", ""},
        {"凯里站", "贵阳", "凯里", "凯里", "", ""},
        {"东方市八所镇", nullptr, "东方", "东方", "", "东方"},
        {"东方明珠", "上海", nullptr, nullptr, "", ""},
        {"江山市", nullptr, "江山", "江山", "", "江山"},
        {"江山", nullptr, nullptr, nullptr, "", ""},
        {"栖霞", nullptr, nullptr, nullptr, "", ""},
        {"烟台市栖霞市", nullptr, "栖霞", "栖霞", "", "烟台"},
        {"栖霞区仙林大道1号", nullptr, nullptr, "南京", "", "栖霞"},
        {"瑞金医院", "上海", nullptr, nullptr, "", ""},
        {"瑞金市", nullptr, "瑞金", "瑞金", "", "瑞金"},
        {"济南", nullptr, "济南", nullptr, "", ""},
        {"淮南", nullptr, "淮南", nullptr, "", ""},
        // A district name exactly one city has gives that city; one two
        // cities have gives none.
        {"姑苏区观前街1号", nullptr, nullptr, "苏州", "", "姑苏"},
        {"姑苏区观前街1号", "昆山", nullptr, "苏州", "", "姑苏"},
        {"番禺区市桥街道光明北路1号", nullptr, nullptr, "广州", "", "番禺"},
        {"栖霞区", nullptr, "南京", "南京", "", "栖霞"},
        {"武侯区", nullptr, "成都", "成都", "", "武侯"},
        {"鼓楼区", nullptr, nullptr, nullptr, "", "鼓楼"},
        {"西湖区", nullptr, nullptr, nullptr, "", "西湖"},
        // A city's own main street: a direction and 大街, or 中街, after it;
        // 中山 and 北京 name main streets elsewhere too.
        {"西安南大街1号", nullptr, "西安", nullptr, "", ""},
        {"沈阳中街", nullptr, "沈阳", nullptr, "", ""},
        {"中山东大街1号", "石家庄", nullptr, nullptr, "", ""},
    };
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    for (const Row& r : rows) {
        SCOPED_TRACE(fmt::format("{} / {}", r.text, r.row_city ? r.row_city : "-"));
        EXPECT_EQ(cm::activity_city(r.text), opt(r.activity));
        const auto address = cm::address_activity_city(r.text, opt(r.row_city));
        EXPECT_EQ(address.city, opt(r.address));
        EXPECT_EQ(address.unknown, r.unknown);
        EXPECT_EQ(cm::extract_city_from_address(r.text).city, r.split);
    }
}

// Codes a flight's places may hold: an airport's gives its city, at home or
// abroad; a currency's or a document's is never a place; any other is
// unknown and left to the caller.
TEST(ActivityCity, CodesGiveTheirAirportsCityAndCurrenciesNone) {
    struct Case {
        const char* code;
        std::optional<std::string> city, province;
        bool currency_or_document;
    };
    const Case cases[] = {
        {"HKG", "香港", "香港", false},   {"MFM", "澳门", "澳门", false},   {"TPE", "台北", "台湾", false},
        {"NRT", "东京", "日本", false},   {"HND", "东京", "日本", false},   {"ICN", "首尔", "韩国", false},
        {"SIN", "新加坡", "新加坡", false}, {"BKK", "曼谷", "泰国", false},  {"PVG", "上海", "上海", false},
        {"CNY", std::nullopt, std::nullopt, true}, {"USD", std::nullopt, std::nullopt, true},
        {"HKD", std::nullopt, std::nullopt, true}, {"EUR", std::nullopt, std::nullopt, true},
        {"JPY", std::nullopt, std::nullopt, true}, {" VAT ", std::nullopt, std::nullopt, true},
        {"PDF", std::nullopt, std::nullopt, true}, {"OFD", std::nullopt, std::nullopt, true},
        {"XML", std::nullopt, std::nullopt, true}, {"TAX", std::nullopt, std::nullopt, true},
        {"XXX", std::nullopt, std::nullopt, false}, {"cny", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cm::activity_city(c.code), c.city) << c.code;
        const auto province = c.city ? cm::get_province_by_city(*c.city) : std::nullopt;
        EXPECT_EQ(province ? std::optional<std::string>(*province) : std::nullopt, c.province) << c.code;
        EXPECT_EQ(cm::is_currency_or_document_code(c.code), c.currency_or_document) << c.code;
    }
    for (const auto& [code, city] : cm::AIRPORT_CODE_TO_CITY->entries())
        EXPECT_FALSE(cm::is_currency_or_document_code(code)) << code << " " << city;
}

// Dining sellers of many cities: a city the name writes keeps its answer,
// a name with no known city in it (a province, a brand, an English company
// name) and a street named after a city give none.
TEST(ActivityCity, SellerNamesGiveTheCityTheyAreIn) {
    struct Case {
        std::string seller;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"海底捞火锅(北京王府井店)", "北京"},
        {"杭州知味观餐饮有限公司", "杭州"},
        {"上海南京路大酒店", "上海"},
        {"上海南京东路店", "上海"},
        {"广州北京路大酒店有限公司", "广州"},
        {"广州市越秀区北京路店", "广州"},
        {"厦门中山路华美达酒店", "厦门"},
        {"大连西安路万达店", "大连"},
        {"长春重庆路店", "长春"},
        {"中山市富华酒店", "中山"},
        {"哈尔滨中央大街店", "哈尔滨"},
        // The branch names no city: not the brand's.
        {"南京大牌档(新街口店)", std::nullopt},
        {"深圳市华侨城洲际大酒店", "深圳"},
        {"上海虹桥站餐厅", "上海"},
        {"虹桥机场餐厅", "上海"},
        {"义乌国际商贸城宾馆", "义乌"},
        {"义乌市某某餐饮店", "义乌"},
        {"金华义乌某某店", "义乌"},
        {"昆山市某某餐饮有限公司", "昆山"},
        {"上海宁波菜馆", "上海"},
        {"上海义乌小商品城店", "上海"},
        {"南京东方大酒店", "南京"},
        {"北京同仁堂餐厅", "北京"},
        {"香格里拉大酒店", std::nullopt},
        {"昆山路小吃店", std::nullopt},
        {"西安南大街店", "西安"},
        {"西宁东大街店", "西宁"},
        {"成都东大街店", "成都"},
        {"沈阳中街店", "沈阳"},
        {"中山东大街店", std::nullopt},
        {"中山公园店", std::nullopt},
        {"北京路大酒店", std::nullopt},
        {"南京西路店", std::nullopt},
        {"北京大街1号饭店", std::nullopt},
        {"北京路步行街麦当劳", std::nullopt},
        {"重庆南路大酒店", std::nullopt},
        {"天津路酒店", std::nullopt},
        {"南昌路小馆", std::nullopt},
        {"全聚德(前门店)", std::nullopt},
        {"四川海底捞餐饮股份有限公司", std::nullopt},
        {"浙江某某餐饮有限公司", std::nullopt},
        {"SHANGHAI某某餐饮有限公司", std::nullopt},
        {"Starbucks Coffee", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::seller_activity_city(c.seller), c.city) << c.seller;
}

// A stay's stored city: a known city by its short name, a city only the
// hotel tables list as written, no city for a province or a hotel's name.
TEST(ActivityCity, StayCitiesGiveTheCityTheyName) {
    struct Case {
        std::string stored;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"上海市", "上海"}, {"广州", "广州"},     {"SHANGHAI", "上海"},       {"昆山", "昆山"},
        {"常熟", "常熟"},   {" 张家港 ", "张家港"}, {"广东", std::nullopt},     {"四川", std::nullopt},
        {"", std::nullopt}, {"北京路大酒店", std::nullopt}, {"某某酒店", std::nullopt},
        // Districts and words of the hotel tables are no cities; a
        // county-level city is one.
        {"番禺", std::nullopt}, {"顺德", std::nullopt}, {"东方", std::nullopt}, {"海南", std::nullopt},
        {"东方市", "东方"}, {"晋江", "晋江"}, {"义乌", "义乌"}, {"张家港市", "张家港"},
        // County-level cities that free text names only with 市.
        {"三河", "三河"}, {"天门", "天门"}, {"天门市", "天门"}, {"江山", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::stay_activity_city(c.stored), c.city) << c.stored;
}

// A hotel's name decides a stay's city only where the stay names none: by
// the city written in it, a longer place winning, never a street, a brand
// or a place that holds a city's name; an English city name counts as a
// word.
TEST(ActivityCity, HotelNamesGiveTheCityTheyAreIn) {
    struct Case {
        std::string name;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"峨眉山红珠山宾馆", "峨眉山"}, {"北京王府井文华东方酒店", "北京"}, {"绵阳富乐山国际酒店", "绵阳"},
        {"昆明香格里拉大酒店", "昆明"}, {"Hilton Shanghai Hongqiao", "上海"}, {" 杭州香格里拉饭店 ", "杭州"},
        {"南京路步行街酒店", std::nullopt}, {"凯里亚德酒店", std::nullopt}, {"江山大酒店", std::nullopt},
        {"香格里拉大酒店", std::nullopt}, {"文华东方酒店", std::nullopt}, {"Xiangguang Hotel", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::hotel_activity_city(c.name), c.city) << c.name;
}

// 香港's places whose names open with a mainland city's are 香港 wherever a
// place is read: a place text, a hotel's name, a question, the stay
// builder's city and a stay's stored field; 长沙湾田 (湾田, a development of
// 长沙) and the cities themselves are as before.
TEST(ActivityCity, HongKongPlacesNamedAfterMainlandCitiesAreHongKong) {
    struct Case {
        std::string text;
        std::optional<std::string> place, hotel, question;
        std::string builder;
    };
    const Case cases[] = {
        {"长沙湾", "香港", "香港", "香港", "香港"},
        {"长沙湾维港酒店", "香港", "香港", "香港", "香港"},
        {"天水围嘉湖海逸酒店", "香港", "香港", "香港", "香港"},
        {"长沙湾田国际大酒店", "长沙", "长沙", "长沙", "长沙"},
        {"长沙华天大酒店", "长沙", "长沙", "长沙", "长沙"},
        {"天水麦积山宾馆", "天水", "天水", "天水", "天水"},
        {"杭州湾大酒店", std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cm::activity_city(c.text), c.place) << c.text;
        EXPECT_EQ(cm::hotel_activity_city(c.text), c.hotel) << c.text;
        EXPECT_EQ(cm::city_named_in_text("去年" + c.text + "的酒店花了多少"), c.question) << c.text;
        EXPECT_EQ(cm::extract_city_from_hotel_name(c.text), c.builder) << c.text;
    }
    // A field an earlier reading wrote from such a name is the place's city;
    // any other field is read as before.
    struct Field {
        const char *field, *hotel;
        std::optional<std::string> city;
    };
    for (const Field& f : {Field{"长沙", "长沙湾维港酒店", "香港"}, Field{"香港", "长沙湾维港酒店", "香港"},
                           Field{"长沙", "长沙湾田国际大酒店", "长沙"}, Field{"天水", "天水围嘉湖海逸酒店", "香港"},
                           Field{"深圳", "长沙湾维港酒店", "深圳"}, Field{"长沙", "长沙华天大酒店", "长沙"},
                           Field{"", "长沙湾维港酒店", std::nullopt}})
        EXPECT_EQ(cm::stay_field_city(f.field, f.hotel), f.city) << f.field << " " << f.hotel;
}

// An area written by itself is its big city's only where no other place
// bears the name.
TEST(ActivityCity, AnAreaAloneIsItsCityWhereOnlyItHasTheName) {
    struct Case {
        std::string name;
        std::optional<std::string_view> city;
    };
    const Case cases[] = {
        {"汉口", "武汉"},         {"武昌", "武汉"},         {"汉阳", "武汉"},         {"沙坪坝", "重庆"},
        {"清河", std::nullopt},   {"滨海", std::nullopt},   {"鼓楼", std::nullopt},   {"武汉", std::nullopt},
        {"栖霞", std::nullopt},   {"汉口北", "武汉"}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::city_of_area_named_alone(c.name), c.city) << c.name;
}
