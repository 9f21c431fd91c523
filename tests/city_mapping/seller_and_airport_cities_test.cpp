// The readers trip detection takes its cities from, on the texts travellers'
// documents write: a dining seller's branch and its city written with 市,
// and airports by code and by name.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "city_mapping/activity_city.h"
#include "city_mapping/airports.h"
#include "city_mapping/county_cities.h"
#include "city_mapping/province.h"

namespace cm = kvr::city_mapping;

namespace {

// A chain named after one city has branches everywhere: the branch written
// after the brand, in brackets or before 分公司/分店, is where the meal was;
// a branch part that names no city gives none, never the brand's city.
TEST(SellerCity, TheBranchAfterTheBrandIsTheSellersCity) {
    struct Case {
        std::string seller;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"兰州牛肉拉面(上海徐汇店)", "上海"},
        {"北京全聚德烤鸭股份有限公司上海分公司", "上海"},
        {"南京大牌档(上海新天地店)", "上海"},
        {"重庆鸡公煲(上海静安店)", "上海"},
        {"桂林米粉(上海漕河泾店)", "上海"},
        {"兰州牛肉拉面（上海徐汇店）", "上海"},
        {"兰州牛肉拉面(北京国贸店)", "北京"},
        {"南京大牌档(北京三里屯店)", "北京"},
        {"海底捞火锅(北京王府井店)", "北京"},
        {"汕头牛肉火锅(广州天河店)", "广州"},
        {"重庆小面(汕头市龙湖店)", "汕头"},
        {"重庆小面(昆山店)", "昆山"},
        {"兰州牛肉拉面(徐汇店)", "上海"},
        {"全聚德徐汇分店", "上海"},
        {"全聚德上海分店", "上海"},
        {"北京烤鸭有限公司上海市分公司", "上海"},
        {"肯德基(上海)餐饮有限公司", "上海"},
        // A branch that names no city: no city at all.
        {"兰州牛肉拉面(国贸店)", std::nullopt},
        {"兰州牛肉拉面（国贸店）", std::nullopt},
        {"南京大牌档(新街口店)", std::nullopt},
        {"兰州拉面国贸分店", std::nullopt},
        {"北京全聚德烤鸭股份有限公司分公司", std::nullopt},
        {"南京大牌档(南京西路店)", std::nullopt},
        // Brackets that are no branch leave the name's own reading.
        {"杭州某某餐饮管理合伙企业(有限合伙)", "杭州"},
        {"麦当劳(中国)有限公司", std::nullopt},
        {"杭州知味观餐饮有限公司", "杭州"},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::seller_activity_city(c.seller), c.city) << c.seller;
}

// A chain's company is often named after the city of its head office, its
// seat in brackets, and the branch follows the company's part of the name
// (after its last 公司, or after a 店 that ends a brand) before the final
// 分公司, 分店 or 店: that branch's place is where the meal was. A street
// named after a city is no branch place, and without one the company's
// seat or its name's city stands.
TEST(SellerCity, ABranchAfterTheCompanysPartIsTheSellersCityNotItsSeat) {
    struct Case {
        std::string seller;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"海底捞(北京)餐饮有限责任公司上海第一分公司", "上海"},
        {"北京西贝餐饮管理有限公司上海徐汇店", "上海"},
        {"北京金鼎轩酒楼有限公司上海静安店", "上海"},
        {"北京全聚德烤鸭股份有限公司上海前门店", "上海"},
        {"眉州东坡餐饮管理(北京)有限公司上海分公司", "上海"},
        {"杭州外婆家餐饮有限公司上海长宁店", "上海"},
        {"北京烤鸭店上海徐汇店", "上海"},
        {"小南国(上海)餐饮管理有限公司北京国贸店", "北京"},
        {"西贝莜面村(北京)餐饮管理有限公司深圳南山第十二分店", "深圳"},
        {"成都小龙坎餐饮管理有限公司杭州市西湖区分公司", "杭州"},
        {"南京大牌档餐饮管理有限公司苏州观前店", "苏州"},
        {"杭州外婆家餐饮有限公司昆山店", "昆山"},
        // A district, an area station or an airport of a city is that city.
        {"杭州外婆家餐饮有限公司徐汇店", "上海"},
        {"北京西贝餐饮管理有限公司徐汇第二分公司", "上海"},
        {"北京金鼎轩酒楼有限公司虹桥机场店", "上海"},
        // A street named after a city, a hotel's brand, an ordinal alone or
        // a place of no city: the name is read without a branch.
        {"广州酒家集团股份有限公司北京路店", "广州"},
        {"上海国际贸易中心有限公司香格里拉大酒店", "上海"},
        {"上海小南国餐饮有限公司南京西路店", "上海"},
        {"海底捞(北京)餐饮有限责任公司第一分公司", "北京"},
        {"重庆小面(北京)餐饮管理有限公司", "北京"},
        {"北京西贝餐饮管理有限公司", "北京"},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::seller_activity_city(c.seller), c.city) << c.seller;
}

// A branch named after a district or an area of the city its company's part
// writes is in that city, though the district bears another city's name
// (朝阳 of 北京 and of 长春, 中山 of 大连), unless written as a city with 市;
// a city's name before a road word is a street, and the name's own city
// stands. A branch in another city, by its name or its district, is there.
TEST(SellerCity, ABranchNamedAfterADistrictOrAStreetOfItsCompanysCityIsInThatCity) {
    struct Case {
        std::string seller;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"北京某某餐饮有限公司朝阳大悦城店", "北京"},
        {"北京某某餐饮有限公司朝阳门店", "北京"},
        {"北京某某餐饮有限公司朝阳公园店", "北京"},
        {"北京某某餐饮有限公司朝阳区店", "北京"},
        {"北京某某餐饮有限公司通州万达店", "北京"},
        {"海底捞(北京)餐饮有限责任公司朝阳大悦城店", "北京"},
        {"北京某某餐饮管理有限公司朝阳第二分公司", "北京"},
        {"长春某某餐饮有限公司朝阳店", "长春"},
        {"大连某某餐饮有限公司中山店", "大连"},
        {"重庆某某餐饮有限公司江北店", "重庆"},
        {"宁波某某餐饮有限公司江北店", "宁波"},
        {"南京某某餐饮有限公司鼓楼店", "南京"},
        {"福州某某餐饮有限公司鼓楼店", "福州"},
        {"广州某某餐饮有限公司白云山店", "广州"},
        {"广州某某餐饮有限公司中山五路店", "广州"},
        {"广州某某餐饮有限公司中山一路店", "广州"},
        {"广州某某餐饮有限公司解放北路店", "广州"},
        {"上海某某餐饮有限公司中山东一路店", "上海"},
        {"杭州某某餐饮有限公司朝阳路店", "杭州"},
        {"武汉某某餐饮有限公司北京路店", "武汉"},
        {"西安某某餐饮有限公司长安大街店", "西安"},
        // A city's name written with 市, a longer city's name, another
        // city's branch or district: that city.
        {"北京某某餐饮有限公司朝阳市分公司", "朝阳"},
        {"北京某某餐饮有限公司朝阳市双塔店", "朝阳"},
        {"北京某某餐饮有限公司大兴安岭店", "大兴安岭"},
        {"沈阳某某餐饮有限公司朝阳店", "朝阳"},
        {"北京某某餐饮有限公司长春朝阳店", "长春"},
        {"上海某某餐饮有限公司大连中山店", "大连"},
        {"广州某某餐饮有限公司中山店", "中山"},
        {"广州某某餐饮有限公司中山石岐店", "中山"},
        {"北京某某餐饮有限公司上海徐汇店", "上海"},
        {"长春某某餐饮有限公司沈阳和平店", "沈阳"},
        {"北京某某餐饮有限公司徐汇店", "上海"},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::seller_activity_city(c.seller), c.city) << c.seller;
}

// A bracketed shop after the company's part is read as the shop written
// after it; any other bracket as before. A city's name before a numbered
// road is a street in the whole name too, with or without a company part;
// the districts that open with a road word and a city's own main street
// are still that city.
TEST(SellerCity, ABracketedShopAfterTheCompanyAndANumberedRoadAreReadAsBranchAndStreet) {
    struct Case {
        std::string seller;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"北京某某餐饮有限公司(朝阳店)", "北京"},
        {"北京某某餐饮有限公司（朝阳大悦城店）", "北京"},
        {"长春某某餐饮有限公司(朝阳店)", "长春"},
        {"大连某某餐饮有限公司(中山店)", "大连"},
        {"北京某某餐饮有限公司(上海徐汇店)", "上海"},
        {"北京某某餐饮有限公司(朝阳市双塔店)", "朝阳"},
        {"广州某某餐饮有限公司(中山五路店)", "广州"},
        {"兰州牛肉拉面(上海徐汇店)", "上海"},
        {"海底捞火锅(北京王府井店)", "北京"},
        {"肯德基(上海)", "上海"},
        {"重庆小面(北京)餐饮管理有限公司", "北京"},
        {"兰州牛肉拉面(国贸店)", std::nullopt},
        {"中山五路某某小吃店", std::nullopt},
        {"中山东一路某某小吃店", std::nullopt},
        {"中山三路某某餐厅", std::nullopt},
        {"北京路某某小吃店", std::nullopt},
        {"广州中山五路某某小吃店", "广州"},
        {"中山五路广州某某小吃店", "广州"},
        {"中山某某小吃店", "中山"},
        {"中山市某某餐饮有限公司", "中山"},
        {"朝阳市某某餐饮有限公司", "朝阳"},
        {"唐山路南区某某饭店", "唐山"},
        {"台州路桥某某餐饮", "台州"},
        {"哈尔滨道里某某饭店", "哈尔滨"},
        {"西安南大街某某餐饮店", "西安"},
        {"成都东大街某某餐饮店", "成都"},
        {"沈阳中街某某餐饮店", "沈阳"},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::seller_activity_city(c.seller), c.city) << c.seller;
    // Hotels and questions read as before.
    EXPECT_EQ(cm::hotel_activity_city("广州北京路粤海酒店"), std::optional<std::string>("广州"));
    EXPECT_EQ(cm::city_named_in_text("广州北京路粤海酒店住了几晚"), std::optional<std::string>("广州"));
}

// Every city of the program's own province table, written with 市 at the
// start of a seller's name or right after its province, is that seller's
// city; a county-level city too.
TEST(SellerCity, EveryCityOfTheTableWrittenWithShiIsTheSellersCity) {
    std::vector<std::pair<std::string, std::string>> cities;  // city, province
    for (const auto& [city, province] : cm::CITY_TO_PROVINCE->entries())
        if (!cm::is_municipality(province)) cities.emplace_back(city, province);
    for (const auto& [city, province] : cm::COUNTY_LEVEL_CITIES->entries()) cities.emplace_back(city, province);
    ASSERT_GT(cities.size(), 600u);
    std::size_t failures = 0;
    for (const auto& [city, province] : cities) {
        const std::optional<std::string> want = city;
        for (const std::string& seller : {fmt::format("{}市某某餐饮有限公司", city),
                                          fmt::format("{}{}市某某餐饮有限公司", province, city),
                                          fmt::format("{}省{}市某某餐饮有限公司", province, city)}) {
            const auto got = cm::seller_activity_city(seller);
            if (got != want && ++failures <= 20) ADD_FAILURE() << seller << " -> " << got.value_or("(none)");
        }
    }
    EXPECT_EQ(failures, 0u);
    for (std::string_view municipality : {"上海", "北京", "天津", "重庆"})
        EXPECT_EQ(cm::seller_activity_city(fmt::format("{}市某某餐饮有限公司", municipality)),
                  std::optional<std::string>(municipality));
    struct Case {
        std::string seller;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"广东省汕头市某某餐饮有限公司", "汕头"},
        {"新疆维吾尔自治区喀什市某某餐饮店", "喀什"},
        {"广西壮族自治区桂林市某某餐饮店", "桂林"},
        {"吉林省吉林市某某餐饮有限公司", "吉林"},
        {"常州市某某餐饮有限公司", "常州"},
        {"津市市某某餐饮店", "津市"},
        {"东方市某某餐饮店", "东方"},
        {"马鞍山市某某餐饮店", "马鞍山"},
        {"苏州市昆山市某某餐饮有限公司", "昆山"},
        // A market and a province alone are no city.
        {"中山市场小吃店", std::nullopt},
        {"广东省某某餐饮有限公司", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cm::seller_activity_city(c.seller), c.city) << c.seller;
}

// An airport's code and its name give one city: the county-level city an
// airport named after it lies in, the prefecture of one named after the
// prefecture. A trip's stays decide between a prefecture and the
// county-level city its airport lies in.
TEST(AirportCity, CodeAndNameGiveOneCityAndTheStaysDecideTheTripsOne) {
    struct Case {
        std::string text;
        std::optional<std::string> city;
    };
    const Case cases[] = {
        {"TCZ", "腾冲"},  {"腾冲驼峰机场", "腾冲"}, {"腾冲驼峰国际机场", "腾冲"},
        {"DNH", "敦煌"},  {"敦煌机场", "敦煌"},     {"敦煌莫高国际机场", "敦煌"},
        {"YNJ", "延吉"},  {"延吉朝阳川国际机场", "延吉"},
        {"JHG", "西双版纳"}, {"西双版纳嘎洒国际机场", "西双版纳"},
        {"JJN", "泉州"},  {"泉州晋江国际机场", "泉州"},
        {"KRL", "库尔勒"}, {"库尔勒机场", "库尔勒"},
        {"XIL", "锡林浩特"}, {"HLH", "乌兰浩特"}, {"XIC", "西昌"}, {"GOQ", "格尔木"},
        {"BSD", "保山"},  {"JGN", "嘉峪关"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cm::activity_city(c.text), c.city) << c.text;
        // A ride's address writes the airport by its name.
        if (c.text.size() > 3) EXPECT_EQ(cm::address_activity_city(c.text, std::nullopt).city, c.city) << c.text;
    }
    for (const auto& [code, city] : cm::AIRPORT_CODE_TO_CITY->entries()) {
        if (const auto prefecture = cm::airport_prefecture_city(city)) {
            EXPECT_TRUE(cm::COUNTY_LEVEL_CITIES->contains(city)) << code;
            EXPECT_EQ(cm::get_province_by_city(city), cm::get_province_by_city(*prefecture)) << code;
        }
        if (const auto county = cm::airport_county_city(city))
            EXPECT_EQ(cm::get_province_by_city(city), cm::get_province_by_city(*county)) << code;
    }

    struct TripCase {
        const char* city;
        std::vector<std::string> stayed;
        const char* on_trip;
    };
    const TripCase trips[] = {
        {"腾冲", {"腾冲"}, "腾冲"},
        {"腾冲", {"保山"}, "保山"},
        {"腾冲", {"保山", "腾冲"}, "腾冲"},
        {"腾冲", {}, "腾冲"},
        {"敦煌", {"酒泉"}, "酒泉"},
        {"延吉", {"延边"}, "延边"},
        {"西双版纳", {"景洪"}, "景洪"},
        {"西双版纳", {"西双版纳"}, "西双版纳"},
        {"西双版纳", {"大理"}, "西双版纳"},
        {"泉州", {"晋江"}, "晋江"},
        {"泉州", {"晋江", "泉州"}, "泉州"},
        {"保山", {"腾冲"}, "保山"},
        {"北京", {"上海"}, "北京"},
    };
    for (const auto& t : trips)
        EXPECT_EQ(cm::airport_city_on_trip(t.city, t.stayed), t.on_trip) << t.city << " " << t.stayed.size();
}

// Only where a city has two airports by code does a ride tell them apart: a
// text is the airport whose own name it holds last before its airport's
// word, whatever terminal marks follow; a text that does not say which, or
// a city of one airport by code, names none.
TEST(AirportCity, ATextNamesOneOfItsCitysTwoAirportsByItsOwnName) {
    struct Case {
        const char* text;
        const char* city;
        std::optional<std::string> airport;
    };
    const Case cases[] = {
        {"上海市闵行区虹桥2号航站楼", "上海", "虹桥"},
        {"上海市闵行区虹桥T2航站楼", "上海", "虹桥"},
        {"上海市长宁区虹桥国际机场T2航站楼", "上海", "虹桥"},
        {"上海虹桥T2", "上海", "虹桥"},
        {"SHA", "上海", "虹桥"},
        {" PVG ", "上海", "浦东"},
        {"浦东T2航站楼", "上海", "浦东"},
        {"上海市浦东新区浦东国际机场T2航站楼", "上海", "浦东"},
        {"北京市大兴区大兴国际机场", "北京", "大兴"},
        {"首都机场T3航站楼", "北京", "首都"},
        {"PKX", "北京", "大兴"},
        {"成都市双流区双流国际机场T2航站楼", "成都", "双流"},
        // The name nearest before the airport's word, not a road's or an
        // area's elsewhere in the text.
        {"成都市天府大道南段双流国际机场T2", "成都", "双流"},
        {"成都市双流区天府国际机场T1航站楼", "成都", "天府"},
        {"双流国际机场T2航站楼(天府大道南延线方向)", "成都", "双流"},
        {"TFU", "成都", "天府"},
        // Nothing says which.
        {"SHANGHAI", "上海", std::nullopt},
        {"T2航站楼", "上海", std::nullopt},
        {"上海", "上海", std::nullopt},
        {"NAY", "北京", std::nullopt},
        // Another city's airports are none of this city's.
        {"PEK", "上海", std::nullopt},
        {"上海虹桥", "北京", std::nullopt},
        // A city of one airport by code, however it is written.
        {"青岛流亭国际机场", "青岛", std::nullopt},
        {"TAO", "青岛", std::nullopt},
        {"广州白云国际机场T2", "广州", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cm::own_airport_of_city_named(c.text, c.city), c.airport) << c.text << " of " << c.city;
}

// A ride's address may write an airport by its own name and a terminal mark
// alone: that airport where it is one of the ride's city, never where the
// name is the city's district or another city's airport.
TEST(AirportCity, AnAirportsOwnNameWithATerminalMarkIsThatAirportOfItsCityAlone) {
    struct Case {
        const char* text;
        const char* city;
        bool airport;
        std::optional<std::string> own;  // which of the city's two
    };
    const Case cases[] = {
        {"浦东T2", "上海", true, "浦东"},
        {"上海浦东T2", "上海", true, "浦东"},
        {" 上海市浦东T1 ", "上海", true, "浦东"},
        {"虹桥T2", "上海", true, "虹桥"},
        {"上海虹桥T2", "上海", true, "虹桥"},
        {"虹桥2号航站楼", "上海", true, "虹桥"},
        {"双流T2", "成都", true, "双流"},
        {"成都双流T2", "成都", true, "双流"},
        {"天府T1", "成都", true, "天府"},
        {"首都T3", "北京", true, "首都"},
        {"天河T3", "武汉", true, std::nullopt},
        {"白云T2", "广州", true, std::nullopt},
        {"萧山t4", "杭州", true, std::nullopt},
        // A district there, another city's airport, no mark, a longer word.
        {"天河T3", "广州", false, std::nullopt},
        {"白云T2", "贵阳", false, std::nullopt},
        {"浦东T2", "北京", false, std::nullopt},
        {"浦东", "上海", false, "浦东"},
        {"浦东T", "上海", false, "浦东"},
        {"浦东TA1", "上海", false, "浦东"},
        {"天府T10", "成都", false, "天府"},
        {"天府大道T1", "成都", false, "天府"},
        {"白云大道", "广州", false, std::nullopt},
        {"T2", "上海", false, std::nullopt},
        {"浦东T2", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cm::names_airport_of_city_with_terminal(c.text, c.city), c.airport) << c.text << " of " << c.city;
        if (*c.city) EXPECT_EQ(cm::own_airport_of_city_named(c.text, c.city), c.own) << c.text << " of " << c.city;
    }
}

}  // namespace
