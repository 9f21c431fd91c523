/*
 * Pins the city coordinate table and the major-city name list. Chosen rows are compared with
 * literals, the whole table is walked against range limits and the Chinese-to-English table, and
 * distances worked out from looked-up pairs are set against known ones. The last test covers name
 * order, on which a search that stops at its first hit depends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "city_mapping/coordinates.h"
#include "city_mapping/english_names.h"
#include "util/text.h"

namespace cm = kvr::city_mapping;

namespace {
// Haversine great-circle distance on a sphere of radius 6371 km; degrees become radians because
// std::sin and std::cos take radians.
double distance_km(cm::CityCoordinates a, cm::CityCoordinates b) {
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double dlat = (b.latitude - a.latitude) * kRad;
    const double dlon = (b.longitude - a.longitude) * kRad;
    const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * 6371.0 * std::asin(std::sqrt(h));
}
}  // namespace

TEST(CityCoordinates, TellingRows) {
    struct Case {
        std::string city;
        double lat, lon;
    };
    const Case cases[] = {
        {"北京", 39.9042, 116.4074}, {"上海", 31.2304, 121.4737}, {"广州", 23.1291, 113.2644},
        {"深圳", 22.5431, 114.0579}, {"三亚", 18.2528, 109.5119}, {"哈尔滨", 45.8038, 126.534},
        {"乌鲁木齐", 43.8256, 87.6168}, {"拉萨", 29.65, 91.1},     {"义乌", 29.3068, 120.0751},
    };
    for (const auto& c : cases) {
        auto got = cm::get_city_coordinates(c.city);
        ASSERT_TRUE(got) << c.city;
        EXPECT_EQ(*got, (cm::CityCoordinates{c.lat, c.lon})) << c.city;
    }
    // Lookup takes the bare name as it stands: neither 市 nor a blank is stripped, and an unlisted
    // city gives an empty result.
    for (const char* name : {"北京市", " 北京", "北京 ", "Beijing", "", "昆山"}) {
        EXPECT_FALSE(cm::get_city_coordinates(name)) << name;
    }
}

TEST(CityCoordinates, EveryCityInsideTheStatedBounds) {
    EXPECT_EQ(cm::CITY_COORDINATES->size(), 158u);
    for (const auto& [city, at] : cm::CITY_COORDINATES->entries()) {
        // The limits are rows of the table itself, 三亚 in the south, 哈尔滨 in the north and east and
        // 乌鲁木齐 in the west, so equality must pass. The two ranges do not overlap, so a swapped
        // pair fails here.
        EXPECT_GE(at.latitude, 18.2528) << city;
        EXPECT_LE(at.latitude, 45.8038) << city;
        EXPECT_GE(at.longitude, 87.6168) << city;
        EXPECT_LE(at.longitude, 126.534) << city;
        EXPECT_TRUE(cm::CHINESE_CITY_TO_ENGLISH->contains(city)) << city;
    }
    // Known road-free distances catch swapped or mistyped pairs.
    auto km = [](const char* a, const char* b) {
        return distance_km(*cm::get_city_coordinates(a), *cm::get_city_coordinates(b));
    };
    EXPECT_NEAR(km("北京", "上海"), 1068, 15);
    EXPECT_NEAR(km("广州", "深圳"), 105, 10);
    EXPECT_NEAR(km("成都", "重庆"), 267, 15);
    EXPECT_NEAR(km("南京", "合肥") , 140, 15);
    EXPECT_LT(km("苏州", "无锡"), 50);
}

TEST(CityCoordinates, MajorCityNamesLongestFirst) {
    const auto& names = *cm::MAJOR_CITY_NAMES;
    ASSERT_EQ(names.size(), 158u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 158u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.begin() + 2),
              (std::set<std::string_view>{"呼和浩特", "乌鲁木齐"}));
    for (std::size_t i = 2; i < names.size(); ++i) {
        // Indexes 2 to 13 hold three-character names, 14 to 157 two-character ones; size() would
        // count bytes instead.
        EXPECT_EQ(kvr::util::text::char_count(names[i]), i < 14 ? 3u : 2u) << names[i];
    }
    const std::string text = "从北京到石家庄";
    std::string_view first;
    // 北京 stands earlier in the text, but the three-character 石家庄 comes earlier in the list and is
    // hit first.
    for (std::string_view name : names) {
        if (text.find(name) != std::string::npos) {
            first = name;
            break;
        }
    }
    EXPECT_EQ(first, "石家庄");
}
