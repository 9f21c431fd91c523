/*
 * Tells which city a district or county belongs to, from built-in lists of district names by city.
 * The municipal table joins a fixed list with the 上海 names taken from the province table, and that
 * table together with the per-city lists feeds two indexes. One index goes by full name and blanks
 * the city of a name that several cities have; the other goes by first character and keeps each
 * candidate, so that a caller can choose by context. Tables and indexes are function-local
 * statics, built on first use and constant afterwards, so the lookups may be called in any order.
 * The results are views into these tables and stay valid after the call.
 */
#include "city_mapping/districts.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "city_mapping/province.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kvr::city_mapping {
namespace {

// A place that turned from 县 into 区 stands here under both names, as 密云区 and 密云县, so either
// spelling finds 北京. Names that another city has too, such as 朝阳区, also belong here:
// kSharedDistrictNames is what makes municipality_of_district withhold them.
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

// The districts of today of every other prefecture-level city, by city,
// space-separated without their 区 (城 is 城区, 东 is 攀枝花's 东区).
constexpr std::pair<std::string_view, std::string_view> kDistrictsByCity[] = {
    // 河北
    {"石家庄", "长安 桥西 新华 井陉矿 裕华 藁城 鹿泉 栾城"},
    {"唐山", "路南 路北 古冶 开平 丰南 丰润 曹妃甸"},
    {"秦皇岛", "海港 山海关 北戴河 抚宁"},
    {"邯郸", "邯山 丛台 复兴 峰峰矿 肥乡 永年"},
    {"邢台", "襄都 信都 任泽 南和"},
    {"保定", "竞秀 莲池 满城 清苑 徐水"},
    {"张家口", "桥东 桥西 宣化 下花园 万全 崇礼"},
    {"承德", "双桥 双滦 鹰手营子矿"},
    {"沧州", "新华 运河"},
    {"廊坊", "安次 广阳"},
    {"衡水", "桃城 冀州"},
    // 山西
    {"太原", "小店 迎泽 杏花岭 尖草坪 万柏林 晋源"},
    {"大同", "新荣 平城 云冈 云州"},
    {"阳泉", "城 矿 郊"},
    {"长治", "潞州 上党 屯留 潞城"},
    {"晋城", "城"},
    {"朔州", "朔城 平鲁"},
    {"晋中", "榆次 太谷"},
    {"运城", "盐湖"},
    {"忻州", "忻府"},
    {"临汾", "尧都"},
    {"吕梁", "离石"},
    // 内蒙古
    {"呼和浩特", "新城 回民 玉泉 赛罕"},
    {"包头", "东河 昆都仑 青山 石拐 白云鄂博矿 九原"},
    {"乌海", "海勃湾 海南 乌达"},
    {"赤峰", "红山 元宝山 松山"},
    {"通辽", "科尔沁"},
    {"鄂尔多斯", "东胜 康巴什"},
    {"呼伦贝尔", "海拉尔 扎赉诺尔"},
    {"巴彦淖尔", "临河"},
    {"乌兰察布", "集宁"},
    // 辽宁
    {"沈阳", "和平 沈河 大东 皇姑 铁西 苏家屯 浑南 沈北新 于洪 辽中"},
    {"大连", "中山 西岗 沙河口 甘井子 旅顺口 金州 普兰店"},
    {"鞍山", "铁东 铁西 立山 千山"},
    {"抚顺", "新抚 东洲 望花 顺城"},
    {"本溪", "平山 溪湖 明山 南芬"},
    {"丹东", "元宝 振兴 振安"},
    {"锦州", "古塔 凌河 太和"},
    {"营口", "站前 西市 鲅鱼圈 老边"},
    {"阜新", "海州 新邱 太平 清河门 细河"},
    {"辽阳", "白塔 文圣 宏伟 弓长岭 太子河"},
    {"盘锦", "双台子 兴隆台 大洼"},
    {"铁岭", "银州 清河"},
    {"朝阳", "双塔 龙城"},
    {"葫芦岛", "连山 龙港 南票"},
    // 吉林
    {"长春", "南关 宽城 朝阳 二道 绿园 双阳 九台"},
    {"吉林", "昌邑 龙潭 船营 丰满"},
    {"四平", "铁西 铁东"},
    {"辽源", "龙山 西安"},
    {"通化", "东昌 二道江"},
    {"白山", "浑江 江源"},
    {"松原", "宁江"},
    {"白城", "洮北"},
    // 黑龙江
    {"哈尔滨", "道里 南岗 道外 平房 松北 香坊 呼兰 阿城 双城"},
    {"齐齐哈尔", "龙沙 建华 铁锋 昂昂溪 富拉尔基 碾子山 梅里斯达斡尔族"},
    {"鸡西", "鸡冠 恒山 滴道 梨树 城子河 麻山"},
    {"鹤岗", "向阳 工农 南山 兴安 东山 兴山"},
    {"双鸭山", "尖山 岭东 四方台 宝山"},
    {"大庆", "萨尔图 龙凤 让胡路 红岗 大同"},
    {"伊春", "伊美 乌翠 友好 金林"},
    {"佳木斯", "向阳 前进 东风 郊"},
    {"七台河", "新兴 桃山 茄子河"},
    {"牡丹江", "东安 阳明 爱民 西安"},
    {"黑河", "爱辉"},
    {"绥化", "北林"},
    // 江苏
    {"南京", "玄武 秦淮 建邺 鼓楼 浦口 栖霞 雨花台 江宁 六合 溧水 高淳"},
    {"无锡", "锡山 惠山 滨湖 梁溪 新吴"},
    {"徐州", "鼓楼 云龙 贾汪 泉山 铜山"},
    {"常州", "天宁 钟楼 新北 武进 金坛"},
    {"苏州", "虎丘 吴中 相城 姑苏 吴江"},
    {"南通", "崇川 通州 海门"},
    {"连云港", "连云 海州 赣榆"},
    {"淮安", "淮安 淮阴 清江浦 洪泽"},
    {"盐城", "亭湖 盐都 大丰"},
    {"扬州", "广陵 邗江 江都"},
    {"镇江", "京口 润州 丹徒"},
    {"泰州", "海陵 高港 姜堰"},
    {"宿迁", "宿城 宿豫"},
    // 浙江
    {"杭州", "上城 拱墅 西湖 滨江 萧山 余杭 富阳 临安 临平 钱塘"},
    {"宁波", "海曙 江北 北仑 镇海 鄞州 奉化"},
    {"温州", "鹿城 龙湾 瓯海 洞头"},
    {"嘉兴", "南湖 秀洲"},
    {"湖州", "吴兴 南浔"},
    {"绍兴", "越城 柯桥 上虞"},
    {"金华", "婺城 金东"},
    {"衢州", "柯城 衢江"},
    {"舟山", "定海 普陀"},
    {"台州", "椒江 黄岩 路桥"},
    {"丽水", "莲都"},
    // 安徽
    {"合肥", "瑶海 庐阳 蜀山 包河"},
    {"芜湖", "镜湖 鸠江 弋江 湾沚 繁昌"},
    {"蚌埠", "龙子湖 蚌山 禹会 淮上"},
    {"淮南", "大通 田家庵 谢家集 八公山 潘集"},
    {"马鞍山", "花山 雨山 博望"},
    {"淮北", "杜集 相山 烈山"},
    {"铜陵", "铜官 义安 郊"},
    {"安庆", "迎江 大观 宜秀"},
    {"黄山", "屯溪 黄山 徽州"},
    {"滁州", "琅琊 南谯"},
    {"阜阳", "颍州 颍东 颍泉"},
    {"宿州", "埇桥"},
    {"六安", "金安 裕安 叶集"},
    {"亳州", "谯城"},
    {"池州", "贵池"},
    {"宣城", "宣州"},
    // 福建
    {"福州", "鼓楼 台江 仓山 马尾 晋安 长乐"},
    {"厦门", "思明 海沧 湖里 集美 同安 翔安"},
    {"莆田", "城厢 涵江 荔城 秀屿"},
    {"三明", "三元 沙县"},
    {"泉州", "鲤城 丰泽 洛江 泉港"},
    {"漳州", "芗城 龙文 龙海 长泰"},
    {"南平", "延平 建阳"},
    {"龙岩", "新罗 永定"},
    {"宁德", "蕉城"},
    // 江西
    {"南昌", "东湖 西湖 青云谱 青山湖 新建 红谷滩"},
    {"景德镇", "昌江 珠山"},
    {"萍乡", "安源 湘东"},
    {"九江", "濂溪 浔阳 柴桑"},
    {"新余", "渝水"},
    {"鹰潭", "月湖 余江"},
    {"赣州", "章贡 南康 赣县"},
    {"吉安", "吉州 青原"},
    {"宜春", "袁州"},
    {"抚州", "临川 东乡"},
    {"上饶", "信州 广丰 广信"},
    // 山东
    {"济南", "历下 市中 槐荫 天桥 历城 长清 章丘 济阳 莱芜 钢城"},
    {"青岛", "市南 市北 黄岛 崂山 李沧 城阳 即墨"},
    {"淄博", "淄川 张店 博山 临淄 周村"},
    {"枣庄", "市中 薛城 峄城 台儿庄 山亭"},
    {"东营", "东营 河口 垦利"},
    {"烟台", "芝罘 福山 牟平 莱山 蓬莱"},
    {"潍坊", "潍城 寒亭 坊子 奎文"},
    {"济宁", "任城 兖州"},
    {"泰安", "泰山 岱岳"},
    {"威海", "环翠 文登"},
    {"日照", "东港 岚山"},
    {"临沂", "兰山 罗庄 河东"},
    {"德州", "德城 陵城"},
    {"聊城", "东昌府 茌平"},
    {"滨州", "滨城 沾化"},
    {"菏泽", "牡丹 定陶"},
    // 河南
    {"郑州", "中原 二七 管城回族 金水 上街 惠济"},
    {"开封", "龙亭 顺河回族 鼓楼 禹王台 祥符"},
    {"洛阳", "老城 西工 瀍河回族 涧西 洛龙 偃师 孟津"},
    {"平顶山", "新华 卫东 石龙 湛河"},
    {"安阳", "文峰 北关 殷都 龙安"},
    {"鹤壁", "鹤山 山城 淇滨"},
    {"新乡", "红旗 卫滨 凤泉 牧野"},
    {"焦作", "解放 中站 马村 山阳"},
    {"濮阳", "华龙"},
    {"许昌", "魏都 建安"},
    {"漯河", "源汇 郾城 召陵"},
    {"三门峡", "湖滨 陕州"},
    {"南阳", "宛城 卧龙"},
    {"商丘", "梁园 睢阳"},
    {"信阳", "浉河 平桥"},
    {"周口", "川汇 淮阳"},
    {"驻马店", "驿城"},
    // 湖北
    {"武汉", "江岸 江汉 硚口 汉阳 武昌 青山 洪山 东西湖 汉南 蔡甸 江夏 黄陂 新洲"},
    {"黄石", "黄石港 西塞山 下陆 铁山"},
    {"十堰", "茅箭 张湾 郧阳"},
    {"宜昌", "西陵 伍家岗 点军 猇亭 夷陵"},
    {"襄阳", "襄城 樊城 襄州"},
    {"鄂州", "梁子湖 华容 鄂城"},
    {"荆门", "东宝 掇刀"},
    {"孝感", "孝南"},
    {"荆州", "沙市 荆州"},
    {"黄冈", "黄州"},
    {"咸宁", "咸安"},
    {"随州", "曾都"},
    // 湖南
    {"长沙", "芙蓉 天心 岳麓 开福 雨花 望城"},
    {"株洲", "荷塘 芦淞 石峰 天元 渌口"},
    {"湘潭", "雨湖 岳塘"},
    {"衡阳", "珠晖 雁峰 石鼓 蒸湘 南岳"},
    {"邵阳", "双清 大祥 北塔"},
    {"岳阳", "岳阳楼 云溪 君山"},
    {"常德", "武陵 鼎城"},
    {"张家界", "永定 武陵源"},
    {"益阳", "资阳 赫山"},
    {"郴州", "北湖 苏仙"},
    {"永州", "零陵 冷水滩"},
    {"怀化", "鹤城"},
    {"娄底", "娄星"},
    // 广东
    {"广州", "荔湾 越秀 海珠 天河 白云 黄埔 番禺 花都 南沙 从化 增城"},
    {"韶关", "武江 浈江 曲江"},
    {"深圳", "罗湖 福田 南山 宝安 龙岗 盐田 龙华 坪山 光明"},
    {"珠海", "香洲 斗门 金湾"},
    {"汕头", "龙湖 金平 濠江 潮阳 潮南 澄海"},
    {"佛山", "禅城 南海 顺德 三水 高明"},
    {"江门", "蓬江 江海 新会"},
    {"湛江", "赤坎 霞山 坡头 麻章"},
    {"茂名", "茂南 电白"},
    {"肇庆", "端州 鼎湖 高要"},
    {"惠州", "惠城 惠阳"},
    {"梅州", "梅江 梅县"},
    {"汕尾", "城"},
    {"河源", "源城"},
    {"阳江", "江城 阳东"},
    {"清远", "清城 清新"},
    {"潮州", "湘桥 潮安"},
    {"揭阳", "榕城 揭东"},
    {"云浮", "云城 云安"},
    // 广西
    {"南宁", "兴宁 青秀 江南 西乡塘 良庆 邕宁 武鸣"},
    {"柳州", "城中 鱼峰 柳南 柳北 柳江"},
    {"桂林", "秀峰 叠彩 象山 七星 雁山 临桂"},
    {"梧州", "万秀 长洲 龙圩"},
    {"北海", "海城 银海 铁山港"},
    {"防城港", "港口 防城"},
    {"钦州", "钦南 钦北"},
    {"贵港", "港北 港南 覃塘"},
    {"玉林", "玉州 福绵"},
    {"百色", "右江 田阳"},
    {"贺州", "八步 平桂"},
    {"河池", "金城江 宜州"},
    {"来宾", "兴宾"},
    {"崇左", "江州"},
    // 海南
    {"海口", "秀英 龙华 琼山 美兰"},
    {"三亚", "海棠 吉阳 天涯 崖州"},
    {"三沙", "西沙 南沙"},
    // 四川
    {"成都", "锦江 青羊 金牛 武侯 成华 龙泉驿 青白江 新都 温江 双流 郫都 新津"},
    {"自贡", "自流井 贡井 大安 沿滩"},
    {"攀枝花", "东 西 仁和"},
    {"泸州", "江阳 纳溪 龙马潭"},
    {"德阳", "旌阳 罗江"},
    {"绵阳", "涪城 游仙 安州"},
    {"广元", "利州 昭化 朝天"},
    {"遂宁", "船山 安居"},
    {"内江", "市中 东兴"},
    {"乐山", "市中 沙湾 五通桥 金口河"},
    {"南充", "顺庆 高坪 嘉陵"},
    {"眉山", "东坡 彭山"},
    {"宜宾", "翠屏 南溪 叙州"},
    {"广安", "广安 前锋"},
    {"达州", "通川 达川"},
    {"雅安", "雨城 名山"},
    {"巴中", "巴州 恩阳"},
    {"资阳", "雁江"},
    // 贵州
    {"贵阳", "南明 云岩 花溪 乌当 白云 观山湖"},
    {"六盘水", "钟山 水城"},
    {"遵义", "红花岗 汇川 播州"},
    {"安顺", "西秀 平坝"},
    {"毕节", "七星关"},
    {"铜仁", "碧江 万山"},
    // 云南
    {"昆明", "五华 盘龙 官渡 西山 东川 呈贡 晋宁"},
    {"曲靖", "麒麟 沾益 马龙"},
    {"玉溪", "红塔 江川"},
    {"保山", "隆阳"},
    {"昭通", "昭阳"},
    {"丽江", "古城"},
    {"普洱", "思茅"},
    {"临沧", "临翔"},
    // 西藏
    {"拉萨", "城关 堆龙德庆 达孜"},
    {"日喀则", "桑珠孜"},
    {"昌都", "卡若"},
    {"林芝", "巴宜"},
    {"山南", "乃东"},
    {"那曲", "色尼"},
    // 陕西
    {"西安", "新城 碑林 莲湖 灞桥 未央 雁塔 阎良 临潼 长安 高陵 鄠邑"},
    {"铜川", "王益 印台 耀州"},
    {"宝鸡", "渭滨 金台 陈仓 凤翔"},
    {"咸阳", "秦都 杨陵 渭城"},
    {"渭南", "临渭 华州"},
    {"延安", "宝塔 安塞"},
    {"汉中", "汉台 南郑"},
    {"榆林", "榆阳 横山"},
    {"安康", "汉滨"},
    {"商洛", "商州"},
    // 甘肃
    {"兰州", "城关 七里河 西固 安宁 红古"},
    {"金昌", "金川"},
    {"白银", "白银 平川"},
    {"天水", "秦州 麦积"},
    {"武威", "凉州"},
    {"张掖", "甘州"},
    {"平凉", "崆峒"},
    {"酒泉", "肃州"},
    {"庆阳", "西峰"},
    {"定西", "安定"},
    {"陇南", "武都"},
    // 青海
    {"西宁", "城东 城中 城西 城北 湟中"},
    {"海东", "乐都 平安"},
    // 宁夏
    {"银川", "兴庆 西夏 金凤"},
    {"石嘴山", "大武口 惠农"},
    {"吴忠", "利通 红寺堡"},
    {"固原", "原州"},
    {"中卫", "沙坡头"},
    // 新疆
    {"乌鲁木齐", "天山 沙依巴克 新市 水磨沟 头屯河 达坂城 米东"},
    {"克拉玛依", "独山子 克拉玛依 白碱滩 乌尔禾"},
    {"吐鲁番", "高昌"},
    {"哈密", "伊州"},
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
    // All the 上海 names are gathered before any is judged, because whether a short name gets its 区
    // depends on the other names, wherever they stand in the table.
    std::vector<std::string_view> keys;
    for (const auto& [name, province] : CITY_TO_PROVINCE->entries())
        if (province == "上海") keys.push_back(name);
    std::vector<std::string> out;
    // Adds a name once. If the province table holds both 徐汇 and 徐汇区, the two lead to the same full
    // name.
    auto add = [&](std::string name) {
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    };
    for (std::string_view key : keys) {
        if (key.ends_with("区")) {
            add(std::string(key));
            continue;
        }
        // Looks for a longer key that starts with this one and ends in 区. For 浦东 (6 bytes) that is
        // 浦东新区 (12 bytes), so 浦东 is dropped; without this test the list would gain 浦东区, which is
        // no district.
        const bool written_in_full = std::any_of(keys.begin(), keys.end(), [&](std::string_view other) {
            return other.size() > key.size() && other.starts_with(key) && other.ends_with("区");
        });
        if (!written_in_full) add(std::string(key) + "区");
    }
    return out;
}

}  // namespace

namespace detail {
// Building this table reads CITY_TO_PROVINCE, so the building of the province table must not call
// back into this one: it would re-enter the initialisation of a static that is still running.
const TextTable& municipal_districts_table() {
    // The table's keys view these names, which live as long as the table.
    static const std::vector<std::string> shanghai = shanghai_district_names();
    // Must stay below the names it views: statics are destroyed in reverse order, so the strings
    // outlive the table. The entries take views of the strings in the static vector; a loop over a
    // temporary copy of them would leave the keys dangling.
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

// Relies on the hand-kept shared list and does not look at kDistrictsByCity. When a city there
// gains a district whose full name a municipality also has, the name must be entered in
// kSharedDistrictNames as well, or this function goes on answering with the municipality.
std::optional<std::string_view> municipality_of_district(std::string_view name) {
    // Has to come before the lookup: 朝阳区 is in the municipal table too, and find alone would
    // answer 北京 although 长春 has one.
    if (is_shared_district_name(name)) return std::nullopt;
    if (const auto* city = MUNICIPAL_DISTRICTS->find(name)) return *city;
    return std::nullopt;
}

// Covers only clashes with a municipality. 鼓楼区, which 南京, 徐州, 开封 and 福州 have, is false here,
// though city_of_district gives nothing for it.
bool is_shared_district_name(std::string_view name) { return SHARED_DISTRICT_NAMES->contains(name); }

namespace {

// Every district of today by its full name, with the one city that has it;
// empty for a name two or more cities have.
const std::unordered_map<std::string, std::string_view>& district_cities() {
    // The keys are owned strings because the full names are put together here by adding 区; the
    // cities can be views, since they point into data that lasts as long as the program.
    static const auto cities = [] {
        std::unordered_map<std::string, std::string_view> out;
        // The first city to bring a name is stored, and a different one blanks it. 新华区 is first
        // 石家庄, then 沧州 empties it, and 平顶山 finds an empty city, which also differs, so it stays
        // empty. The same name twice for one city changes nothing.
        auto add = [&](std::string name, std::string_view city) {
            auto [it, fresh] = out.try_emplace(std::move(name), city);
            if (!fresh && it->second != city) it->second = {};
        };
        for (const auto& [city, names] : kDistrictsByCity)
            for (std::string_view name : util::text::split(names, " "))
                if (!name.empty()) add(std::string(name) + "区", city);
        // Counties are left out, so 密云县 is unknown to this index, while former districts such as
        // 宣武区 come in with the current ones. This pass also finds the clashes between a
        // municipality and another city: 朝阳区 was stored for 长春 and is blanked when 北京 brings it.
        for (const auto& [name, city] : MUNICIPAL_DISTRICTS->entries())
            if (name.ends_with("区")) add(std::string(name), city);
        return out;
    }();
    return cities;
}

}  // namespace

std::optional<std::string_view> city_of_district(std::string_view name) {
    const auto& cities = district_cities();
    const auto it = cities.find(std::string(name));
    // An unknown name and a name of several cities both give nothing; is_district_name tells the
    // two apart.
    if (it == cities.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Looks at the key alone, so a name whose city was blanked still counts.
bool is_district_name(std::string_view name) { return district_cities().contains(std::string(name)); }

namespace {

// Each city's districts of today and its municipality's counties, by their
// full names and by their short ones of two characters or more, by their
// first character, longest first.
struct NamedDistrict {
    // The full or the short form, as a text may write it. Its size in bytes is the length that
    // districts_at_start reports.
    std::string name;
    std::string_view city;
};
// Unlike district_cities, this keeps a name once for each city that has it: 朝阳 is listed under 朝
// for 长春 and again for 北京.
const std::unordered_map<std::string, std::vector<NamedDistrict>>& districts_by_first_char() {
    static const auto by_first = [] {
        std::unordered_map<std::string, std::vector<NamedDistrict>> out;
        auto put = [&](std::string_view name, std::string_view city) {
            std::size_t end = 0;
            // Moves end past the first character, so the key is that whole character (3 bytes for
            // a common Chinese one) and not a single byte.
            util::utf8::decode(name, end);
            out[std::string(name.substr(0, end))].push_back({std::string(name), city});
        };
        auto add = [&](std::string_view full, std::string_view city) {
            put(full, city);
            // 新区 must be tried before 区, because 浦东新区 ends with both and would otherwise be
            // shortened to 浦东新 instead of 浦东. The loop stops at the first suffix that fits, so a
            // name gets at most one short form.
            for (std::string_view suffix : {"新区", "区", "县"}) {
                if (!full.ends_with(suffix)) continue;
                const std::string_view short_name = full.substr(0, full.size() - suffix.size());
                // One character is too little to tell a district by: 忠县 and 攀枝花's 东区 are listed in
                // full only, or any text that begins with 忠 or 东 would match.
                if (util::text::char_count(short_name) >= 2) put(short_name, city);
                break;
            }
        };
        for (const auto& [city, districts] : kDistrictsByCity)
            for (std::string_view name : util::text::split(districts, " "))
                if (!name.empty()) add(std::string(name) + "区", city);
        // Counties are taken in here, unlike in district_cities, so 密云县 and its short form 密云 can
        // both be found.
        for (const auto& [name, city] : MUNICIPAL_DISTRICTS->entries()) add(name, city);
        // Sorting by byte length puts 朝阳区 (9) before 朝阳 (6). The sort is stable, so equal lengths
        // keep the order in which they were added, the per-city lists before the municipal table:
        // 长春 comes before 北京 for 朝阳区.
        for (auto& [first, list] : out)
            std::stable_sort(list.begin(), list.end(), [](const NamedDistrict& a, const NamedDistrict& b) {
                return a.name.size() > b.name.size();
            });
        return out;
    }();
    return by_first;
}

}  // namespace

// A text can match the same district twice, in full and in short. 朝阳区建国路 gives 长春 and 北京 with
// length 9, then both again with length 6, so a caller that wants the longest reading takes the
// entries that share the first one's length.
std::vector<DistrictAtStart> districts_at_start(std::string_view text) {
    std::vector<DistrictAtStart> out;
    std::size_t end = 0;
    // An empty text is not decoded; end stays 0, the key is empty, no list has that key, and the
    // result is empty.
    if (!text.empty()) util::utf8::decode(text, end);
    const auto& by_first = districts_by_first_char();
    const auto it = by_first.find(std::string(text.substr(0, end)));
    if (it == by_first.end()) return out;
    // The list is already sorted, so the matches come out longest first without a sort here.
    for (const NamedDistrict& d : it->second)
        if (text.starts_with(d.name)) out.push_back({d.city, d.name.size()});
    return out;
}

}  // namespace kvr::city_mapping
