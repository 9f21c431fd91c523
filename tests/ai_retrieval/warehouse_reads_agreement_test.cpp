// Trip units of a city ask the ticket part of the city condition once per
// cluster rather than once per cluster row. On a generated warehouse with
// awkward cluster rows added (NULL and mixed cluster cities, a city only in a
// ticket, rows partly outside the range, tickets without fact rows) the count
// is the one the row-wise statement gives.
#include "ai/plan/dw_query.h"
#include "db/etl/etl_run.h"
#include "lib/test_support.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

namespace kvr::ai::plan {
namespace {

namespace seed = kvr::test::etl_seed;

std::int64_t old_trip_units(Connection& c, const std::string& s, const std::string& e, const std::string& city) {
  CityCondition cond = build_city_filter_sql(c, city, 3);
  auto st = c.prepare(
      "SELECT COUNT(DISTINCT ct.cluster_id) FROM dwd_cluster_ticket ct WHERE ct.cluster_start_date <= ?2 AND "
      "ct.cluster_end_date >= ?1 " +
      cond.sql);
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(st->bind_all(s, e));
  for (std::size_t i = 0; i < cond.patterns.size(); ++i) EXPECT_TRUE(st->bind(static_cast<int>(i) + 3, cond.patterns[i]));
  EXPECT_TRUE(*st->step());
  return *st->column_int64(0);
}

TEST(WarehouseReadAgreement, TripUnitsOfACityMatchTheRowWiseCondition) {
  kvr::test::TempDir dir;
  auto m = seed::open_seed_database(dir / "kvr.db");
  ASSERT_TRUE(m) << m.error();
  auto g = (*m)->connection().lock();
  Connection& c = *g;
  ASSERT_TRUE(seed::generate_ticket_mix(c, seed::TicketMix{2000, 11}));
  ASSERT_TRUE(db::etl::run_full_statistics_etl(c, nullptr));

  auto row = [&](const char* cluster, const char* ticket, const char* from, const char* to, seed::Value city) {
    auto r = seed::insert_row(c, "dwd_cluster_ticket",
                              {{"cluster_id", cluster}, {"ticket_record_id", ticket}, {"cluster_start_date", from},
                               {"cluster_end_date", to}, {"cluster_city", city}});
    ASSERT_TRUE(r) << r.error();
  };
  auto fact = [&](const char* ticket, seed::Value dest) {
    auto r = seed::insert_row(c, "dwd_ticket_fact",
                              {{"dwd_row_id", std::string("odd-") + ticket}, {"ticket_record_id", ticket},
                               {"line_type", "train"}, {"source_table", "t"}, {"source_id", ticket},
                               {"biz_start_date", "2024-03-01"}, {"dest_city", dest}});
    ASSERT_TRUE(r) << r.error();
  };
  row("odd-null", "odd-t1", "2024-03-01", "2024-03-03", nullptr);  // city only through its ticket
  fact("odd-t1", "上海市");
  row("odd-mixed", "odd-t2", "2024-03-01", "2024-03-03", nullptr);  // one NULL row, one naming the city
  row("odd-mixed", "odd-t3", "2024-03-01", "2024-03-03", "Shanghai");
  row("odd-outside", "odd-t4", "2025-03-01", "2025-03-03", "上海");  // the naming row out of range
  row("odd-outside", "odd-t5", "2024-03-01", "2024-03-03", "苏州");
  row("odd-none", "odd-missing", "2024-03-01", "2024-03-03", nullptr);  // no fact row, no city
  row("odd-quote", "odd-t6", "2024-03-01", "2024-03-03", "O'Hare");
  fact("odd-t5", "北京");

  for (const auto& [s, e] : std::vector<std::pair<std::string, std::string>>{
           {"1970-01-01", "2099-12-31"}, {"2024-01-01", "2024-06-30"}, {"2024-03-02", "2024-03-02"},
           {"2025-01-01", "2025-12-31"}})
    for (const char* city : {"上海", "北京", "苏州", "O'Hare", "杭州", "无此城"}) {
      SCOPED_TRACE(s + ".." + e + " " + city);
      auto got = trip_units_in_period(c, s, e, std::string(city));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, old_trip_units(c, s, e, city));
    }
  EXPECT_GT(old_trip_units(c, "1970-01-01", "2099-12-31", "上海"), 2);
}

}  // namespace
}  // namespace kvr::ai::plan
