// Orders one busy day of travel activities into its chain (where the
// traveller is, activity by activity) and prints the median milliseconds for
// a day of 300 activities, then for 3,000 and 30,000 beside it, so that the
// growth reads as ratios: ten times the activities should cost about thirteen
// times (k·log k), not a hundred. The day: timed rides at home and away, untimed meals and
// rides in the cities of the day, untimed legs between them and nights.

#include "ai/trip_cluster/day_chain.h"
#include "support/bench_support.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

using namespace kvr;
using ai::trip_cluster::TripActivity;

namespace {

std::vector<TripActivity> busy_day(int k) {
  const char* cities[] = {"上海", "苏州", "杭州", "南京", "北京", "广州", "成都", "武汉", "西安", "深圳"};
  std::vector<TripActivity> day;
  day.reserve(static_cast<std::size_t>(k));
  for (int i = 0; i < k; ++i) {
    TripActivity a;
    a.ticket_record_id = fmt::format("t{}", i);
    a.date = "2025-07-07";
    const std::string here = cities[i % 10], there = cities[(i * 7 + 3) % 10];
    switch (i % 6) {
      case 0:  // a timed ride inside a city
        a.ticket_type = "网约车行程单";
        a.start_city = a.end_city = a.city = here;
        a.start_time = fmt::format("{:02}:{:02}", (i / 6) % 24, i % 60);
        break;
      case 1:  // a timed leg
        a.ticket_type = "机票";
        a.start_city = here;
        a.end_city = a.city = there;
        a.start_time = fmt::format("{:02}:{:02}", (i * 5) % 24, (i * 11) % 60);
        break;
      case 2:  // an untimed meal
      case 3:
        a.ticket_type = "dining";
        a.start_city = a.end_city = a.city = here;
        break;
      case 4:  // an untimed ride between two cities
        a.ticket_type = "网约车行程单";
        a.start_city = here;
        a.end_city = a.city = there;
        break;
      default:  // a night
        a.ticket_type = "hotel_stay";
        a.start_city = a.end_city = a.city = there;
        break;
    }
    day.push_back(std::move(a));
  }
  return day;
}

double chain_ms(int k, int runs) {
  const auto day = busy_day(k);
  std::vector<const TripActivity*> view;
  for (const auto& a : day) view.push_back(&a);
  std::size_t sink = 0;
  const double ms = bench::median_ms(runs, [&] { sink += ai::trip_cluster::day_chain(view, std::string("上海")).size(); });
  if (sink != static_cast<std::size_t>(k) * static_cast<std::size_t>(runs)) bench::die("the chain lost activities");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const double small = chain_ms(300, runs);
  const double large = chain_ms(3000, std::max(runs / 10, 5));
  const double huge = chain_ms(30000, std::max(runs / 100, 3));
  std::fprintf(stderr,
               "bench_day_chain: 300 activities %.3f ms, 3000 activities %.3f ms (x%.1f), 30000 activities %.3f ms "
               "(x%.1f)\n",
               small, large, large / small, huge, huge / large);
  bench::print_figure("day_chain_300", small, 3, "ms");
  bench::print_figure("day_chain_3000", large, 3, "ms");
  bench::print_figure("day_chain_30000", huge, 3, "ms");
  bench::print_figure("day_chain_3000_over_300", large / small, 1, "x");
  bench::print_figure("day_chain_30000_over_3000", huge / large, 1, "x");
  return 0;
}
