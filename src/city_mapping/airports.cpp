#include "city_mapping/airports.h"

#include "city_mapping/county_cities.h"

#include <algorithm>
#include <iterator>

#include "util/text.h"

namespace kvr::city_mapping {
namespace {

// Grouped by province; codes whose airport or city was in doubt are left out.
// A code gives the city its airport's name reads as, so that a ticket's code
// and a ride's address name one city: an airport named after the
// county-level city it lies in gives that city (腾冲驼峰 TCZ is 腾冲, 敦煌莫高
// DNH 敦煌, 延吉朝阳川 YNJ 延吉, 锡林浩特 XIL 锡林浩特), one named after its
// prefecture gives the prefecture (西双版纳嘎洒 JHG, 德宏芒市 LUM, 泉州晋江
// JJN); 兴安盟 keeps its 盟, since 兴安 alone is also a county of 桂林.
// 揭阳潮汕 SWA lies in 揭阳.
constexpr TextTable::Entry kAirports[] = {
    // Municipalities
    {"PEK", "北京"}, {"PKX", "北京"}, {"NAY", "北京"}, {"SHA", "上海"}, {"PVG", "上海"},
    {"TSN", "天津"}, {"CKG", "重庆"}, {"WXN", "重庆"}, {"JIQ", "重庆"}, {"WSK", "重庆"}, {"CQW", "重庆"},
    // 河北, 山西, 内蒙古
    {"SJW", "石家庄"}, {"BPE", "秦皇岛"}, {"TVS", "唐山"}, {"HDG", "邯郸"}, {"ZQZ", "张家口"},
    {"CDE", "承德"}, {"XNT", "邢台"}, {"TYN", "太原"}, {"DAT", "大同"}, {"YCU", "运城"}, {"CIH", "长治"},
    {"LLV", "吕梁"}, {"WUT", "忻州"}, {"LFQ", "临汾"},
    {"HET", "呼和浩特"}, {"BAV", "包头"}, {"DSN", "鄂尔多斯"}, {"CIF", "赤峰"}, {"HLD", "呼伦贝尔"},
    {"NZH", "满洲里"}, {"TGO", "通辽"}, {"WUA", "乌海"}, {"RLK", "巴彦淖尔"}, {"UCB", "乌兰察布"},
    {"XIL", "锡林浩特"}, {"ERL", "二连浩特"}, {"HLH", "乌兰浩特"}, {"AXF", "阿拉善"}, {"EJN", "阿拉善"},
    // 辽宁, 吉林, 黑龙江
    {"SHE", "沈阳"}, {"DLC", "大连"}, {"JNZ", "锦州"}, {"DDG", "丹东"}, {"AOG", "鞍山"},
    {"CHG", "朝阳"}, {"YKH", "营口"}, {"CGQ", "长春"}, {"TNH", "通化"}, {"NBS", "白山"},
    {"YNJ", "延吉"}, {"YSQ", "松原"}, {"DBC", "白城"},
    {"HRB", "哈尔滨"}, {"MDG", "牡丹江"}, {"JMU", "佳木斯"}, {"NDG", "齐齐哈尔"}, {"HEK", "黑河"},
    {"DQA", "大庆"}, {"JXA", "鸡西"}, {"LDS", "伊春"}, {"OHE", "大兴安岭"}, {"JGD", "大兴安岭"},
    // 江苏, 浙江, 安徽
    {"NKG", "南京"}, {"WUX", "无锡"}, {"CZX", "常州"}, {"YTY", "扬州"}, {"NTG", "南通"},
    {"XUZ", "徐州"}, {"YNZ", "盐城"}, {"LYG", "连云港"}, {"HIA", "淮安"},
    {"HGH", "杭州"}, {"NGB", "宁波"}, {"WNZ", "温州"}, {"YIW", "义乌"}, {"HYN", "台州"},
    {"HSN", "舟山"}, {"JUZ", "衢州"},
    {"HFE", "合肥"}, {"TXN", "黄山"}, {"FUG", "阜阳"}, {"AQG", "安庆"}, {"JUH", "池州"},
    {"WHA", "芜湖"},
    // 福建, 江西, 山东
    {"FOC", "福州"}, {"XMN", "厦门"}, {"JJN", "泉州"}, {"WUS", "南平"}, {"LCX", "龙岩"},
    {"SQJ", "三明"},
    {"KHN", "南昌"}, {"KOW", "赣州"}, {"JDZ", "景德镇"}, {"JIU", "九江"}, {"JGS", "吉安"},
    {"YIC", "宜春"}, {"SQD", "上饶"},
    {"TNA", "济南"}, {"TAO", "青岛"}, {"YNT", "烟台"}, {"WEH", "威海"}, {"LYI", "临沂"},
    {"WEF", "潍坊"}, {"JNG", "济宁"}, {"DOY", "东营"}, {"RIZ", "日照"}, {"HZA", "菏泽"},
    // 河南, 湖北, 湖南
    {"CGO", "郑州"}, {"LYA", "洛阳"}, {"NNY", "南阳"}, {"XAI", "信阳"},
    {"WUH", "武汉"}, {"YIH", "宜昌"}, {"XFN", "襄阳"}, {"ENH", "恩施"}, {"WDS", "十堰"},
    {"SHS", "荆州"}, {"EHU", "鄂州"},
    {"CSX", "长沙"}, {"DYG", "张家界"}, {"CGD", "常德"}, {"HJJ", "怀化"}, {"HNY", "衡阳"},
    {"LLF", "永州"}, {"YYA", "岳阳"}, {"WGN", "邵阳"}, {"HCZ", "郴州"}, {"DXJ", "湘西"},
    // 广东, 广西, 海南
    {"CAN", "广州"}, {"SZX", "深圳"}, {"ZUH", "珠海"}, {"FUO", "佛山"}, {"ZHA", "湛江"},
    {"MXZ", "梅州"}, {"HUZ", "惠州"}, {"HSC", "韶关"}, {"SWA", "揭阳"},
    {"NNG", "南宁"}, {"KWL", "桂林"}, {"BHY", "北海"}, {"LZH", "柳州"}, {"WUZ", "梧州"},
    {"AEB", "百色"}, {"HCJ", "河池"}, {"YLX", "玉林"},
    {"HAK", "海口"}, {"SYX", "三亚"}, {"BAR", "琼海"},
    // 四川, 贵州, 云南, 西藏
    {"CTU", "成都"}, {"TFU", "成都"}, {"MIG", "绵阳"}, {"YBP", "宜宾"}, {"LZO", "泸州"},
    {"NAO", "南充"}, {"DAX", "达州"}, {"DZH", "达州"}, {"GYS", "广元"}, {"BZX", "巴中"},
    {"PZI", "攀枝花"}, {"XIC", "西昌"}, {"JZH", "阿坝"}, {"AHJ", "阿坝"}, {"DCY", "甘孜"}, {"KGT", "康定"},
    {"GZG", "甘孜"},
    {"KWE", "贵阳"}, {"ZYI", "遵义"}, {"WMT", "遵义"}, {"TEN", "铜仁"}, {"AVA", "安顺"}, {"BFJ", "毕节"},
    {"LPF", "六盘水"}, {"ACX", "兴义"}, {"KJH", "黔东南"}, {"HZH", "黔东南"}, {"LLB", "黔南"},
    {"KMG", "昆明"}, {"LJG", "丽江"}, {"DLU", "大理"}, {"JHG", "西双版纳"}, {"BSD", "保山"},
    {"TCZ", "腾冲"}, {"LUM", "德宏"}, {"DIG", "迪庆"}, {"SYM", "普洱"}, {"LNJ", "临沧"},
    {"ZAT", "昭通"}, {"WNH", "文山"}, {"NLH", "丽江"},
    {"LXA", "拉萨"}, {"LZY", "林芝"}, {"RKZ", "日喀则"}, {"BPX", "昌都"}, {"NGQ", "阿里"},
    // 陕西, 甘肃, 青海, 宁夏, 新疆
    {"XIY", "西安"}, {"UYN", "榆林"}, {"ENY", "延安"}, {"HZG", "汉中"}, {"AKA", "安康"},
    {"LHW", "兰州"}, {"DNH", "敦煌"}, {"JGN", "嘉峪关"}, {"YZY", "张掖"}, {"THQ", "天水"},
    {"IQN", "庆阳"}, {"JIC", "金昌"}, {"LNL", "陇南"}, {"GXH", "甘南"},
    {"XNN", "西宁"}, {"GOQ", "格尔木"}, {"HXD", "德令哈"}, {"YUS", "玉树"}, {"GMQ", "果洛"},
    {"INC", "银川"}, {"ZHY", "中卫"}, {"GYU", "固原"},
    {"URC", "乌鲁木齐"}, {"KHG", "喀什"}, {"YIN", "伊宁"}, {"KRL", "库尔勒"}, {"AKU", "阿克苏"},
    {"KCA", "库车"}, {"HTN", "和田"}, {"KRY", "克拉玛依"}, {"HMI", "哈密"}, {"TLQ", "吐鲁番"},
    {"TCG", "塔城"}, {"AAT", "阿勒泰"}, {"KJI", "阿勒泰"}, {"FYN", "阿勒泰"}, {"BPL", "博乐"},
    {"NLT", "伊犁"},
    // Outside the mainland
    {"HKG", "香港"}, {"MFM", "澳门"}, {"TPE", "台北"}, {"NRT", "东京"}, {"HND", "东京"}, {"ICN", "首尔"},
    {"SIN", "新加坡"}, {"BKK", "曼谷"},
};

// The airports of the cities the station and ride texts name most, by the
// names that follow the city's (北京首都国际机场, 西安咸阳国际机场).
constexpr TextTable::Entry kAirportNames[] = {
    {"首都", "北京"}, {"大兴", "北京"}, {"浦东", "上海"}, {"虹桥", "上海"}, {"滨海", "天津"},
    {"江北", "重庆"}, {"白云", "广州"}, {"宝安", "深圳"}, {"双流", "成都"}, {"天府", "成都"},
    {"萧山", "杭州"}, {"禄口", "南京"}, {"咸阳", "西安"}, {"长水", "昆明"}, {"天河", "武汉"},
    {"黄花", "长沙"}, {"新郑", "郑州"}, {"高崎", "厦门"}, {"胶东", "青岛"}, {"流亭", "青岛"},
    {"周水子", "大连"}, {"桃仙", "沈阳"}, {"太平", "哈尔滨"}, {"龙嘉", "长春"}, {"遥墙", "济南"},
    {"长乐", "福州"}, {"美兰", "海口"}, {"凤凰", "三亚"}, {"龙洞堡", "贵阳"}, {"吴圩", "南宁"},
    {"新桥", "合肥"}, {"昌北", "南昌"}, {"地窝堡", "乌鲁木齐"}, {"中川", "兰州"}, {"武宿", "太原"},
    {"正定", "石家庄"}, {"白塔", "呼和浩特"}, {"栎社", "宁波"}, {"龙湾", "温州"}, {"硕放", "无锡"},
    // Airports named after the county-level city they lie in, by their own
    // names (腾冲驼峰, 敦煌莫高, 延吉朝阳川), and the prefecture's 嘎洒 (JHG).
    {"驼峰", "腾冲"}, {"莫高", "敦煌"}, {"朝阳川", "延吉"}, {"嘎洒", "西双版纳"},
    // Named after a county-level city of the prefecture they serve, as
    // their codes are (JJN, JGS, WUS): 泉州晋江 is 泉州's airport.
    {"晋江", "泉州"}, {"井冈山", "吉安"}, {"武夷山", "南平"},
    // Outside the mainland, as their codes are (NRT, HND, ICN, SIN, BKK, TPE).
    {"成田", "东京"}, {"羽田", "东京"}, {"仁川", "首尔"}, {"樟宜", "新加坡"}, {"素万那普", "曼谷"},
    {"桃园", "台北"},
};

// An airport name of the table that an airport of another city bears too
// (三亚凤凰, 铜仁凤凰): read only after its city's name.
constexpr std::string_view kAirportNameOfTwoCities = "凤凰";

// The prefectures whose airport, named after the prefecture, lies in a
// county-level city that AIRPORT_NAME_TO_CITY does not name it by (西双版纳嘎洒
// lies in 景洪), with that city.
constexpr TextTable::Entry kPrefectureAirportInCountyCity[] = {
    {"西双版纳", "景洪"}, {"德宏", "芒市"}, {"迪庆", "香格里拉"},
};

// The county-level cities whose airport's code gives them (TCZ 腾冲), with the
// prefecture they lie in.
constexpr TextTable::Entry kAirportCountyCityPrefecture[] = {
    {"腾冲", "保山"},     {"敦煌", "酒泉"},   {"延吉", "延边"},     {"库尔勒", "巴音郭楞"}, {"伊宁", "伊犁"},
    {"博乐", "博尔塔拉"}, {"锡林浩特", "锡林郭勒"}, {"二连浩特", "锡林郭勒"}, {"乌兰浩特", "兴安盟"},
    {"满洲里", "呼伦贝尔"}, {"兴义", "黔西南"}, {"西昌", "凉山"},     {"康定", "甘孜"},     {"格尔木", "海西"},
    {"德令哈", "海西"},   {"库车", "阿克苏"},
};

// The airports of the cities that have two, by code, with their own names.
constexpr TextTable::Entry kTwinAirportNames[] = {
    {"PVG", "浦东"}, {"SHA", "虹桥"}, {"PEK", "首都"}, {"PKX", "大兴"}, {"CTU", "双流"}, {"TFU", "天府"},
};

// Currencies and the words of invoices and their files.
constexpr std::string_view kCurrencyAndDocumentCodes[] = {
    "CNY", "RMB", "USD", "HKD", "EUR", "JPY", "GBP", "VAT", "PDF", "OFD", "XML", "TAX",
};

bool is_code(std::string_view code) {
    return code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

namespace detail {
const TextTable& airport_code_table() {
    static const TextTable table{kAirports};
    return table;
}
const TextTable& airport_name_table() {
    static const TextTable table{kAirportNames};
    return table;
}
}  // namespace detail

std::optional<std::string_view> airport_code_city(std::string_view text) {
    const std::string_view code = util::text::trim(text);
    if (!is_code(code)) return std::nullopt;
    if (const auto* city = AIRPORT_CODE_TO_CITY->find(code)) return *city;
    return std::nullopt;
}

std::optional<std::string_view> airport_name_city(std::string_view text) {
    const std::string_view t = util::text::trim(text);
    for (const auto& [airport, city] : AIRPORT_NAME_TO_CITY->entries()) {
        if (airport == kAirportNameOfTwoCities || !t.starts_with(airport)) continue;
        if (t.substr(airport.size()).starts_with("机场") || t.substr(airport.size()).starts_with("国际机场")) return city;
    }
    return std::nullopt;
}

std::optional<std::string_view> airport_county_city(std::string_view city) {
    for (const auto& [airport, served] : AIRPORT_NAME_TO_CITY->entries())
        if (served == city && COUNTY_LEVEL_CITIES->contains(airport)) return airport;
    for (const auto& [prefecture, county] : kPrefectureAirportInCountyCity)
        if (prefecture == city) return county;
    return std::nullopt;
}

std::optional<std::string_view> airport_prefecture_city(std::string_view city) {
    for (const auto& [county, prefecture] : kAirportCountyCityPrefecture)
        if (county == city) return prefecture;
    return std::nullopt;
}

std::string_view airport_city_on_trip(std::string_view city, std::span<const std::string> stayed) {
    auto stayed_in = [&](std::string_view c) { return std::find(stayed.begin(), stayed.end(), c) != stayed.end(); };
    if (stayed_in(city)) return city;
    if (auto county = airport_county_city(city); county && stayed_in(*county)) return *county;
    if (auto prefecture = airport_prefecture_city(city); prefecture && stayed_in(*prefecture)) return *prefecture;
    return city;
}

std::optional<std::string_view> own_name_of_a_city_airport(std::string_view text) {
    const std::string_view code = util::text::trim(text);
    for (const auto& [c, name] : kTwinAirportNames)
        if (c == code) return name;
    return std::nullopt;
}

std::optional<std::string_view> own_airport_of_city_named(std::string_view text, std::string_view city) {
    const std::string_view t = util::text::trim(text);
    if (airport_code_city(t)) {
        const auto own = own_name_of_a_city_airport(t);
        if (own && *AIRPORT_CODE_TO_CITY->find(t) == city) return own;
        return std::nullopt;
    }
    std::string_view before = t;
    for (std::string_view word : {"机场", "航站楼"})
        if (const std::size_t at = before.find(word); at != std::string_view::npos) before = before.substr(0, at);
    std::optional<std::string_view> named;
    std::size_t named_at = 0;
    for (const auto& [code, own] : kTwinAirportNames) {
        if (*AIRPORT_CODE_TO_CITY->find(code) != city) continue;
        const std::size_t at = before.rfind(own);
        if (at != std::string_view::npos && (!named || at > named_at)) {
            named = own;
            named_at = at;
        }
    }
    return named;
}

namespace {

// Whether `text` opens with a terminal's mark (T2, t2, 2号航站楼) and nothing
// of a longer word or number follows the mark.
bool is_terminal_mark(std::string_view text) {
    auto digit = [](char c) { return c >= '1' && c <= '9'; };
    auto word_char = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.size() >= 2 && (text[0] == 'T' || text[0] == 't') && digit(text[1]))
        return text.size() == 2 || !word_char(text[2]);
    return !text.empty() && digit(text[0]) && text.substr(1).starts_with("号航站楼");
}

}  // namespace

bool names_airport_of_city_with_terminal(std::string_view text, std::string_view city) {
    std::string_view t = util::text::trim(text);
    if (city.empty()) return false;
    if (t.starts_with(city)) {
        t.remove_prefix(city.size());
        if (t.starts_with("市")) t.remove_prefix(std::string_view("市").size());
    }
    for (const auto& [airport, served] : AIRPORT_NAME_TO_CITY->entries())
        if (served == city && t.starts_with(airport) && is_terminal_mark(t.substr(airport.size()))) return true;
    return false;
}

bool is_currency_or_document_code(std::string_view text) {
    const std::string_view code = util::text::trim(text);
    return is_code(code) && std::find(std::begin(kCurrencyAndDocumentCodes), std::end(kCurrencyAndDocumentCodes),
                                      code) != std::end(kCurrencyAndDocumentCodes);
}

}  // namespace kvr::city_mapping
