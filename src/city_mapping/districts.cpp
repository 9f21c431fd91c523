#include "city_mapping/districts.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "city_mapping/province.h"

namespace kvr::city_mapping {
namespace {

constexpr TextTable::Entry kMunicipalDistricts[] = {
    // 北京
    {"东城区", "北京"}, {"西城区", "北京"}, {"朝阳区", "北京"}, {"丰台区", "北京"},
    {"石景山区", "北京"}, {"海淀区", "北京"}, {"门头沟区", "北京"}, {"房山区", "北京"},
    {"通州区", "北京"}, {"顺义区", "北京"}, {"昌平区", "北京"}, {"大兴区", "北京"},
    {"怀柔区", "北京"}, {"平谷区", "北京"}, {"密云区", "北京"}, {"延庆区", "北京"},
    {"崇文区", "北京"}, {"宣武区", "北京"}, {"密云县", "北京"}, {"延庆县", "北京"},
    // 天津
    {"和平区", "天津"}, {"河东区", "天津"}, {"河西区", "天津"}, {"南开区", "天津"},
    {"河北区", "天津"}, {"红桥区", "天津"}, {"东丽区", "天津"}, {"西青区", "天津"},
    {"津南区", "天津"}, {"北辰区", "天津"}, {"武清区", "天津"}, {"宝坻区", "天津"},
    {"滨海新区", "天津"}, {"宁河区", "天津"}, {"静海区", "天津"}, {"蓟州区", "天津"},
    {"塘沽区", "天津"}, {"汉沽区", "天津"}, {"大港区", "天津"}, {"宁河县", "天津"},
    {"静海县", "天津"}, {"蓟县", "天津"},
    // 上海: its districts of today come from the province table (below);
    // these are the ones merged away.
    {"闸北区", "上海"}, {"卢湾区", "上海"}, {"南汇区", "上海"}, {"崇明县", "上海"},
    // 重庆
    {"万州区", "重庆"}, {"涪陵区", "重庆"}, {"渝中区", "重庆"}, {"大渡口区", "重庆"},
    {"江北区", "重庆"}, {"沙坪坝区", "重庆"}, {"九龙坡区", "重庆"}, {"南岸区", "重庆"},
    {"北碚区", "重庆"}, {"綦江区", "重庆"}, {"大足区", "重庆"}, {"渝北区", "重庆"},
    {"巴南区", "重庆"}, {"黔江区", "重庆"}, {"长寿区", "重庆"}, {"江津区", "重庆"},
    {"合川区", "重庆"}, {"永川区", "重庆"}, {"南川区", "重庆"}, {"璧山区", "重庆"},
    {"铜梁区", "重庆"}, {"潼南区", "重庆"}, {"荣昌区", "重庆"}, {"开州区", "重庆"},
    {"梁平区", "重庆"}, {"武隆区", "重庆"}, {"城口县", "重庆"}, {"丰都县", "重庆"},
    {"垫江县", "重庆"}, {"忠县", "重庆"}, {"云阳县", "重庆"}, {"奉节县", "重庆"},
    {"巫山县", "重庆"}, {"巫溪县", "重庆"}, {"石柱土家族自治县", "重庆"},
    {"秀山土家族苗族自治县", "重庆"}, {"酉阳土家族苗族自治县", "重庆"},
    {"彭水苗族土家族自治县", "重庆"},
};

// Municipal district names that another city's district also has, with that
// city: 朝阳区 of 北京 and of 长春.
constexpr TextTable::Entry kSharedDistrictNames[] = {
    {"朝阳区", "长春"}, {"和平区", "沈阳"}, {"河东区", "临沂"}, {"通州区", "南通"},
    {"江北区", "宁波"}, {"普陀区", "舟山"}, {"宝山区", "双鸭山"},
};

// The full names of 上海's districts of today, read from the 上海 entries of
// the province table: a name with its 区 as it stands (浦东新区), a short one
// with 区 added (徐汇 -> 徐汇区) unless the table also holds it in a full form
// that begins with it (浦东 of 浦东新区).
std::vector<std::string> shanghai_district_names() {
    std::vector<std::string_view> keys;
    for (const auto& [name, province] : CITY_TO_PROVINCE->entries())
        if (province == "上海") keys.push_back(name);
    std::vector<std::string> out;
    auto add = [&](std::string name) {
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    };
    for (std::string_view key : keys) {
        if (key.ends_with("区")) {
            add(std::string(key));
            continue;
        }
        const bool written_in_full = std::any_of(keys.begin(), keys.end(), [&](std::string_view other) {
            return other.size() > key.size() && other.starts_with(key) && other.ends_with("区");
        });
        if (!written_in_full) add(std::string(key) + "区");
    }
    return out;
}

}  // namespace

namespace detail {
const TextTable& municipal_districts_table() {
    // The table's keys view these names, which live as long as the table.
    static const std::vector<std::string> shanghai = shanghai_district_names();
    static const TextTable table = [] {
        std::vector<TextTable::Entry> entries(std::begin(kMunicipalDistricts), std::end(kMunicipalDistricts));
        for (const std::string& name : shanghai) entries.emplace_back(name, "上海");
        return TextTable(entries);
    }();
    return table;
}
const TextTable& shared_district_names_table() {
    static const TextTable table{kSharedDistrictNames};
    return table;
}
}  // namespace detail

std::optional<std::string_view> municipality_of_district(std::string_view name) {
    if (is_shared_district_name(name)) return std::nullopt;
    if (const auto* city = MUNICIPAL_DISTRICTS->find(name)) return *city;
    return std::nullopt;
}

bool is_shared_district_name(std::string_view name) { return SHARED_DISTRICT_NAMES->contains(name); }

}  // namespace kvr::city_mapping
