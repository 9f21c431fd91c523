#include "city_mapping/county_cities.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "util/text.h"

namespace kvr::city_mapping {
namespace {

// Today's county-level cities by province, space-separated short names
// (津市 and 芒市 keep their 市: it is part of the name), including those a
// province or the 兵团 administers directly (济源, 仙桃, 石河子).
constexpr std::pair<std::string_view, std::string_view> kCountyLevelCities[] = {
    {"河北", "辛集 晋州 新乐 遵化 迁安 滦州 武安 南宫 沙河 涿州 定州 安国 高碑店 平泉 泊头 任丘 黄骅 河间 霸州 三河 深州"},
    {"山西", "古交 高平 怀仁 介休 永济 河津 原平 侯马 霍州 孝义 汾阳"},
    {"内蒙古", "霍林郭勒 满洲里 牙克石 扎兰屯 额尔古纳 根河 丰镇 乌兰浩特 阿尔山 二连浩特 锡林浩特"},
    {"辽宁", "新民 瓦房店 庄河 海城 东港 凤城 凌海 北镇 盖州 大石桥 灯塔 调兵山 开原 北票 凌源 兴城"},
    {"吉林", "榆树 德惠 公主岭 蛟河 桦甸 舒兰 磐石 双辽 梅河口 集安 临江 扶余 洮南 大安 延吉 图们 敦化 珲春 龙井 和龙"},
    {"黑龙江", "尚志 五常 讷河 虎林 密山 铁力 同江 抚远 富锦 绥芬河 海林 宁安 穆棱 东宁 北安 五大连池 嫩江 安达 肇东 海伦 漠河"},
    {"江苏", "江阴 宜兴 新沂 邳州 溧阳 常熟 张家港 昆山 太仓 启东 如皋 海安 东台 仪征 高邮 丹阳 扬中 句容 兴化 靖江 泰兴"},
    {"浙江", "建德 余姚 慈溪 瑞安 乐清 龙港 海宁 平湖 桐乡 嵊州 诸暨 兰溪 义乌 东阳 永康 江山 温岭 临海 玉环 龙泉"},
    {"安徽", "巢湖 桐城 潜山 天长 明光 界首 宁国 广德 无为"},
    {"福建", "福清 永安 石狮 晋江 南安 漳平 邵武 武夷山 建瓯 福安 福鼎"},
    {"江西", "乐平 瑞昌 共青城 庐山 贵溪 瑞金 龙南 井冈山 丰城 樟树 高安 德兴"},
    {"山东", "胶州 平度 莱西 滕州 龙口 莱阳 莱州 招远 栖霞 海阳 青州 诸城 寿光 安丘 高密 昌邑 曲阜 邹城 新泰 肥城 荣成 "
             "乳山 乐陵 禹城 临清 邹平"},
    {"河南", "巩义 荥阳 新密 新郑 登封 舞钢 汝州 林州 卫辉 辉县 长垣 沁阳 孟州 禹州 长葛 义马 灵宝 邓州 永城 项城 济源"},
    {"湖北", "大冶 丹江口 宜都 当阳 枝江 老河口 枣阳 宜城 钟祥 京山 应城 安陆 汉川 石首 洪湖 松滋 监利 麻城 武穴 赤壁 "
             "广水 恩施 利川 仙桃 潜江 天门"},
    {"湖南", "浏阳 宁乡 醴陵 湘乡 韶山 耒阳 常宁 武冈 邵东 汨罗 临湘 津市 沅江 资兴 洪江 冷水江 涟源 吉首"},
    {"广东", "乐昌 南雄 台山 开平 鹤山 恩平 廉江 雷州 吴川 高州 化州 信宜 四会 兴宁 陆丰 阳春 英德 连州 普宁 罗定"},
    {"广西", "岑溪 东兴 桂平 北流 靖西 合山 凭祥 荔浦 平果 横州"},
    {"海南", "五指山 琼海 文昌 万宁 东方"},
    {"四川", "都江堰 彭州 邛崃 崇州 简阳 广汉 什邡 绵竹 江油 峨眉山 阆中 华蓥 万源 隆昌 射洪 西昌 康定 马尔康 会理"},
    {"贵州", "清镇 赤水 仁怀 盘州 兴义 兴仁 凯里 都匀 福泉 黔西"},
    {"云南", "安宁 宣威 腾冲 水富 澄江 楚雄 禄丰 个旧 开远 蒙自 弥勒 文山 景洪 大理 瑞丽 芒市 泸水 香格里拉"},
    {"西藏", "米林 错那"},
    {"陕西", "兴平 彬州 韩城 华阴 神木 子长 旬阳"},
    {"甘肃", "玉门 敦煌 临夏 合作 华亭"},
    {"青海", "玉树 格尔木 德令哈 茫崖 同仁"},
    {"宁夏", "灵武 青铜峡"},
    {"新疆", "昌吉 阜康 博乐 阿拉山口 库尔勒 阿克苏 库车 阿图什 喀什 和田 伊宁 奎屯 霍尔果斯 塔城 乌苏 沙湾 阿勒泰 "
             "石河子 阿拉尔 图木舒克 五家渠 北屯 铁门关 双河 可克达拉 昆玉 胡杨河 新星 白杨"},
};

// Names that are common words, brands, hospitals, streets or mountains
// elsewhere, or another city's district (栖霞区 of 南京, 开平区 of 唐山,
// 海城区 of 北海, 东港区 of 日照, 安宁区 of 兰州, 大安区 of 自贡, 昌邑区 of
// 吉林, 兴宁区 of 南宁, 鹤山区 of 鹤壁, 东兴区 of 内江, 沙湾区 of 乐山,
// 龙港区 of 葫芦岛): read only as …市.
constexpr std::string_view kNeedsShi[] = {
    "东方", "江山",   "栖霞", "开平", "海城", "东港", "安宁", "大安", "昌邑", "兴宁", "鹤山", "东兴",
    "沙湾", "龙港",   "灯塔", "沙河", "三河", "新民", "永安", "龙泉", "平湖", "临海", "瑞安", "玉环",
    "天长", "无为",   "乐平", "庐山", "瑞金", "樟树", "高碑店", "怀仁", "榆树", "磐石", "临江", "龙井",
    "安达", "海伦",   "赤壁", "天门", "津市", "阳春", "合作", "华亭", "同仁", "弥勒", "香格里拉", "凤城",
    "双河", "新星",   "白杨", "龙口", "五常", "宁安",
};

// Those of kNeedsShi that are words or brands written alone, too (东方 "the
// east", 江山, 合作, 香格里拉): a field that holds nothing else may still not
// mean the city.
constexpr std::string_view kWordsAlone[] = {
    "东方", "江山", "合作", "同仁", "香格里拉", "灯塔", "阳春", "安宁", "新星",
    "白杨", "龙井", "磐石", "瑞金", "海伦", "新民", "天长", "无为", "永安",
};

const std::vector<TextTable::Entry>& county_entries() {
    static const std::vector<TextTable::Entry> entries = [] {
        std::vector<TextTable::Entry> out;
        for (const auto& [province, names] : kCountyLevelCities)
            for (std::string_view name : util::text::split(names, " "))
                if (!name.empty()) out.emplace_back(name, province);
        return out;
    }();
    return entries;
}

}  // namespace

namespace detail {
const TextTable& county_level_cities_table() {
    static const TextTable table{std::span<const TextTable::Entry>(county_entries())};
    return table;
}
}  // namespace detail

bool county_city_needs_shi(std::string_view name) {
    return std::find(std::begin(kNeedsShi), std::end(kNeedsShi), name) != std::end(kNeedsShi);
}

bool is_county_city_field(std::string_view name) {
    return COUNTY_LEVEL_CITIES->contains(name) &&
           std::find(std::begin(kWordsAlone), std::end(kWordsAlone), name) == std::end(kWordsAlone);
}

bool is_bare_county_city(std::string_view name) {
    return COUNTY_LEVEL_CITIES->contains(name) && !county_city_needs_shi(name);
}

}  // namespace kvr::city_mapping
