// English and pinyin city names in any letter case are the cities they name
// wherever trips read places, home-city counting included.
#include "ai/trip_cluster/home_city.h"
#include "city_mapping/activity_city.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace kvr::ai::trip_cluster {
namespace {

namespace fs = std::filesystem;

TEST(EnglishCityNames, AnyLetterCaseIsTheCityInEveryReader) {
  for (const char* text : {"Beijing", "beijing", "BEIJING", " Beijing ", "BeiJing"}) {
    EXPECT_EQ(city_mapping::activity_city(text), std::optional<std::string>("北京")) << text;
    EXPECT_EQ(city_mapping::stay_activity_city(text), std::optional<std::string>("北京")) << text;
    EXPECT_EQ(normalize_place_to_city(text), "北京") << text;
  }
  EXPECT_EQ(normalize_place_to_city("shenzhen"), "深圳");
  EXPECT_EQ(normalize_place_to_city("Nowhere"), "Nowhere");
}

// 北京 written three ways is named three times: more than 上海's two, and
// neither has a stay, so 北京 is home.
TEST(EnglishCityNames, HomeCityCountsEverySpellingOfACityAsOne) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr-home-names-{}-{}", ::getpid(), rd());
  fs::create_directories(dir);
  {
    auto m = test::etl_seed::open_seed_database(dir / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    ASSERT_TRUE(g->exec(
        "INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, start_city, end_city) VALUES "
        "('a1', 'train', '2024-01-01', 'Beijing', '上海'), ('a2', 'train', '2024-01-03', '上海', 'beijing'), "
        "('a3', 'ride_hailing', '2024-01-05', 'BEIJING', NULL)"));
    auto home = identify_home_city(*g);
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, std::optional<std::string>("北京"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
