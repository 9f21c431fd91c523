// The home city is reused only while nothing it reads has changed: a write
// through the same connection, another connection's commit and a schema
// change each make the next call compute it again.
#include "ai/trip_cluster/home_city.h"
#include "db/connection.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace kvr::ai::trip_cluster {
namespace {

namespace fs = std::filesystem;
namespace seed = kvr::test::etl_seed;

std::string home_of(util::sqlite::Connection& conn) {
  auto h = identify_home_city(conn);
  EXPECT_TRUE(h) << h.error();
  return h && *h ? **h : std::string("<none>");
}

TEST(HomeCityCache, EveryChangeToWhatItReadsIsSeen) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr-home-cache-{}-{}", ::getpid(), rd());
  fs::create_directories(dir);
  {
    auto m = seed::open_seed_database(dir / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    auto& c = *g;
    // 北京 has the two nights between the flights, 上海 the last one.
    ASSERT_TRUE(c.exec(
        "INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, start_city, end_city) VALUES "
        "('a1', 'flight', '2024-01-01', '上海', '北京'), ('a2', 'flight', '2024-01-03', '北京', '上海')"));
    const std::string first = home_of(c);
    ASSERT_EQ(first, "北京");
    const std::string other = "上海";
    EXPECT_EQ(home_of(c), first);

    // A stay over the first city's nights through this connection.
    ASSERT_TRUE(seed::insert_row(c, "hotel_stays", {{"stay_id", "s1"},
                                                    {"city_name", first},
                                                    {"stay_start_date", "2024-01-01"},
                                                    {"stay_end_date", "2024-01-03"}}));
    EXPECT_EQ(home_of(c), other);

    // Another connection's commit: a stay over the other's night leaves no
    // night, and the first city has fewer stays.
    {
      auto other_conn = db::open_connection(dir / "kvr.db");
      ASSERT_TRUE(other_conn) << other_conn.error();
      ASSERT_TRUE(seed::insert_row(*other_conn, "hotel_stays",
                                   {{"stay_id", "s2"}, {"city_name", other}, {"stay_start_date", "2024-01-03"}}));
      ASSERT_TRUE(seed::insert_row(*other_conn, "hotel_stays", {{"stay_id", "s3"}, {"city_name", other}}));
    }
    EXPECT_EQ(home_of(c), first);

    // The table it reads goes away: the error, not the remembered answer.
    ASSERT_TRUE(c.exec("ALTER TABLE dwd_trip_activity RENAME TO dwd_trip_activity_away"));
    EXPECT_FALSE(identify_home_city(c));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
