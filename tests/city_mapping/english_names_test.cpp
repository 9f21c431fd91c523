/*
 * Pins the two city-name tables and the lookups over them. Sizes, shared addresses and walk order
 * are checked first; then romanised names are turned into Chinese, and variants are listed from
 * either language. The two directions are not inverses: several keys share a city, and a city's
 * English form may lead back to another city.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "city_mapping/english_names.h"

namespace cm = kvr::city_mapping;

TEST(CityEnglishNames, TablesAreComplete) {
    EXPECT_EQ(cm::ENGLISH_CITY_TO_CHINESE->size(), 544u);
    EXPECT_EQ(cm::CHINESE_CITY_TO_ENGLISH->size(), 461u);
    // The 544 keys reach 460 distinct cities, each present in the 461-name Chinese table, so
    // exactly one Chinese name has no key leading to it.
    std::set<std::string_view> cities;
    int mixed_case = 0;
    for (const auto& [key, city] : cm::ENGLISH_CITY_TO_CHINESE->entries()) {
        cities.insert(city);
        EXPECT_TRUE(cm::CHINESE_CITY_TO_ENGLISH->contains(city)) << city;
        // Counts lower-case letters, not keys. They matter because lookup upper-cases its input,
        // so a key holding them cannot match: neither Wuhu nor WUHU finds 芜湖 below.
        for (char ch : key) mixed_case += (ch >= 'a' && ch <= 'z') ? 1 : 0;
    }
    EXPECT_EQ(cities.size(), 460u);
    EXPECT_GT(mixed_case, 0);
    // Addresses are compared, so the accessors must hand out the shared tables and not copies.
    EXPECT_EQ(&cm::city_alias_table(), &*cm::ENGLISH_CITY_TO_CHINESE);
    EXPECT_EQ(&cm::city_to_english_table(), &*cm::CHINESE_CITY_TO_ENGLISH);
}

TEST(CityEnglishNames, WalkOrderIsFixedLongestFirst) {
    // Starting at the largest value lets the first key pass; keys of equal length may follow each
    // other, and size() counts bytes.
    std::size_t last = SIZE_MAX;
    for (const auto& entry : cm::ENGLISH_CITY_TO_CHINESE->entries()) {
        EXPECT_LE(entry.first.size(), last) << entry.first;
        last = entry.first.size();
    }
    // The walk over the Chinese names meets the mixed-case keys' cities and
    // 海东, but no key leads to 海门.
    std::set<std::string_view> walked;
    for (const auto& entry : cm::ENGLISH_CITY_TO_CHINESE->entries()) walked.insert(entry.second);
    for (const char* city : {"芜湖", "嵊州", "海东", "五家渠"}) EXPECT_TRUE(walked.contains(city)) << city;
    EXPECT_FALSE(walked.contains("海门"));
}

TEST(CityEnglishNames, RomanisedToChinese) {
    struct Case {
        std::string name;
        std::optional<std::string> city;
    };
    // Only case is folded: fuyang(ah) finds 阜阳, while the blank in FUYANG (AH) leaves it
    // unmatched. Bracketed letters separate cities spelled alike, as TAIZHOU gives 泰州 and
    // taizhou(zj) gives 台州.
    const Case cases[] = {
        {"hong kong", "香港"},    {"hongkong", "香港"},      {"hk", "香港"},        {"macau", "澳门"},
        {"amoy", "厦门"},         {"xian", "西安"},          {"FUYANG", "富阳"},     {"fuyang(ah)", "阜阳"},
        {"FUYANG (AH)", std::nullopt}, {"北京", std::nullopt}, {"Wuhu", std::nullopt}, {"WUHU", std::nullopt},
        {"BEIJING ", std::nullopt}, {"Peking", "北京"},      {"nanking", "南京"},    {"Tsingtao", "青岛"},
        {"kweilin", "桂林"},      {"mukden", "沈阳"},        {"SHIGATSE", "日喀则"}, {"canton", "广州"},
        {"TAIZHOU", "泰州"},      {"taizhou(zj)", "台州"},   {"YULIN(SX)", "榆林"},  {"suzhou", "苏州"},
        {"Tihwa", std::nullopt},  {"", std::nullopt},        {"haidong", "海东"},    {"tianjin(tiensin)", "天津"},
    };
    for (const auto& c : cases) {
        auto got = cm::english_city_to_chinese(c.name);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.city) << c.name;
    }
}

TEST(CityEnglishNames, NameVariants) {
    using V = std::vector<std::string>;
    struct Case {
        std::string city;
        V variants;
    };
    // The name as given comes first, then its counterpart if one is found. 宿州 lists Suzhou, yet
    // Suzhou lists 苏州; likewise 海门 gives HAIDONG, which leads to 海东.
    const Case cases[] = {
        {"北京", {"北京", "BEIJING"}},   {"广州", {"广州", "GUANGZHOU"}}, {"潮州", {"潮州", "CHAOSHAN"}},
        {"beijing", {"beijing", "北京"}}, {"peking", {"peking", "北京"}}, {"HONG KONG", {"HONG KONG", "香港"}},
        {"东京", {"东京"}},              {"Tokyo", {"Tokyo"}},            {"北京市", {"北京市"}},
        {" 北京", {" 北京"}},            {"北京 ", {"北京 "}},            {"", {""}},
        {"宿州", {"宿州", "Suzhou"}},    {"Suzhou", {"Suzhou", "苏州"}},  {"海门", {"海门", "HAIDONG"}},
        {"HAIDONG", {"HAIDONG", "海东"}}, {"芜湖", {"芜湖", "Wuhu"}},     {"四平", {"四平", "SPING"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::get_city_name_variants(c.city), c.variants) << c.city;
}

TEST(CityEnglishNames, OnlyCaseChanges) {
    // Upper-casing changes case only: full-width letters stay full-width.
    EXPECT_EQ(cm::english_city_to_chinese("ｂｅｉｊｉｎｇ"), std::nullopt);
    EXPECT_EQ(cm::english_city_to_chinese("HeFeI"), std::optional<std::string_view>("合肥"));
}
