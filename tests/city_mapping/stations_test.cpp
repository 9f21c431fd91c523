#include <gtest/gtest.h>

#include <string>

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
