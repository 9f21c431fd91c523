#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "city_mapping/coordinates.h"
#include "city_mapping/stations.h"

namespace cm = kvr::city_mapping;

struct StationCase {
    std::string input;
    std::string city;
};

template <std::size_t N, class Lookup>
void expect_cities(const StationCase (&cases)[N], Lookup lookup) {
    for (const auto& c : cases) EXPECT_EQ(lookup(c.input), c.city) << c.input;
}

TEST(CityStations, TableHoldsEveryStationAndPrefixesAgree) {
    EXPECT_EQ(cm::STATION_TO_CITY->size(), 165u);
    // A prefix match may take any matching name only because prefixes agree.
    for (const auto& [a, city_a] : cm::STATION_TO_CITY->entries()) {
        for (const auto& [b, city_b] : cm::STATION_TO_CITY->entries()) {
            if (a != b && b.starts_with(a)) EXPECT_EQ(city_a, city_b) << a << " / " << b;
        }
    }
}

TEST(CityStations, StationTable) {
    const StationCase cases[] = {
        {"上海虹桥站", "上海"}, {"虹桥", "上海"},     {"义乌", "金华"},   {"凯里南", "黔东南"},
        {"北京南站", "北京"},   {" \u3000", ""},      {"未知站", "未知站"}, {" 杭州东\u3000", "杭州"},
        {"上海站", "上海"},     {"都匀东", "黔南"},   {"合肥南站", "合肥"}, {"苏州园区", "苏州"},
        {"", ""},               {"南京站", "南京"},
    };
    expect_cities(cases, [](const std::string& s) { return cm::station_to_city(s); });
}

TEST(CityStations, StationThenMajorCity) {
    const StationCase cases[] = {
        {"上海虹桥站", "上海"}, {"虹桥站", "上海"},   {"杭州东站", "杭州"}, {"深圳北站", "深圳"},
        {"义乌站", "金华"},     {"南京火车站", "南京"}, {"岳阳火车站", "岳阳"}, {"岳阳东站", "岳阳东"},
        {"凯里南站", "凯里南"}, {"火车站", ""},       {"站", ""},           {"合肥南站", "合肥"},
        {"石家庄北站", "石家庄"}, {"呼和浩特东站", "呼和浩特"}, {"昆山南站", "昆山南"},
        {"乌鲁木齐站", "乌鲁木齐"}, {"宜春站", "宜春"},
    };
    expect_cities(cases, [](const std::string& s) { return cm::map_station_to_city(s); });
}

TEST(CityStations, MajorCityOnly) {
    const StationCase cases[] = {
        {"杭州东站", "杭州"}, {"上海虹桥站", "上海"}, {"义乌站", "义乌"}, {"虹桥站", "虹桥"},
        {"苏州园区站", "苏州"}, {"火车站", ""},       {"合肥南站", "合肥"}, {"新石家庄站", "石家庄"},
        {"凯里南站", "凯里"}, {" 拉萨站 ", "拉萨"}, {"昆山南站", "昆山"}, {"峨眉山站", "峨眉山"},
        {"晋江站", "晋江"}, {"济南西站", "济南"}, {"淮南东站", "淮南"}, {"张家港站", "张家港"},
    };
    expect_cities(cases, [](const std::string& s) { return cm::extract_city_from_station(s); });
}

// Stations as tickets print them, named after a district, a county or an area
// of a big city: each is in its city. A county-level city's station stays
// that city's, a prefecture's name stays the prefecture, and a name no table
// knows keeps its text.
TEST(CityStations, AStationNamedAfterAnAreaOfItsCityIsInThatCity) {
    const StationCase cases[] = {
        {"汉口", "武汉"},     {"汉口站", "武汉"},     {"武昌站", "武汉"},   {"汉阳", "武汉"},
        {"流芳站", "武汉"},   {"清河站", "北京"},     {"亦庄", "北京"},     {"黄村站", "北京"},
        {"昌平北站", "北京"}, {"福田站", "深圳"},     {"光明城站", "深圳"}, {"坪山站", "深圳"},
        {"松江南站", "上海"}, {"安亭北站", "上海"},   {"金山北站", "上海"}, {"沙坪坝站", "重庆"},
        {"江津站", "重庆"},   {"丰都站", "重庆"},     {"犀浦站", "成都"},   {"双流西站", "成都"},
        {"滨海站", "天津"},   {"于家堡站", "天津"},   {"军粮城北站", "天津"}, {"塘沽站", "天津"},
        {"仙林站", "南京"},   {"江宁站", "南京"},     {"江宁西站", "南京"}, {"庄桥站", "宁波"},
        {"萧山站", "杭州"},   {"番禺站", "广州"},     {"庆盛站", "广州"},   {"章丘北站", "济南"},
        {"金州站", "大连"},   {"城阳站", "青岛"},     {"长乐站", "福州"},   {"肥东站", "合肥"},
        // County-level cities and prefectures keep their own names.
        {"昆山南站", "昆山"}, {"义乌站", "义乌"},     {"都江堰站", "都江堰"}, {"胶州北站", "胶州"},
        {"峨眉山站", "峨眉山"}, {"仙桃西站", "仙桃"}, {"朝阳站", "朝阳"},   {"中山站", "中山"},
        {"恩施站", "恩施"},   {"栖霞站", "栖霞"},     {"天门南站", "天门"}, {"三河站", "三河"},
        // Shared district names, a province's name (河北区 is 天津's, 海南区
        // 乌海's) and unknown names keep today's fallback.
        {"长安站", "长安"},   {"鼓楼站", "鼓楼"},     {"河北", "河北"},     {"海南", "海南"},
        {"未知站", "未知"},
    };
    expect_cities(cases, [](const std::string& s) { return cm::extract_city_from_station(s); });
}

// Where a ride meets a train or a plane, as ride invoices write it; stops and
// stations of other kinds are ordinary addresses. An airport written by its
// own name and a terminal mark alone is one only in its own city.
TEST(CityStations, StationsAndAirportsAmongRideAddresses) {
    struct Case {
        const char* address;
        const char* city;  // the ride's
        bool meets;
    };
    const Case cases[] = {
        {"北京南站", "北京", true},         {"北京市丰台区北京南站", "北京", true}, {"首都机场T3", "北京", true},
        {"大兴机场", "北京", true},         {"T2航站楼", "上海", true},           {"上海虹桥火车站", "上海", true},
        {"杭州东高铁站", "杭州", true},     {"北京市朝阳区建国路88号", "北京", false}, {"国贸地铁站A口", "北京", false},
        {"人民广场公交站", "上海", false},  {"中石化加油站", "北京", false},      {"京沪高速服务站", "北京", false},
        {"园区充电站", "苏州", false},      {"", "北京", false},
        {"浦东T2", "上海", true},           {"上海虹桥T2", "上海", true},         {"天府T1", "成都", true},
        {"天河T3", "武汉", true},           {"白云T2", "广州", true},
        {"天河T3", "广州", false},          {"白云T2", "贵阳", false},            {"浦东T2", "北京", false},
        {"浦东", "上海", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cm::names_station_or_airport(c.address, c.city), c.meets) << c.address << " in " << c.city;
}
