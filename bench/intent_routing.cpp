// Times the rule stage of intent routing (slot extraction, city lookup,
// decision list, score) over the router's worked questions. Prints the
// median microseconds per question over several rounds.

#include <cstdio>
#include <string>
#include <vector>

#include "ai/query/router.h"
#include "support/bench_support.h"

#include <fmt/format.h>

namespace {

const std::vector<std::string> kQuestions = {
    "列出3月份的所有票据",       "4月份去上海的出差行程", "这张发票多少钱",       "有没有问题",
    "帮我看看",                 "我在哪",                "上个月5号我在哪里",    "Trip summary",
    "今年出差了几次",           "Q1和Q2出差费用对比",    "今年差旅总花费",       "今年差旅趋势",
    "全年差旅有没有异常报销",   "3月和4月的花费对比",    "有没有重复报销的票据", "这张水单对应的发票是哪张",
    "这次出差有没有缺票据",     "怎么优化这次出差安排",  "超过500元的酒店发票",  "2024-01-01 至 2024-01-31的酒店",
    "昨天下午的打车",           "最近3个月的火车票",     "去年在魔都住了几晚",   "帮我看看这张酒店发票",
};

}  // namespace

int main() {
  constexpr int kRounds = 9;
  constexpr int kPasses = 200;
  std::size_t sink = 0;
  for (const auto& q : kQuestions) sink += kvr::ai::query::classify_by_rules(q).scene_name.size();  // warm the tables
  const double round_ms = kvr::bench::median_ms(kRounds, [&] {
    for (int p = 0; p < kPasses; ++p)
      for (const auto& q : kQuestions) sink += kvr::ai::query::classify_by_rules(q).scene_name.size();
  });
  if (sink == 0) std::fputs("bench_intent_routing: nothing routed\n", stderr);
  kvr::bench::print_figure("intent_routing", round_ms * 1000 / (kPasses * static_cast<double>(kQuestions.size())), 2,
                           "us/question");
  return 0;
}
