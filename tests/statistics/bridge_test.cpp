// The statistics commands as the page calls them: over the loopback bridge,
// answered with the JSON text whose object keys come in ascending order.
#include "db/etl/etl_run.h"
#include "db/migrations.h"
#include "lib/test_support.h"
#include "support/bridge_shell_fixture.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

namespace kvr::ai::statistics {
namespace {

TEST(StatisticsOverTheBridge, AnswersWithSortedKeys) {
  kvr::test::TempDir dir;
  auto manager = kvr::test::etl_seed::open_seed_database(dir / "kvr.db");
  ASSERT_TRUE(manager) << manager.error();
  {
    // The guard lives only in this block, so the connection is free again before the bridge's
    // commands need it.
    auto g = (*manager)->connection().lock();
    using kvr::test::etl_seed::add_ticket;
    using kvr::test::etl_seed::insert_row;
    ASSERT_TRUE(add_ticket(*g, "a", "机票"));
    // The amount is stored as text with a thousands separator and must come back as the number
    // 1500.0.
    ASSERT_TRUE(insert_row(*g, "flight_tickets", {{"ticket_id", "f"}, {"ticket_record_id", "a"},
                                                  {"departure_date", "2024-03-01"}, {"origin", "北京"},
                                                  {"destination", "上海"}, {"total_amount", "1,500.00"}}));
    // Two earlier trips from 北京 make it the home city, which the city
    // distribution leaves out.
    for (const char* id : {"b", "c"}) {
      ASSERT_TRUE(add_ticket(*g, id, "机票"));
      // The dates come out as 2024-01-05 and 2024-01-09, outside the March range asked for below,
      // so these trips settle the home city without raising flight_count above 1.
      ASSERT_TRUE(insert_row(*g, "flight_tickets", {{"ticket_id", std::string("f") + id}, {"ticket_record_id", id},
                                                    {"departure_date", "2024-01-0" + std::string(id == std::string("b") ? "5" : "9")},
                                                    {"origin", "北京"}, {"destination", "广州"}}));
    }
    // Runs once all rows are in, since trips added later would be missing from the statistics it
    // builds.
    ASSERT_TRUE(db::etl::run_full_statistics_etl(*g, nullptr));
  }
  // The commands find their database through this process-wide manager, so it is set before the
  // first call.
  db::testing::replace_database_manager(*manager);

  auto bridge = kvr::test::BridgeShell::start(dir.path());
  ASSERT_TRUE(bridge) << bridge.error();
  auto stats = (*bridge)->invoke("calculate_trip_statistics", R"({"startDate":"2024-03-01","endDate":"2024-03-31"})");
  ASSERT_EQ(stats.status, 200) << stats.body;
  // Searching from position 0 for a match at 0 makes this a prefix check; the fields after
  // flight_count are left open.
  EXPECT_EQ(stats.body.rfind(R"({"city_distribution":{"上海":1},"daily_amounts":[{"amount":1500.0,"date":"2024-03-01",)"
                              R"("ticket_count":0}],"end_date":"2024-03-31","flight_amount":1500.0,"flight_count":1,)",
                              0),
            0u)
      << stats.body;

  EXPECT_EQ((*bridge)->invoke("calculate_hotel_nights", "{}").body, "0");
  // With nothing to report, all three lists are still present as empty arrays.
  EXPECT_EQ((*bridge)->invoke("detect_trip_anomalies", "{}").body,
            R"({"amount_anomalies":[],"duplicates":[],"missing_dates":[]})");
  // Resets the bridge held inside the result, not the result itself, and does so before the
  // manager is cleared, so no command can run without a database.
  bridge->reset();
  db::testing::replace_database_manager(nullptr);
}

}  // namespace
}  // namespace kvr::ai::statistics
