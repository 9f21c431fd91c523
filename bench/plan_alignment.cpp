// Times the rule-based alignment of the worked questions (no language model)
// on a migrated in-memory database. Prints the median time per question.

#include "ai/plan/alignment.h"
#include "db/migrations.h"
#include "support/bench_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The reported figure is an average over this list, so adding or removing a question shifts it
// even when the alignment code is unchanged.
const std::vector<std::string> kQuestions = {
    "差旅政策是什么", "今天天气怎么样", "上次去杭州是什么时候", "最远的航班", "哪些航线坐过超过3次",
    "哪些高铁线路坐了五次", "行程分布：全部", "行程分布：2026-06-01 至 2026-06-30", "行程回顾：全部",
    "行程回顾：2026-06-01 至 2026-06-30", "异常扫描：全部", "异常扫描：2026-06-01 至 2026-06-30",
    "对比 3月 vs 4月", "我之前在上海住过哪些酒店", "哪些水单没有发票", "出差超过10天没回家", "今年去过杭州吗",
    "本月和上个月", "2024年3月和4月", "比较一下差旅花费", "3月份出差花了多少", "出差花了多少", "这个月的机票",
    "列出高铁票", "行程发票", "出差城市分布", "本月花费（继承场景：行程分布）", "看看明细"};

}  // namespace

int main() {
  auto conn = kvr::util::sqlite::Connection::open_memory();
  if (!conn || !kvr::db::migrations(*conn)) kvr::bench::die("database setup failed");
  constexpr int kRounds = 50;
  // Each timed round aligns the whole list once, and the median is taken over the 50 rounds, not
  // over single questions.
  const double round_ms = kvr::bench::median_ms(kRounds, [&] {
    std::size_t plans = 0;
    for (const auto& q : kQuestions) plans += kvr::ai::plan::align_query_plan(q, *conn, std::nullopt, 0.72, 1.0).plan ? 1 : 0;
    // A round without a single plan only leaves a note on standard error; the figure is still
    // printed and the exit code stays 0.
    if (plans == 0) std::fprintf(stderr, "no plans\n");
  });
  // Milliseconds per round become microseconds per question: with 28 questions, a 1.4 ms round
  // gives 1400 / 28 = 50.
  kvr::bench::print_figure("plan_alignment", round_ms * 1000 / static_cast<double>(kQuestions.size()), 1,
                           "us/question");
  return 0;
}
