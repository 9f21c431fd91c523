// The keyword scene router and the place-visit test, the last steps of the
// alignment before it defers to general retrieval.
#include "ai/plan/alignment.h"

#include "ai/plan/compare_parse.h"
#include "util/substring.h"
#include "util/text.h"

#include <array>

namespace kvr::ai::plan {

namespace {

using util::contains;

// Chooses a scene for a question by looking for words from fixed lists anywhere in its text.
// QueryRouter::route first asks keyword_route; a Comparison result stands, and otherwise a scene
// note at the end of the question, read by inherited_route, replaces the keyword result.
// keyword_route returns at its first hit, so the order of its tests is the priority between
// scenes. is_place_visit_in_period_question is a separate yes/no test that doesn't use the router.
template <std::size_t N>
bool any(std::string_view text, const std::array<std::string_view, N>& list) {
  for (auto w : list)
    if (contains(text, w)) return true;
  return false;
}

// The lists are matched against lowered text, so English entries must be in lower case. A short
// entry also hits inside longer words.
constexpr std::array<std::string_view, 12> kAnomaly = {"异常",    "问题",  "错误",      "重复",    "缺失", "检查",
                                                       "核对",    "anomaly", "error", "duplicate", "missing", "check"};
constexpr std::array<std::string_view, 12> kComparison = {"对比", "比较", "变化", "差异",       "同期",       "环比",
                                                          "同比", "compare", "comparison", "change", "difference", "vs"};
constexpr std::array<std::string_view, 28> kStatistics = {
    "统计", "总结", "汇总", "多少", "金额", "花费", "费用", "天数", "次数", "几次", "多少天", "多少晚", "多少钱", "平均", "最大",
    "最小", "总计", "一共", "总共", "statistics", "summary", "total", "average", "count", "how many", "how much", "spend",
    "cost"};
constexpr std::array<std::string_view, 4> kAir = {"机票", "飞机票", "飞机", "航班"};
constexpr std::array<std::string_view, 5> kRail = {"火车票", "高铁票", "动车票", "高铁", "动车"};
constexpr std::array<std::string_view, 9> kTransport = {"火车票", "高铁票", "机票", "动车票", "车票",
                                                        "高铁",   "动车",   "飞机票", "航班"};
constexpr std::array<std::string_view, 10> kTimeline = {"行程", "时间线", "timeline", "详细",      "明细",
                                                        "路线", "trip",   "itinerary", "schedule", "detail"};
constexpr std::array<std::string_view, 4> kTicket = {"票据", "发票", "ticket", "receipt"};
constexpr std::array<std::string_view, 1> kMonth = {"月"};  // every month name contains it
constexpr std::array<std::string_view, 6> kListing = {"列出", "显示", "看看", "查看", "明细", "有哪些"};
constexpr std::array<std::string_view, 4> kDistribution = {"城市分布", "出差城市分布", "目的地分布", "分布情况"};
constexpr std::array<std::string_view, 15> kPlaces = {
    "哪些地方", "几个地方", "多少地方", "哪几个地方", "跑了几个", "去了哪里",   "去过哪",  "到过哪些",
    "哪些城市", "几个城市", "去了哪些城市", "到过哪",   "去了什么城市", "出差去了", "去了哪儿"};
constexpr std::array<std::string_view, 6> kWhen = {"什么时候", "何时", "哪时候", "上次", "最近一次", "最后一次"};
constexpr std::array<std::string_view, 7> kWhere = {"我在哪", "在哪里", "在哪儿", "在哪", "哪个城市", "在什么地方", "什么城市"};

// The trailing note is stripped first, so that its words don't steer the keyword tests. The word
// lists look at the lowered text, while the query helpers get the stripped text in its own case.
QueryRoute keyword_route(std::string_view q) {
  const std::string_view stripped = query::strip_trailing_fullwidth_note(util::text::trim(q));
  const std::string text = util::text::to_lower(stripped);
  if (any(text, kAnomaly)) return QueryRoute::Anomaly;
  // A question naming two periods ("本月和上个月", "3月和5月") is a comparison
  // even without a comparison word: the comparison builder places both.
  // Months read as one period ("去年3月至5月", "今年3月和4月") are one period
  // unless a comparison word ("比", "哪个") sets them against each other.
  if (any(text, kComparison)) return QueryRoute::Comparison;
  if (names_two_periods(stripped) && (query::has_comparison_word(stripped) || !names_one_period(stripped)))
    return QueryRoute::Comparison;
  // Comes before the transport, timeline and ticket lists, so a question such as "高铁票一共几张" is an
  // Aggregate because of 一共.
  if (any(text, kStatistics)) return QueryRoute::Aggregate;
  if (any(text, kMonth)) {
    // Next to a month, air words win over rail words: "3月的机票" gives Aggregate, "3月的高铁" gives
    // Timeline, and a question with both gives Aggregate.
    if (any(text, kAir) || any(text, kRail)) return any(text, kAir) ? QueryRoute::Aggregate : QueryRoute::Timeline;
    // With the air and rail words ruled out, 车票 is the one entry that can still match here.
    if (any(text, kTransport)) return QueryRoute::Timeline;
  } else {
    // Without a month, a transport word needs a listing word beside it: "列出机票" gives Aggregate. A
    // transport word alone goes on to the tests below.
    if (any(text, kAir) && any(text, kListing)) return QueryRoute::Aggregate;
    if (any(text, kRail) && any(text, kListing)) return QueryRoute::Timeline;
  }
  // A ticket word outranks a timeline word: "发票明细" holds both and becomes a TicketList.
  if (any(text, kTimeline)) return any(text, kTicket) ? QueryRoute::TicketList : QueryRoute::Timeline;
  if (any(text, kTicket)) return QueryRoute::TicketList;
  if (any(text, kDistribution)) return QueryRoute::Aggregate;
  if (contains(text, "分布") && (contains(text, "城市") || contains(text, "出差"))) return QueryRoute::Aggregate;
  if (any(text, kPlaces)) return QueryRoute::Aggregate;
  if ((contains(text, "去") || contains(text, "到")) && any(text, kWhen)) return QueryRoute::Timeline;
  if (any(text, kWhere) && query::has_relative_time_word(stripped)) return QueryRoute::Timeline;
  if (query::is_hotel_history_question(stripped)) return QueryRoute::TicketList;
  if (query::is_long_trip_question(stripped)) return QueryRoute::Timeline;
  return QueryRoute::Fallback;
}

// Reads the full-width parenthesised note that closes the question. nullopt means that no known
// scene was found, so the keyword result stands.
std::optional<QueryRoute> inherited_route(std::string_view q) {
  if (!q.ends_with("）")) return std::nullopt;
  const auto open = q.rfind("（");
  if (open == std::string_view::npos) return std::nullopt;
  // Sizes are in bytes, and each full-width parenthesis takes three in UTF-8. For "查询（继承场景：异常扫描）"
  // the text has 39 bytes and open is 6, so the note is 39 - 6 - 3 - 3 = 27 bytes long.
  const std::string_view note = q.substr(open + std::string_view("（").size(),
                                         q.size() - open - std::string_view("（").size() - std::string_view("）").size());
  struct Label {
    std::string_view label;
    QueryRoute route;
  };
  static constexpr std::array<Label, 7> labels = {{{"汇总统计", QueryRoute::Aggregate},
                                                   {"指标解释", QueryRoute::Aggregate},
                                                   {"票据列表", QueryRoute::TicketList},
                                                   {"行程回顾", QueryRoute::Timeline},
                                                   {"行程分布", QueryRoute::TripDistribution},
                                                   {"异常扫描", QueryRoute::Anomaly},
                                                   {"双时段分析", QueryRoute::Comparison}}};
  constexpr std::string_view kScene = "继承场景：";
  // The first part that is recognised decides: "继承场景：行程回顾；下钻：酒店" gives Timeline. An unknown scene
  // label is skipped and the next part is tried.
  for (auto raw : util::text::split(note, "；")) {
    const std::string_view part = util::text::trim(raw);
    if (part.starts_with(kScene)) {
      const std::string_view label = part.substr(kScene.size());
      for (const auto& l : labels)
        if (l.label == label) return l.route;
      continue;
    }
    if (part.starts_with("下钻：")) return QueryRoute::TicketList;
  }
  return std::nullopt;
}

}  // namespace

// A comparison asked for in the question's own words is kept whatever the note says. Any other
// keyword result, Fallback included, gives way to the note.
QueryRoute QueryRouter::route(std::string_view question) {
  const QueryRoute keyword = keyword_route(question);
  if (keyword == QueryRoute::Comparison) return keyword;
  return inherited_route(question).value_or(keyword);
}

// All three conditions must hold. The city is looked up last, only after the visit phrase and the
// relative time word have been found.
bool is_place_visit_in_period_question(std::string_view question) {
  const std::string lower = util::text::to_lower(question);
  return util::contains_any(lower, {"去过", "到过", "有没有去"}) && query::has_relative_time_word(question) &&
         query::extract_city_from_query(question).has_value();
}

}  // namespace kvr::ai::plan
