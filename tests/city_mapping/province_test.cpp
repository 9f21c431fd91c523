/*
 * Pins the city-to-province table, the municipality set and the splitting of an address into
 * province, city and remainder. The table checks establish that keys carry no 市 and that
 * municipalities stand apart; the lookup cases then show which forms of a name are accepted. The
 * address cases rest on the same facts: a city found at the front supplies a province that the
 * text leaves out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "city_mapping/province.h"

namespace cm = kvr::city_mapping;

namespace kvr::city_mapping {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// AddressParts; a failed split then prints its three fields readably.
void PrintTo(const AddressParts& p, std::ostream* os) {
    *os << "{" << p.province << ", " << p.city << ", " << p.remainder << "}";
}
}  // namespace kvr::city_mapping

TEST(CityProvince, TablesHoldEveryCityOnce) {
    EXPECT_EQ(cm::CITY_TO_PROVINCE->size(), 348u);
    EXPECT_EQ(cm::MUNICIPALITIES->size(), 4u);
    // The municipalities are kept out of this table, so a lookup of 北京 has to be answered apart
    // from it.
    for (const auto& [city, province] : cm::CITY_TO_PROVINCE->entries()) {
        EXPECT_FALSE(cm::is_municipality(city)) << city;
        EXPECT_FALSE(city.ends_with("市")) << city;
    }
}

TEST(CityProvince, ProvinceByCity) {
    struct Case {
        std::string name;
        std::optional<std::string> province;
    };
    // A trailing 市 is accepted but a leading blank is not. 吉林 succeeds because it is also a city,
    // while 江苏, only a province, gives nothing. 朝阳 is read as the city in 辽宁, not as the district
    // of 北京.
    const Case cases[] = {
        {"义乌", "浙江"},     {"义乌市", "浙江"},    {"北京", "北京"},       {"北京市", "北京"},
        {"南京", "江苏"},     {"南京市", "江苏"},       {"朝阳", "辽宁"},       {"浦东新区", "上海"},
        {"浦东", "上海"},     {"吉林", "吉林"},         {"吉林市", "吉林"},     {"苏州工业园区", std::nullopt},
        {"市区县", std::nullopt}, {"", std::nullopt},   {" 南京", std::nullopt}, {"江苏", std::nullopt},
        {"南京省", std::nullopt}, {"乌鲁木齐", "新疆"}, {"三沙", "海南"},       {"重庆", "重庆"},
        {"闵行区", "上海"},   {"县城南京", std::nullopt},      {"呼和浩特市", "内蒙古"},
    };
    for (const auto& c : cases) {
        auto got = cm::get_province_by_city(c.name);
        // A found view is copied into a string to match the expected type; an absent result stays
        // nullopt, which differs from an empty string.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.province) << c.name;
    }
}

TEST(CityProvince, Municipalities) {
    for (const char* name : {"北京", "上海", "天津", "重庆"}) EXPECT_TRUE(cm::is_municipality(name)) << name;
    // Only the exact name counts: 北京市 is refused here although get_province_by_city accepts it.
    for (const char* name : {"北京市", "浦东", "", "南京", " 北京"}) EXPECT_FALSE(cm::is_municipality(name)) << name;
}

TEST(CityProvince, AddressSplit) {
    struct Case {
        std::string address;
        cm::AddressParts parts;
    };
    // Parts stand in the order province, city, remainder. 义乌市稠城街道 names no province, so 浙江 comes
    // from the city and 稠城街道 is left over. A municipality fills both of the first two fields. 河北省
    // has its province recognised yet stays whole in the remainder, and blank input yields 中国 with
    // the rest empty.
    const Case cases[] = {
        {"北京市朝阳区建国路1号", {"北京", "北京", "朝阳区建国路1号"}},
        {"江苏省南京市玄武区中山路1号", {"江苏", "南京", "玄武区中山路1号"}},
        {"南京市玄武区中山路1号", {"江苏", "南京", "玄武区中山路1号"}},
        {"浙江省义乌市稠城街道", {"浙江", "义乌", "稠城街道"}},
        {"义乌市稠城街道", {"浙江", "义乌", "稠城街道"}},
        {"浦东新区世纪大道100号", {"上海", "浦东", "世纪大道100号"}},
        {"吉林市船营区", {"吉林", "吉林", "船营区"}},
        {"河北省", {"河北", "", "河北省"}},
        {"黑龙江省哈尔滨", {"", "", "黑龙江省哈尔滨"}},
        {"杭州西湖", {"", "", "杭州西湖"}},
        {"市政府大楼", {"", "", "市政府大楼"}},
        {"市区县", {"", "", "县"}},
        {"", {"中国", "", ""}},
        {" \u3000\t", {"中国", "", ""}},
        {"上海虹桥站", {"上海", "上海", "虹桥站"}},
        {"北京", {"北京", "北京", ""}},
        {"\u3000重庆市 渝中区解放碑 ", {"重庆", "重庆", "渝中区解放碑"}},
        {"广东省深圳市", {"广东", "深圳", ""}},
        {"四川省成都市武侯区人民南路", {"四川", "成都", "武侯区人民南路"}},
        // Provinces written without 省: a short name before one of its cities,
        // or an autonomous region's full name.
        {"广东深圳市南山区", {"广东", "深圳", "南山区"}},
        {"吉林长春市朝阳区", {"吉林", "长春", "朝阳区"}},
        {"浙江义乌市稠城街道", {"浙江", "义乌", "稠城街道"}},
        {"广东南京市", {"", "广东南京", ""}},  // 广东 does not own 南京
        {"广西壮族自治区南宁市青秀区民族大道", {"广西", "南宁", "青秀区民族大道"}},
        {"内蒙古自治区呼和浩特市", {"内蒙古", "呼和浩特", ""}},
        {"新疆维吾尔自治区乌鲁木齐市天山区", {"新疆", "乌鲁木齐", "天山区"}},
        {"宁夏回族自治区", {"", "", "宁夏回族自治区"}},
        {"银行市场部", {"", "", "银行市场部"}},
        // A street named after a municipality is no municipality; nor is a
        // wing, a residential block or a lettered block a district.
        {"北京西路1号", {"", "", "北京西路1号"}},
        {"重庆南路200号", {"", "", "重庆南路200号"}},
        {"天津路5号", {"", "", "天津路5号"}},
        {"上海市北京西路1号", {"上海", "上海", "北京西路1号"}},
        {"北京西站", {"北京", "北京", "西站"}},
        {"南京西路恒隆广场东区", {"", "", "南京西路恒隆广场东区"}},
        {"延安路高架下小区", {"", "", "延安路高架下小区"}},
        {"中山路1号万达广场B区", {"", "", "中山路1号万达广场B区"}},
        {"杭州市西湖区文三路1号东区", {"浙江", "杭州", "西湖区文三路1号东区"}},
        {"杭州市西湖区文三路1号小区", {"浙江", "杭州", "西湖区文三路1号小区"}},
        {"杭州市西湖区文三路1号Ｃ区", {"浙江", "杭州", "西湖区文三路1号Ｃ区"}},
        // Districts whose own name ends in 东区.
        {"临沂市河东区人民大街1号", {"山东", "临沂", "河东区人民大街1号"}},
        {"河东区十一经路1号", {"", "河东", "十一经路1号"}},
        {"鞍山市铁东区", {"辽宁", "鞍山", "铁东区"}},
        {"辽宁省鞍山市铁东区胜利路", {"辽宁", "鞍山", "铁东区胜利路"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cm::extract_city_from_address(c.address), c.parts) << c.address;
    }
}
