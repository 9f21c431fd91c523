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
    // 北京 and 上海 are both named twice; with no stays the name order decides.
    ASSERT_TRUE(c.exec(
        "INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, start_city, end_city) VALUES "
        "('a1', 'flight', '2024-01-01', '上海', '北京'), ('a2', 'flight', '2024-01-03', '北京', '上海')"));
    const std::string first = home_of(c);
    ASSERT_NE(first, "<none>");
    const std::string other = first == "上海" ? "北京" : "上海";
    EXPECT_EQ(home_of(c), first);

    // A stay in the first city through this connection.
    ASSERT_TRUE(seed::insert_row(c, "hotel_stays", {{"stay_id", "s1"}, {"city_name", first}}));
    EXPECT_EQ(home_of(c), other);

    // Another connection's commit.
    {
      auto other_conn = db::open_connection(dir / "kvr.db");
      ASSERT_TRUE(other_conn) << other_conn.error();
      ASSERT_TRUE(seed::insert_row(*other_conn, "hotel_stays", {{"stay_id", "s2"}, {"city_name", other}}));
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
