/*
 * Pins down how Chinese travel questions are read: tables pair a question with the yes/no, text,
 * enum or city it must give. Loops feed rows to free functions with EXPECT_EQ, EXPECT_TRUE or
 * EXPECT_FALSE and stream the question, so a failing row names itself and later rows still run. No
 * state is shared between tests, and rows can be added in any order. Many rows come in near pairs
 * that differ by a word, a bracket or one character; such a pair marks a border, so read both
 * halves before changing either rule.
 */
#include "ai/query/city_extraction.h"
#include "ai/query/word_tests.h"

#include <gtest/gtest.h>

#include <string>

namespace kvr::ai::query {
namespace {

// Row for the yes/no tables. It borrows the text instead of copying it, so a row built from a
// std::string needs that string to outlive the loop.
struct BoolCase {
  const char* text;
  bool expected;
};

// The function accepts more than its name says: a bare "VS" counts, while 上次 (last time) does not.
TEST(TimeWordTests, RelativeTimeWord) {
  // Digits need a date shape around them. 2024/5 passes, and so does "2024 - 05" with blanks
  // around the dash, but the plain run 12306 stays false.
  for (const auto& c : std::initializer_list<BoolCase>{{"上次出差住的酒店", false},
                                                       {"3号那天的发票", true},
                                                       {"2024/5的出差", true},
                                                       {"Q2对比", true},
                                                       {"12306", false},
                                                       {"2024 - 05", true},
                                                       {"VS", true}})
    EXPECT_EQ(has_relative_time_word(c.text), c.expected) << c.text;
}

// A long-trip question needs the trip word 出差 beside the hint of length: 没回家的几天 has the hint
// without it and is false.
TEST(TimeWordTests, LongTripQuestion) {
  // The unit decides for 超过: 10天 is a duration and passes, 500元 is an amount and fails. A note in
  // trailing fullwidth brackets carries no weight, so 没回家 counts in the body but not inside the
  // note.
  for (const auto& c : std::initializer_list<BoolCase>{{"出差没回家多少天", true},
                                                       {"连续出差的记录", true},
                                                       {"出差超过10天的有哪些", true},
                                                       {"出差超过500元", false},
                                                       {"没回家的几天", false},
                                                       {"出差统计（没回家）", false},
                                                       {"出差没回家（统计）", true}})
    EXPECT_EQ(is_long_trip_question(c.text), c.expected) << c.text;
}

// One note is removed, and it must close the text: A（x）B（y） loses （y） and keeps （x）. A text that
// is nothing but a note comes back whole, so （全部） does not turn into an empty string. ASCII
// brackets are left alone.
TEST(TimeWordTests, StripTrailingNote) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::initializer_list<Case>{{"广州酒店（含水单）", "广州酒店"},
                                                   {"（全部）", "（全部）"},
                                                   {"酒店（一）明细", "酒店（一）明细"},
                                                   {"A（x）B（y）", "A（x）B"},
                                                   {"广州酒店(含水单)", "广州酒店(含水单)"}})
    EXPECT_EQ(strip_trailing_fullwidth_note(c.in), c.out) << c.in;
}

TEST(ContextWordTests, ExplicitTimeHintAndComparison) {
  // A number needs its unit to be an explicit time: 2024年 passes and 2024 does not. A blank before
  // 月 is tolerated, as in "2024-5 月", while the lowercase quarter q1 is not taken.
  for (const auto& c : std::initializer_list<BoolCase>{
           {"上个月的酒店", true}, {"2024年", true}, {"2024-5 月", true}, {"2024", false}, {"q1 花费", false}, {"3月", true}})
    EXPECT_EQ(has_explicit_time_hint(c.text), c.expected) << c.text;
  // Both marks are required, and 对比 has to lead: with 对比 at the end, or with 和 in place of VS, the
  // answer is false. Leading blanks, mixed case such as Vs and a trailing note do not matter.
  for (const auto& c : std::initializer_list<BoolCase>{
           {"对比 上海 VS 北京", true}, {"上海 vs 北京 对比", false}, {"对比上海和北京", false}, {"  对比 a Vs b（注）", true}})
    EXPECT_EQ(is_explicit_vs_comparison(c.text), c.expected) << c.text;
}

// Tells which of the two hotel documents, folio (水单) or invoice (发票), a question says is missing.
// Naming them without a negation gives nullopt.
TEST(ContextWordTests, FolioInvoiceCondition) {
  using C = HotelDocumentCondition;
  struct Case {
    const char* text;
    std::optional<C> expected;
  };
  // The negation belongs to the document right after it: 没有水单只有发票 is missing_folio, although 发票 is
  // named too. When both are negated neither single condition fits, so the result is nullopt.
  for (const auto& c : std::initializer_list<Case>{{"哪些酒店没有水单", C::missing_folio},
                                                   {"只有水单没有发票的住宿", C::missing_invoice},
                                                   {"水单", std::nullopt},
                                                   {"有水单的发票", std::nullopt},
                                                   {"没有水单也没有发票的酒店", std::nullopt},
                                                   {"没有水单只有发票的酒店", C::missing_folio},
                                                   {"缺少发票的水单", C::missing_invoice}})
    EXPECT_EQ(detect_folio_invoice_condition(c.text), c.expected) << c.text;
}

TEST(ContextWordTests, SceneShortcuts) {
  // Fullwidth and ASCII colons are equal here. 全部 alone is too weak: it needs a checking word, as
  // in 全部检查一下, so 全部行程 is not taken for a scan of everything.
  for (const auto& c : std::initializer_list<BoolCase>{
           {"异常扫描：全部", true}, {"异常扫描:全部", true}, {"全部检查一下", true}, {"全部行程", false}, {"所有异常", true}})
    EXPECT_EQ(is_anomaly_scan_all_request(c.text), c.expected) << c.text;
  // The trailing note is ignored, but the text before it must end at 全部; the added 的 in the next
  // check is enough to make it false.
  EXPECT_TRUE(is_trip_review_all_request("行程回顾：全部（近一年）"));
  EXPECT_FALSE(is_trip_review_all_request("行程回顾：全部的"));
  EXPECT_TRUE(is_trip_distribution_all_request("行程分布:全部"));
  // A scene prefix outweighs a pointing word: 异常扫描：这些 stands alone, while 这些票据 does not. The next
  // three questions are also accepted by the VS comparison, hotel history and long trip tables, so
  // tightening one of those rules should be checked against this list as well.
  for (const auto& c : std::initializer_list<BoolCase>{{"异常扫描：这些", true},
                                                       {"对比 上海 VS 北京", true},
                                                       {"我之前住过哪些酒店", true},
                                                       {"出差没回家多少天", true},
                                                       {"这些票据", false}})
    EXPECT_EQ(is_standalone_scene_query(c.text), c.expected) << c.text;
}

// Decides whether a question needs the earlier conversation to make sense. A time of its own frees
// even a short one: 明细 is dependent, 上个月的明细 is not.
TEST(ContextWordTests, ContextDependence) {
  // These strings are named locals because the rows below keep only their c_str() pointers.
  const std::string long_plain = "请帮忙给出报销单据的汇总情况报告";  // 16 characters, no hint of any kind
  const std::string short_plain = "请帮忙给出报销单据的汇总";        // 12 characters
  // One character fewer than short_plain, which flips the answer: 11 is still dependent, 12 is
  // not. The length is in characters, not bytes; in UTF-8 this text already takes 33 bytes, so a
  // byte limit of 12 would call it independent.
  const std::string eleven = "请帮忙给出报销单据的汇";
  for (const auto& c : std::initializer_list<BoolCase>{{"上个月的明细", false},
                                                       {"明细", true},
                                                       {"上海呢", true},
                                                       {long_plain.c_str(), false},
                                                       {short_plain.c_str(), false},
                                                       {eleven.c_str(), true},
                                                       {"这些", true}})
    EXPECT_EQ(is_context_dependent_query(c.text), c.expected) << c.text;
}

TEST(ContextWordTests, FollowUpKind) {
  using K = FollowUpKind;
  struct Case {
    const char* text;
    std::optional<K> expected;
  };
  // A city swap is a short question with a city and nothing else new; the leading 那 is optional.
  // Adding a time (上海上个月呢) or asking a full sentence that merely ends in 呢 gives nullopt, and so
  // does 那些呢, which has the shape but no city.
  for (const auto& c : std::initializer_list<Case>{{"展开看看", K::DrillDownList},
                                                   {"那上海呢", K::ReplaceCity},
                                                   {"上海呢", K::ReplaceCity},
                                                   {"上海上个月呢", std::nullopt},
                                                   {"请问上海的全部报销单据汇总情况如何呢", std::nullopt},
                                                   {"那些呢", std::nullopt}})
    EXPECT_EQ(classify_follow_up_request(c.text), c.expected) << c.text;
}

// The result is the matched wording, not parsed dates, so relative words such as 上个月 come back as
// they are.
TEST(ContextWordTests, ExplicitDateRange) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Two full dates are joined with 至 whatever stood between them: "2024-01-05 到 2024-02-01" loses
  // its blanks and its 到. The connector must be plain, so 一直到了 gives nullopt. With two months
  // named one is returned, not always the first: 上个月 beats an earlier 本月. 12月 must come back
  // whole, though 2月 also occurs inside it.
  for (const auto& c : std::initializer_list<Case>{
           {"2024年1月5日至2024年2月1日的行程", "2024年1月5日至2024年2月1日"},
           {"2024-01-05 到 2024-02-01", "2024-01-05至2024-02-01"},
           {"2024-01-05 一直到了 2024-02-01", std::nullopt},
           {"上个月和1月", "上个月"},
           {"12月和2月", "12月"},
           {"本月和上个月", "上个月"}})
    EXPECT_EQ(extract_explicit_date_range(c.text), c.expected) << c.text;
}

// Whatever form the question uses, the answer is the standard Chinese name: 魔都 gives 上海 and
// lowercase beijing gives 北京. Blank text and text without a place give nullopt, not an empty
// string.
TEST(CityExtraction, KnownNamesAliasesAndNicknames) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::initializer_list<Case>{{"4月份去上海的出差行程", "上海"},
                                                   {"  ", std::nullopt},
                                                   {"去魔都的酒店", "上海"},
                                                   {"trip to beijing", "北京"},
                                                   {"帮我看看", std::nullopt}})
    EXPECT_EQ(extract_city_from_query(c.text), c.expected) << c.text;
}

// The city a question names, by the lists trips are named by: county-level
// cities count, and a longer place name wins over a city it contains.
TEST(CityExtraction, CountyLevelCitiesCountAndTheLongerNameWins) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Position matters less than rank: 昆山和上海 gives 上海 although 昆山 comes first, while 哈尔滨和北京 keeps
  // the first. In 上海宁波 the letters 海宁 straddle two names and must not be read as that city. 峨眉山
  // must not shrink to 眉山. A road, bay or district ending (南京西路, 杭州湾, 朝阳区) cancels the city, but 市
  // is simply dropped.
  for (const auto& c : std::initializer_list<Case>{{"2024年3月昆山出差花了多少", "昆山"},
                                                   {"2024年去过昆山吗", "昆山"},
                                                   {"张家港出差的酒店", "张家港"},
                                                   {"常熟的行程", "常熟"},
                                                   {"海宁出差", "海宁"},
                                                   {"晋江出差花了多少", "晋江"},
                                                   {"新郑的票据", "新郑"},
                                                   {"大理出差", "大理"},
                                                   {"汕头出差花了多少", "汕头"},
                                                   {"英德的行程", "英德"},
                                                   {"峨眉山出差花了多少", "峨眉山"},
                                                   {"眉山出差花了多少", "眉山"},
                                                   {"马鞍山的酒店", "马鞍山"},
                                                   {"上海宁波出差", "上海"},
                                                   {"哈尔滨和北京", "哈尔滨"},
                                                   {"昆山和上海的出差", "上海"},
                                                   {"朝阳区的打车", std::nullopt},
                                                   {"南京西路的酒店", std::nullopt},
                                                   {"杭州湾的酒店", std::nullopt},
                                                   {"东方的酒店", "东方"},
                                                   {"东方市的酒店", "东方"}})
    EXPECT_EQ(extract_city_from_query(c.text), c.expected) << c.text;
}

// A question reads its place as the trips do: a big city's area that only
// it has is that city, a county-level city asked about is one in every
// form of question, and a hotel's, an airline's or a place's name that
// holds a city's names none.
TEST(CityExtraction, AreasCountyCitiesAndNamesHoldingACity) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // 清河 and 滨海 are names more than one place bears, so no city can be chosen. What follows the name
  // decides the rest: 江山的酒店 is a hotel in that city, 江山大酒店 is a hotel's own name, and 汉口路 is a
  // road.
  for (const auto& c : std::initializer_list<Case>{{"今年汉口出差花了多少", "武汉"},
                                                   {"去年去过汉口吗", "武汉"},
                                                   {"上次去武昌是什么时候", "武汉"},
                                                   {"汉阳的酒店", "武汉"},
                                                   {"清河出差花了多少", std::nullopt},
                                                   {"滨海出差花了多少", std::nullopt},
                                                   {"汉口路的酒店", std::nullopt},
                                                   {"去年天门的酒店花了多少", "天门"},
                                                   {"去年江山的酒店花了多少", "江山"},
                                                   {"去年眉山的酒店花了多少", "眉山"},
                                                   {"上次去凯里是什么时候", "凯里"},
                                                   {"今年香格里拉出差花了多少", "香格里拉"},
                                                   {"2024年去过眉山吗", "眉山"},
                                                   {"住香格里拉酒店花了多少", std::nullopt},
                                                   {"去过文华东方吗", std::nullopt},
                                                   {"凯里亚德的酒店", std::nullopt},
                                                   {"东方航空的机票花了多少", std::nullopt},
                                                   {"住富乐山国际酒店", std::nullopt},
                                                   {"江山大酒店花了多少", std::nullopt}})
    EXPECT_EQ(extract_city_from_query(c.text), c.expected) << c.text;
}

// A district's name written alone is its city's, except a name that is also
// an everyday word or a hotel brand: such a word names no place, and a place
// beside it or running past it is still read.
TEST(CityExtraction, DistrictWordsThatAreWordsOrBrandsNameNoPlace) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Ignoring a word must not swallow its neighbours. In 浙江南京 the characters 江南 form such a word
  // across two names, yet 南京 is still found; likewise 东湖 alone gives nothing while 南昌东湖 gives 南昌.
  for (const auto& c : std::initializer_list<Case>{// Words and brands: no place.
                                                   {"去年住锦江的酒店花了多少", std::nullopt},
                                                   {"锦江之星的酒店花了多少", std::nullopt},
                                                   {"去年去过东湖吗", std::nullopt},
                                                   {"去年江南出差花了多少", std::nullopt},
                                                   {"新建的酒店花了多少", std::nullopt},
                                                   {"城东出差花了多少", std::nullopt},
                                                   {"去过城北吗", std::nullopt},
                                                   {"小店的酒店", std::nullopt},
                                                   {"平安出差花了多少", std::nullopt},
                                                   {"去过前进吗", std::nullopt},
                                                   {"上次去锦江是什么时候", std::nullopt},
                                                   // Beside or past such a word, the place stands.
                                                   {"住成都锦江宾馆花了多少", "成都"},
                                                   {"锦江之星上海虹桥店的酒店", "上海"},
                                                   {"浙江南京出差", "南京"},
                                                   {"南昌东湖的酒店", "南昌"},
                                                   // Districts and areas that are no word: their cities.
                                                   {"去年汉口出差花了多少", "武汉"},
                                                   {"上次去武昌是什么时候", "武汉"},
                                                   {"去过汉阳吗", "武汉"},
                                                   {"海淀的酒店", "北京"},
                                                   {"福田出差花了多少", "深圳"},
                                                   {"萧山的酒店花了多少", "杭州"},
                                                   {"去过顺德吗", "佛山"},
                                                   {"天门的酒店", "天门"},
                                                   {"江山的酒店", "江山"}})
    EXPECT_EQ(extract_city_from_query(c.text), c.expected) << c.text;
}

TEST(CityExtraction, HotelHistoryQuestion) {
  // Having stayed is what counts, not the word hotel: 住过 alone passes and 酒店发票 fails. 之前 inside a
  // trailing note is ignored.
  for (const auto& c : std::initializer_list<BoolCase>{{"我之前住过哪些酒店", true},
                                                       {"酒店发票", false},
                                                       {"上次在杭州住的什么酒店", true},
                                                       {"住过", true},
                                                       {"酒店（之前）", false}})
    EXPECT_EQ(is_hotel_history_question(c.text), c.expected) << c.text;
}

TEST(ComparisonWords, BiAndWhichUnlessTheyAskAShareOrAPlace) {
  // 哪个 compares when it ends the question or leads to a month or an amount, as in 哪个月多 or 哪个更贵.
  for (const char* q : {"3月和4月比一下", "今年3月和去年3月比", "相比去年", "对比", "比较", "同比", "环比",
                        "3月和4月哪个花得多", "3月和4月哪个更贵", "今年3月和4月哪个月多", "3月和4月哪个"})
    EXPECT_TRUE(has_comparison_word(q)) << q;
  // The character 比 is not enough, since 占比, 比例, 百分比 and 比重 ask for a share. 哪个 followed by a
  // city, place or hotel asks for that thing, even with two months named, and two months joined by
  // 和 are no comparison by themselves.
  for (const char* q : {"3月和4月的机票占比", "机票的比例", "酒店的百分比", "比重", "3月和4月去了哪个城市",
                        "哪个地方", "3月到5月哪个酒店最贵", "今年3月和4月的机票花了多少"})
    EXPECT_FALSE(has_comparison_word(q)) << q;
}

}  // namespace
}  // namespace kvr::ai::query
