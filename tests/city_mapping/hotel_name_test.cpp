#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "city_mapping/english_names.h"
#include "city_mapping/hotel_name.h"

namespace cm = kvr::city_mapping;

namespace {
struct TextCase {
    std::string input;
    std::string expected;
};
}  // namespace

TEST(HotelName, NormalizeWorkedResults) {
    const TextCase cases[] = {
        {"", "酒店"},
        {"   \u3000", "酒店"},
        {"酒店", "酒店"},
        {"北京希尔顿酒店管理有限公司", "北京希尔顿酒店"},
        {"上海市某某酒店管理有限公司", "上海市某某酒店"},
        {"北京王府井希尔顿酒店", "北京希尔顿酒店"},
        {"上海浦东酒店管理有限公司希尔顿酒店", "上海希尔顿酒店"},
        {"酒店名称:北京希尔顿酒店", "北京希尔顿酒店"},
        {"Hilton Beijing", "Hilton Beijing"},
        {"Hotel: Hilton", "Hilton"},
        {"如家酒店集团股份有限公司", "如家酒店集团"},
        {"杭州君悦酒店分公司", "杭州君悦酒店"},
        {"广州南沙大酒店分", "广州南沙大酒店"},
        {"北京某某有限公司", "北京某某"},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::normalize_hotel_name(c.input), c.expected) << c.input;
}

TEST(HotelName, NormalizeEdgeCases) {
    const TextCase cases[] = {
        // No CJK character before 公司: not a company name.
        {"公司", "公司"},
        // Only the ASCII colon makes a label.
        {"酒店名称：北京希尔顿酒店", "酒店名称：北京希尔顿酒店"},
        {"Grand   Hyatt \t Hotel", "Grand Hyatt Hotel"},
        // The city-and-brand rule looks at the untrimmed input.
        {" 北京王府井希尔顿酒店", "北京王府井希尔顿酒店"},
        // Suffixes go only as whole words.
        {"香格里拉酒店管理集团子公司", "香格里拉酒店管理集团子"},
        // A company before the hotel: the hotel stays, the city comes back.
        {"上海国际贸易中心有限公司香格里拉大酒店", "上海香格里拉大酒店"},
        // Doubled names collapse to city + brand.
        {"深圳某某酒店喜来登酒店", "深圳喜来登酒店"},
        {"成都酒店威斯汀酒店", "成都威斯汀酒店"},
        // A bare brand takes the words in front of the brand in the input.
        {"海景希尔顿度假有限公司 希尔顿酒店", "海景希尔顿酒店"},
        // The brand whose hotel stands furthest right wins.
        {"北京万豪酒店喜来登酒店分", "北京喜来登酒店"},
        {"上海东方明珠酒店", "上海东方明珠酒店"},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::normalize_hotel_name(c.input), c.expected) << c.input;
}

TEST(HotelName, NormalizeSurvivesOddBytes) {
    // Invalid UTF-8 and control bytes must not crash or loop.
    const std::string odd[] = {std::string("\xff\xfe北京\x80酒店", 12), std::string("a\0b", 3), "酒店名称:", "Hotel:"};
    for (const auto& text : odd) EXPECT_FALSE(cm::normalize_hotel_name(text).empty());
}

TEST(HotelName, CityFromHotelText) {
    const TextCase cases[] = {
        {"  ", ""},
        {"马鞍山某酒店", "马鞍山"},
        {"Hilton Beijing", "北京"},
        {"Grand Hotel", ""},
        {"北京希尔顿酒店", "北京"},
        {"Holiday Inn Shanghai Pudong", "上海"},
        {"Amoy Marriott", "厦门"},
        {"Peking Hotel", "北京"},
        // A longer romanised name is tried first.
        {"XIANGYANG HOTEL", "襄阳"},
        {"某某大酒店", ""},
        {"西双版纳景兰大酒店", "西双版纳"},
        // A street named after a city does not place the hotel; the city
        // the name writes as itself does.
        {"北京路大酒店", ""},
        {"南京西路店", ""},
        {"北京大街1号饭店", ""},
        {"广州北京路大酒店有限公司", "广州"},
        {"厦门中山路华美达酒店", "厦门"},
        {"长春重庆路店", "长春"},
        {"上海南京路大酒店", "上海"},
        {"中山市富华酒店", "中山"},
        {"哈尔滨中央大街店", "哈尔滨"},
        {"台州路桥宾馆", "台州"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cm::extract_city_from_hotel_name(c.input), c.expected) << c.input;
        EXPECT_EQ(cm::extract_city_from_text(c.input), c.expected) << c.input;
    }
}

TEST(HotelName, GenericAndCityOnlyNames) {
    struct Case {
        std::optional<std::string> name;
        bool generic;
        bool city_only;
    };
    const Case cases[] = {
        {std::nullopt, true, true},
        {"  ", true, true},
        {" 酒店 ", true, true},
        {"店", true, false},
        {"某某酒店管理有限公司", true, false},
        {"北京酒店", true, true},
        {"北京希尔顿酒店", false, false},
        {"北京饭店", false, false},
        {"哈尔滨国际会展中心酒店", false, false},
        {"上海外滩酒店", false, false},
        {"上海酒店", true, true},
        {"Beijing酒店", false, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.name.value_or("<absent>");
        EXPECT_EQ(cm::is_generic_hotel_name(c.name), c.generic) << label;
        if (c.name) {
            EXPECT_EQ(cm::is_city_only_hotel_name(*c.name), c.city_only) << label;
        }
    }
}

TEST(HotelName, CityListsAreTheSharedTables) {
    const auto& names = *cm::HOTEL_CITY_NAME_LIST;
    EXPECT_EQ(names.size(), cm::CHINESE_CITY_TO_ENGLISH->size());
    for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]);
    EXPECT_EQ(&cm::sorted_chinese_city_names(), &names);
    EXPECT_EQ(&cm::city_alias_pairs(), &*cm::HOTEL_CITY_ALIAS_LIST);
    const auto walk = cm::ENGLISH_CITY_TO_CHINESE->entries();
    ASSERT_EQ(cm::city_alias_pairs().size(), walk.size());
    for (std::size_t i = 0; i < walk.size(); ++i) EXPECT_EQ(cm::city_alias_pairs()[i], walk[i]);
}

TEST(HotelName, SameAnswersFromManyThreads) {
    const std::vector<std::string> inputs = {"北京希尔顿酒店管理有限公司", "上海浦东酒店管理有限公司希尔顿酒店",
                                             "Hilton Beijing", "杭州君悦酒店分公司", "XIANGYANG HOTEL"};
    std::vector<std::string> expected;
    for (const auto& in : inputs) expected.push_back(cm::normalize_hotel_name(in) + "|" + cm::extract_city_from_hotel_name(in));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    if (cm::normalize_hotel_name(inputs[i]) + "|" + cm::extract_city_from_hotel_name(inputs[i]) !=
                        expected[i]) {
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}
