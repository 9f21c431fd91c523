#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "city_mapping/activity_city.h"
#include "city_mapping/airports.h"
#include "city_mapping/coordinates.h"
#include "city_mapping/english_names.h"
#include "city_mapping/province.h"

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
        {"忠县", "重庆"}, {"朝阳市", "朝阳"}, {"中山市", "中山"}, {"中山", "中山"}, {"中山区", std::nullopt},
        {"大同区", std::nullopt}, {"朝阳区建国路88号", std::nullopt}, {"长沙县", "长沙"},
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
        {"中山公园", "中山"}, {"台州路桥", "台州"}, {"哈尔滨道里区", "哈尔滨"}, {"唐山路南区", "唐山"},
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
        // A district named like a city, and nothing else known: no city at all.
        {"中山区人民路1号", std::nullopt, {std::nullopt, ""}},
        {"渝中区解放碑", std::nullopt, {"重庆", ""}},
        {"闵行区申长路988号", std::nullopt, {"上海", ""}},
        {"长沙县星沙大道1号", std::nullopt, {"长沙", ""}},
        // A district the tables do not know takes the ride's city, else stays as written.
        {"西湖区文三路1号", "杭州", {"杭州", ""}},
        {"西湖区文三路1号", std::nullopt, {std::nullopt, "西湖"}},
        {"昆山市前进路1号", std::nullopt, {std::nullopt, "昆山"}},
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
        // Only written as a city does the address's city beat the itinerary's.
        {"上海虹桥站", "北京", {"北京", ""}},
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
                           cm::CITY_COORDINATES->contains(city) || cm::CHINESE_CITY_TO_ENGLISH->contains(city);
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
        {"SWA", "揭阳", "广东"},     {"YNJ", "延边", "吉林"},   {"HLH", "兴安盟", "内蒙古"},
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
