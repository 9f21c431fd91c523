#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "city_mapping/activity_city.h"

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
        // Nothing the tables know: a district of another city, a province, blank.
        {"海淀", std::nullopt}, {"西湖", std::nullopt}, {"广东", std::nullopt}, {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::activity_city(c.place), c.city) << c.place;
}
