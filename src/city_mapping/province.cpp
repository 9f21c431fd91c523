#include "city_mapping/province.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <tuple>
#include <vector>

#include "city_mapping/county_cities.h"
#include "city_mapping/text_support.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kvr::city_mapping {
namespace {

constexpr std::string_view kMunicipalityNames[] = {"北京", "上海", "天津", "重庆"};

// Full names of the autonomous regions as addresses write them.
constexpr std::pair<std::string_view, std::string_view> kAutonomousRegions[] = {
    {"内蒙古自治区", "内蒙古"}, {"广西壮族自治区", "广西"}, {"西藏自治区", "西藏"},
    {"宁夏回族自治区", "宁夏"}, {"新疆维吾尔自治区", "新疆"}};

// City (and Shanghai district) short names to their province, grouped by
// province; after the prefecture-level cities of a province its autonomous
// prefectures, leagues and prefectures, by their short names.
constexpr TextTable::Entry kCityToProvince[] = {
    {"石家庄", "河北"},
    {"唐山", "河北"},
    {"秦皇岛", "河北"},
    {"邯郸", "河北"},
    {"邢台", "河北"},
    {"保定", "河北"},
    {"张家口", "河北"},
    {"承德", "河北"},
    {"沧州", "河北"},
    {"廊坊", "河北"},
    {"衡水", "河北"},
    {"太原", "山西"},
    {"大同", "山西"},
    {"阳泉", "山西"},
    {"长治", "山西"},
    {"晋城", "山西"},
    {"朔州", "山西"},
    {"晋中", "山西"},
    {"运城", "山西"},
    {"忻州", "山西"},
    {"临汾", "山西"},
    {"吕梁", "山西"},
    {"呼和浩特", "内蒙古"},
    {"包头", "内蒙古"},
    {"乌海", "内蒙古"},
    {"赤峰", "内蒙古"},
    {"通辽", "内蒙古"},
    {"鄂尔多斯", "内蒙古"},
    {"呼伦贝尔", "内蒙古"},
    {"巴彦淖尔", "内蒙古"},
    {"乌兰察布", "内蒙古"},
    {"锡林郭勒", "内蒙古"},
    {"兴安盟", "内蒙古"},
    {"阿拉善", "内蒙古"},
    {"沈阳", "辽宁"},
    {"大连", "辽宁"},
    {"鞍山", "辽宁"},
    {"抚顺", "辽宁"},
    {"本溪", "辽宁"},
    {"丹东", "辽宁"},
    {"锦州", "辽宁"},
    {"营口", "辽宁"},
    {"阜新", "辽宁"},
    {"辽阳", "辽宁"},
    {"盘锦", "辽宁"},
    {"铁岭", "辽宁"},
    {"朝阳", "辽宁"},
    {"葫芦岛", "辽宁"},
    {"长春", "吉林"},
    {"吉林", "吉林"},
    {"四平", "吉林"},
    {"辽源", "吉林"},
    {"通化", "吉林"},
    {"白山", "吉林"},
    {"松原", "吉林"},
    {"白城", "吉林"},
    {"延边", "吉林"},
    {"哈尔滨", "黑龙江"},
    {"齐齐哈尔", "黑龙江"},
    {"鸡西", "黑龙江"},
    {"鹤岗", "黑龙江"},
    {"双鸭山", "黑龙江"},
    {"大庆", "黑龙江"},
    {"伊春", "黑龙江"},
    {"佳木斯", "黑龙江"},
    {"七台河", "黑龙江"},
    {"牡丹江", "黑龙江"},
    {"黑河", "黑龙江"},
    {"绥化", "黑龙江"},
    {"大兴安岭", "黑龙江"},
    {"浦东", "上海"},
    {"浦东新区", "上海"},
    {"闵行", "上海"},
    {"闵行区", "上海"},
    {"普陀", "上海"},
    {"静安", "上海"},
    {"黄浦", "上海"},
    {"徐汇", "上海"},
    {"长宁", "上海"},
    {"虹口", "上海"},
    {"杨浦", "上海"},
    {"宝山", "上海"},
    {"嘉定", "上海"},
    {"松江", "上海"},
    {"青浦", "上海"},
    {"奉贤", "上海"},
    {"金山", "上海"},
    {"崇明", "上海"},
    {"南京", "江苏"},
    {"无锡", "江苏"},
    {"徐州", "江苏"},
    {"常州", "江苏"},
    {"苏州", "江苏"},
    {"南通", "江苏"},
    {"连云港", "江苏"},
    {"淮安", "江苏"},
    {"盐城", "江苏"},
    {"扬州", "江苏"},
    {"镇江", "江苏"},
    {"泰州", "江苏"},
    {"宿迁", "江苏"},
    {"杭州", "浙江"},
    {"宁波", "浙江"},
    {"温州", "浙江"},
    {"嘉兴", "浙江"},
    {"湖州", "浙江"},
    {"绍兴", "浙江"},
    {"金华", "浙江"},
    {"衢州", "浙江"},
    {"舟山", "浙江"},
    {"台州", "浙江"},
    {"丽水", "浙江"},
    {"合肥", "安徽"},
    {"芜湖", "安徽"},
    {"蚌埠", "安徽"},
    {"淮南", "安徽"},
    {"马鞍山", "安徽"},
    {"淮北", "安徽"},
    {"铜陵", "安徽"},
    {"安庆", "安徽"},
    {"黄山", "安徽"},
    {"滁州", "安徽"},
    {"阜阳", "安徽"},
    {"宿州", "安徽"},
    {"六安", "安徽"},
    {"亳州", "安徽"},
    {"池州", "安徽"},
    {"宣城", "安徽"},
    {"福州", "福建"},
    {"厦门", "福建"},
    {"莆田", "福建"},
    {"三明", "福建"},
    {"泉州", "福建"},
    {"漳州", "福建"},
    {"南平", "福建"},
    {"龙岩", "福建"},
    {"宁德", "福建"},
    {"南昌", "江西"},
    {"景德镇", "江西"},
    {"萍乡", "江西"},
    {"九江", "江西"},
    {"新余", "江西"},
    {"鹰潭", "江西"},
    {"赣州", "江西"},
    {"吉安", "江西"},
    {"宜春", "江西"},
    {"抚州", "江西"},
    {"上饶", "江西"},
    {"济南", "山东"},
    {"青岛", "山东"},
    {"淄博", "山东"},
    {"枣庄", "山东"},
    {"东营", "山东"},
    {"烟台", "山东"},
    {"潍坊", "山东"},
    {"济宁", "山东"},
    {"泰安", "山东"},
    {"威海", "山东"},
    {"日照", "山东"},
    {"临沂", "山东"},
    {"德州", "山东"},
    {"聊城", "山东"},
    {"滨州", "山东"},
    {"菏泽", "山东"},
    {"郑州", "河南"},
    {"开封", "河南"},
    {"洛阳", "河南"},
    {"平顶山", "河南"},
    {"安阳", "河南"},
    {"鹤壁", "河南"},
    {"新乡", "河南"},
    {"焦作", "河南"},
    {"濮阳", "河南"},
    {"许昌", "河南"},
    {"漯河", "河南"},
    {"三门峡", "河南"},
    {"南阳", "河南"},
    {"商丘", "河南"},
    {"信阳", "河南"},
    {"周口", "河南"},
    {"驻马店", "河南"},
    {"武汉", "湖北"},
    {"黄石", "湖北"},
    {"十堰", "湖北"},
    {"宜昌", "湖北"},
    {"襄阳", "湖北"},
    {"鄂州", "湖北"},
    {"荆门", "湖北"},
    {"孝感", "湖北"},
    {"荆州", "湖北"},
    {"黄冈", "湖北"},
    {"咸宁", "湖北"},
    {"随州", "湖北"},
    {"恩施", "湖北"},
    {"长沙", "湖南"},
    {"株洲", "湖南"},
    {"湘潭", "湖南"},
    {"衡阳", "湖南"},
    {"邵阳", "湖南"},
    {"岳阳", "湖南"},
    {"常德", "湖南"},
    {"张家界", "湖南"},
    {"益阳", "湖南"},
    {"郴州", "湖南"},
    {"永州", "湖南"},
    {"怀化", "湖南"},
    {"娄底", "湖南"},
    {"湘西", "湖南"},
    {"广州", "广东"},
    {"深圳", "广东"},
    {"韶关", "广东"},
    {"珠海", "广东"},
    {"汕头", "广东"},
    {"佛山", "广东"},
    {"江门", "广东"},
    {"湛江", "广东"},
    {"茂名", "广东"},
    {"肇庆", "广东"},
    {"惠州", "广东"},
    {"梅州", "广东"},
    {"汕尾", "广东"},
    {"河源", "广东"},
    {"阳江", "广东"},
    {"清远", "广东"},
    {"东莞", "广东"},
    {"中山", "广东"},
    {"潮州", "广东"},
    {"揭阳", "广东"},
    {"云浮", "广东"},
    {"南宁", "广西"},
    {"柳州", "广西"},
    {"桂林", "广西"},
    {"梧州", "广西"},
    {"北海", "广西"},
    {"防城港", "广西"},
    {"钦州", "广西"},
    {"贵港", "广西"},
    {"玉林", "广西"},
    {"百色", "广西"},
    {"贺州", "广西"},
    {"河池", "广西"},
    {"来宾", "广西"},
    {"崇左", "广西"},
    {"海口", "海南"},
    {"三亚", "海南"},
    {"三沙", "海南"},
    {"儋州", "海南"},
    {"琼海", "海南"},
    {"成都", "四川"},
    {"自贡", "四川"},
    {"攀枝花", "四川"},
    {"泸州", "四川"},
    {"德阳", "四川"},
    {"绵阳", "四川"},
    {"广元", "四川"},
    {"遂宁", "四川"},
    {"内江", "四川"},
    {"乐山", "四川"},
    {"南充", "四川"},
    {"眉山", "四川"},
    {"宜宾", "四川"},
    {"广安", "四川"},
    {"达州", "四川"},
    {"雅安", "四川"},
    {"巴中", "四川"},
    {"资阳", "四川"},
    {"阿坝", "四川"},
    {"甘孜", "四川"},
    {"凉山", "四川"},
    {"贵阳", "贵州"},
    {"六盘水", "贵州"},
    {"遵义", "贵州"},
    {"安顺", "贵州"},
    {"毕节", "贵州"},
    {"铜仁", "贵州"},
    {"黔西南", "贵州"},
    {"黔东南", "贵州"},
    {"黔南", "贵州"},
    {"昆明", "云南"},
    {"曲靖", "云南"},
    {"玉溪", "云南"},
    {"保山", "云南"},
    {"昭通", "云南"},
    {"丽江", "云南"},
    {"普洱", "云南"},
    {"临沧", "云南"},
    {"大理", "云南"},
    {"西双版纳", "云南"},
    {"德宏", "云南"},
    {"迪庆", "云南"},
    {"文山", "云南"},
    {"西安", "陕西"},
    {"铜川", "陕西"},
    {"宝鸡", "陕西"},
    {"咸阳", "陕西"},
    {"渭南", "陕西"},
    {"延安", "陕西"},
    {"汉中", "陕西"},
    {"榆林", "陕西"},
    {"安康", "陕西"},
    {"商洛", "陕西"},
    {"兰州", "甘肃"},
    {"嘉峪关", "甘肃"},
    {"金昌", "甘肃"},
    {"白银", "甘肃"},
    {"天水", "甘肃"},
    {"武威", "甘肃"},
    {"张掖", "甘肃"},
    {"平凉", "甘肃"},
    {"酒泉", "甘肃"},
    {"庆阳", "甘肃"},
    {"定西", "甘肃"},
    {"陇南", "甘肃"},
    {"甘南", "甘肃"},
    {"西宁", "青海"},
    {"海东", "青海"},
    {"海西", "青海"},
    {"玉树", "青海"},
    {"果洛", "青海"},
    {"银川", "宁夏"},
    {"石嘴山", "宁夏"},
    {"吴忠", "宁夏"},
    {"固原", "宁夏"},
    {"中卫", "宁夏"},
    {"乌鲁木齐", "新疆"},
    {"克拉玛依", "新疆"},
    {"吐鲁番", "新疆"},
    {"哈密", "新疆"},
    {"喀什", "新疆"},
    {"阿克苏", "新疆"},
    {"和田", "新疆"},
    {"伊犁", "新疆"},
    {"塔城", "新疆"},
    {"阿勒泰", "新疆"},
    {"博尔塔拉", "新疆"},
    {"巴音郭楞", "新疆"},
    {"拉萨", "西藏"},
    {"日喀则", "西藏"},
    {"昌都", "西藏"},
    {"林芝", "西藏"},
    {"阿里", "西藏"},
    // Outside the mainland (kOutsideMainland), where flights from here go:
    // 香港, 澳门 and 台北 by their own region, the others by their country.
    {"香港", "香港"},
    {"澳门", "澳门"},
    {"台北", "台湾"},
    {"东京", "日本"},
    {"首尔", "韩国"},
    {"新加坡", "新加坡"},
    {"曼谷", "泰国"},
};

// The regions and countries of the table's cities outside the mainland.
constexpr std::string_view kOutsideMainland[] = {"香港", "澳门", "台湾", "日本", "韩国", "新加坡", "泰国"};

const TextTable& build_municipalities() {
    static const TextTable table = [] {
        std::vector<TextTable::Entry> entries;
        for (std::string_view name : kMunicipalityNames) entries.emplace_back(name, name);
        return TextTable(entries);
    }();
    return table;
}

const TextTable& build_city_to_province() {
    static const TextTable table{std::span<const TextTable::Entry>(kCityToProvince)};
    return table;
}

// Municipality first, then the city table.
std::optional<std::string_view> lookup_province(std::string_view name) {
    if (const auto* self = MUNICIPALITIES->find(name)) return *self;
    if (const auto* province = CITY_TO_PROVINCE->find(name)) return *province;
    if (const auto* province = COUNTY_LEVEL_CITIES->find(name)) return *province;
    return std::nullopt;
}

// The name with every 市, 区 and 县 removed, wherever they stand.
std::string without_admin_suffixes(std::string_view name) {
    std::string out(name);
    detail::erase_all(out, "市");
    detail::erase_all(out, "区");
    detail::erase_all(out, "县");
    return out;
}

bool is_char(std::string_view text, const std::vector<std::size_t>& at, std::size_t i, std::string_view ch) {
    return i + 1 < at.size() && text.substr(at[i], at[i + 1] - at[i]) == ch;
}

// A Latin letter, ASCII or full-width (B, Ｂ).
bool is_letter(std::string_view ch) {
    std::size_t pos = 0;
    const auto cp = util::utf8::decode(ch, pos);
    if (!cp || pos != ch.size()) return false;
    const char32_t c = *cp;
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'\uFF21' && c <= U'\uFF3A') ||
           (c >= U'\uFF41' && c <= U'\uFF5A');
}

bool is_one_of(std::string_view text, const std::vector<std::size_t>& at, std::size_t i,
               std::initializer_list<std::string_view> chars) {
    return std::any_of(chars.begin(), chars.end(), [&](std::string_view ch) { return is_char(text, at, i, ch); });
}

// Whether the text up to byte `end` ends with a known city written without
// its 市 (鞍山, 辽宁省鞍山), what may stand before one of its districts.
bool ends_with_bare_city(std::string_view text, std::size_t end) {
    std::string_view before = text.substr(0, end);
    if (std::size_t sheng = before.rfind("省"); sheng != std::string_view::npos)
        before.remove_prefix(sheng + std::string_view("省").size());
    return !before.empty() && detail::is_known_city(before);
}

// Whether the 区 at character `i` names a part of a place, not a district: a
// residential 小区, a lettered block (B区), or an east wing (恒隆广场东区).
// A district's own name may end in 东区: one character and 东 (河东区, 铁东区)
// at the start or after a province, city or district, or either that or 东
// alone after a city's bare name (鞍山铁东区, 攀枝花东区).
bool is_part_of_a_place(std::string_view text, const std::vector<std::size_t>& at, std::size_t i) {
    if (i == 0) return false;
    const std::string_view before = text.substr(at[i - 1], at[i] - at[i - 1]);
    if (before == "小" || is_letter(before)) return true;
    if (before != "东") return false;
    const bool name_opens = i == 2 || (i >= 3 && is_one_of(text, at, i - 3, {"省", "市", "区", "县"})) ||
                            ends_with_bare_city(text, at[i - 1]) || (i >= 2 && ends_with_bare_city(text, at[i - 2]));
    return !name_opens;
}

// A province written without 省 at the start of the city part: an autonomous
// region's full name, or a short province name directly followed by one of
// its cities (广东深圳市). Gives (province, city text) or nothing.
std::optional<std::pair<std::string_view, std::string_view>> leading_province(std::string_view city_part) {
    for (const auto& [full, short_name] : kAutonomousRegions) {
        if (city_part.starts_with(full)) return std::pair{short_name, city_part.substr(full.size())};
    }
    for (std::string_view province : detail::province_names()) {
        if (!city_part.starts_with(province)) continue;
        const std::string_view rest = city_part.substr(province.size());
        // Looked up as the city itself is below: as written, then without its
        // suffixes (义乌市 is known only as 义乌).
        if (get_province_by_city(rest) == province ||
            get_province_by_city(without_admin_suffixes(rest)) == province) {
            return std::pair{province, rest};
        }
    }
    return std::nullopt;
}

}  // namespace

namespace detail {
const TextTable& municipalities_table() { return build_municipalities(); }
const TextTable& city_to_province_table() { return build_city_to_province(); }

const std::vector<std::string_view>& province_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& entry : CITY_TO_PROVINCE->entries()) {
            if (entry.second != "上海" && std::find(out.begin(), out.end(), entry.second) == out.end()) {
                out.push_back(entry.second);
            }
        }
        std::stable_sort(out.begin(), out.end(), [](std::string_view a, std::string_view b) {
            return util::text::char_count(a) > util::text::char_count(b);
        });
        return out;
    }();
    return names;
}
}  // namespace detail

std::optional<std::string_view> get_province_by_city(std::string_view name) {
    if (name == "义乌") return std::string_view("浙江");
    if (auto found = lookup_province(name)) return found;
    const std::string shortened = without_admin_suffixes(name);
    if (shortened.size() == name.size()) return std::nullopt;
    return lookup_province(shortened);
}

bool is_municipality(std::string_view name) { return MUNICIPALITIES->contains(name); }

bool is_outside_mainland(std::string_view city) {
    const auto* region = CITY_TO_PROVINCE->find(city);
    return region && std::find(std::begin(kOutsideMainland), std::end(kOutsideMainland), *region) !=
                         std::end(kOutsideMainland);
}

AddressParts extract_city_from_address(std::string_view address) {
    const std::string_view text = util::text::trim(address);
    if (text.empty()) return {"中国", "", ""};

    for (std::string_view municipality : kMunicipalityNames) {
        // 北京西路 and 重庆南路 are streets, in any city.
        if (text.starts_with(municipality) &&
            !detail::opens_with_street_named_after(municipality, text.substr(municipality.size()))) {
            std::string_view rest = text.substr(municipality.size());
            if (rest.starts_with("市")) rest.remove_prefix(std::string_view("市").size());
            return {std::string(municipality), std::string(municipality), std::string(util::text::trim(rest))};
        }
    }

    const std::vector<std::size_t> at = detail::char_offsets(text);
    const std::size_t chars = at.size() - 1;

    // Backward scan for the suffix characters 区, 县 and 市 (a 市 that opens
    // the text or follows 政/行, as in 市政府 or 行政, names no city).
    std::size_t found = 0;
    std::size_t split = 0;
    for (std::size_t i = chars; i-- > 0;) {
        // The 区 of 自治区 belongs to a province name, not to a district.
        const bool region = i >= 2 && is_char(text, at, i - 1, "治") && is_char(text, at, i - 2, "自");
        bool suffix = (is_char(text, at, i, "区") && !region && !is_part_of_a_place(text, at, i)) ||
                      is_char(text, at, i, "县");
        if (!suffix && is_char(text, at, i, "市")) {
            suffix = i != 0 && !is_char(text, at, i - 1, "政") && !is_char(text, at, i - 1, "行");
        }
        if (!suffix) continue;
        ++found;
        split = i;
        if (found == 2) break;
    }

    if (found == 0) {
        std::string province;
        if (is_char(text, at, 1, "省")) {
            province = text.substr(0, at[1]);
        } else if (is_char(text, at, 2, "省")) {
            province = text.substr(0, at[2]);
        }
        return {std::move(province), "", std::string(text)};
    }

    const std::string_view city_part = text.substr(0, at[split + 1]);
    const std::string_view remainder = text.substr(at[split + 1]);

    std::string_view province_prefix;
    std::string_view city_text = city_part;
    if (std::size_t sheng = city_part.find("省"); sheng != std::string_view::npos) {
        province_prefix = city_part.substr(0, sheng);
        city_text = city_part.substr(sheng + std::string_view("省").size());
    } else if (auto leading = leading_province(city_part)) {
        std::tie(province_prefix, city_text) = *leading;
    }

    std::string city = without_admin_suffixes(city_text);
    if (city == "浦东新") city = "浦东";

    std::string province(province_prefix);
    if (province.empty()) {
        if (auto p = get_province_by_city(city_text)) {
            province = *p;
        } else if (auto q = get_province_by_city(city)) {
            province = *q;
        }
    }
    return {std::move(province), std::move(city), std::string(remainder)};
}

}  // namespace kvr::city_mapping
