// Questions that name a county-level city, or a city whose trains leave from
// stations named after its areas, asked as the page asks them, on a warehouse
// filled by the real refresh and clustered by the real clustering: the answer
// is scoped to that city's trip.
#include "insight_dispatch/question_seed.h"

#include "ai/plan/insight_dispatch.h"
#include "ai/trip_cluster/reclustering.h"
#include "db/etl/etl_run.h"
#include "hotel_stay/folio_linking.h"
#include "hotel_stay/invoice_linking.h"
#include "hotel_stay/stay_repository.h"
#include "lib/test_support.h"
#include "support/ai_question_database.h"
#include "support/etl_seed.h"
#include "support/llm_fake.h"
#include "util/clock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <span>

namespace kvr::test {
namespace {

using nlohmann::json;
using namespace question_seed;

// Home 北京. In March 2024 a trip to 昆山 by train with a stay (hand sum
// 1,760.00) and a trip to 杭州 by air (1,350.00); a trip to 上海 in February.
Seeded seed_county_city_trips(util::sqlite::Connection& c) {
  using etl_seed::add_ticket;
  using etl_seed::insert_row;
  struct Flight {
    const char *id, *date, *from, *to, *amount;
  };
  for (const Flight& f : {Flight{"fl-sh", "2024-02-05", "北京", "上海", "1000.00"},
                          Flight{"fl-sh-back", "2024-02-07", "上海", "北京", "900.00"},
                          Flight{"fl-hz", "2024-03-04", "北京", "杭州", "700.00"},
                          Flight{"fl-hz-back", "2024-03-06", "杭州", "北京", "650.00"}})
    if (auto r = etl_seed::add_flight(c, f.id, f.date, f.from, f.to, f.amount); !r) return r;
  for (auto r : {add_train(c, "tr-ks", "2024-03-18", "08:00", "北京南站", "昆山南站", "480.00"),
                 add_train(c, "tr-ks-back", "2024-03-20", "17:00", "昆山南站", "北京南站", "480.00")})
    if (!r) return r;
  for (auto r : {add_ticket(c, "fo-ks", "酒店水单"),
                 insert_row(c, "hotel_folios", {{"folio_id", "folio-ks"}, {"ticket_record_id", "fo-ks"},
                                                {"hotel_name", "昆山城市名人酒店"}, {"check_in_date", "2024-03-18"},
                                                {"check_out_date", "2024-03-20"}, {"total_amount", "800.00"}}),
                 insert_row(c, "hotel_stays", {{"stay_id", "s-ks"}, {"city_name", "昆山"},
                                               {"hotel_name_cn", "昆山城市名人酒店"},
                                               {"stay_start_date", "2024-03-18"}, {"stay_end_date", "2024-03-20"},
                                               {"related_folio_ids", "folio-ks"}})})
    if (!r) return r;
  return refresh_and_cluster(c);
}

class CityQuestions : public QuestionsOnSeed {
 protected:
  void SetUp() override { open_seeded(seed_county_city_trips, 2024); }
};

TEST_F(CityQuestions, ACountyLevelCityScopesTheAnswerToItsTrip) {
  const json month = ask("2024年3月出差花了多少");
  EXPECT_EQ(month["stats"]["total_amount"], 3110.0) << month.dump();

  const json spent = ask("2024年3月昆山出差花了多少");
  EXPECT_EQ(spent["query_plan"]["scopes"]["city"], "昆山") << spent.dump();
  EXPECT_EQ(spent["stats"]["total_trips"], 1) << spent.dump();
  EXPECT_EQ(spent["stats"]["total_amount"], 1760.0) << spent.dump();
  EXPECT_EQ(spent["stats"]["city_distribution"], json::parse(R"([["昆山", 1]])")) << spent.dump();

  const json visited = ask("2024年去过昆山吗");
  EXPECT_EQ(visited["query_plan"]["scopes"]["city"], "昆山") << visited.dump();
  const json& clusters = visited["structured"]["clusters"];
  ASSERT_EQ(clusters.size(), 1u) << visited.dump();
  EXPECT_EQ(clusters[0]["city_name"], "昆山");
  EXPECT_EQ(clusters[0]["start_date"], "2024-03-18");
  EXPECT_NE(visited["content"].get<std::string>().find("1,760.00"), std::string::npos) << visited.dump();
}

}  // namespace
}  // namespace kvr::test

namespace kvr::test {
namespace {

// Home 北京. In August 2024 a trip by train to 峨眉山 with a stay there, in
// October a trip by train to 恩施 and on to 宜昌, back by air with the ride
// home from the airport (79.00); in March 2025 a trip by car to 三河 (a stay of 1,120.00
// whose city is written 三河, a meal of 150.00 at 三河市) and in May one by
// train to 天门.
Seeded seed_longer_place_names(util::sqlite::Connection& c) {
  using etl_seed::add_ticket;
  using etl_seed::insert_row;
  for (auto r : {add_train(c, "tr-sh", "2024-02-05", "08:00", "北京南站", "上海虹桥站", "553.00"),
                 add_train(c, "tr-sh-back", "2024-02-07", "17:00", "上海虹桥站", "北京南站", "553.00"),
                 add_train(c, "tr-em", "2024-08-12", "08:00", "北京西站", "峨眉山站", "780.00"),
                 add_stay(c, "em", "峨眉山", "2024-08-12", "2024-08-14", "760.00"),
                 add_train(c, "tr-em-back", "2024-08-14", "12:00", "峨眉山站", "北京西站", "780.00"),
                 add_stay(c, "sh3", "三河", "2025-03-12", "2025-03-14", "1120.00"),
                 add_ticket(c, "meal-sh3", "餐饮发票"),
                 insert_row(c, "dining_invoices", {{"invoice_id", "inv-meal-sh3"},
                                                   {"ticket_record_id", "meal-sh3"},
                                                   {"invoice_date", "2025-03-13"},
                                                   {"seller_name", "三河市燕郊某餐饮有限公司"},
                                                   {"total_amount", "150.00"}}),
                 add_train(c, "tr-es", "2024-10-08", "08:00", "北京西站", "恩施站", "400.00"),
                 add_stay(c, "es", "恩施", "2024-10-08", "2024-10-09", "450.00"),
                 add_train(c, "tr-yc", "2024-10-09", "12:00", "恩施站", "宜昌东站", "95.00"),
                 add_stay(c, "yc", "宜昌", "2024-10-09", "2024-10-10", "355.00"),
                 etl_seed::add_flight(c, "fl-es-back", "2024-10-10", "宜昌三峡", "北京首都", "800.00"),
                 add_ride(c, "es", "2024-10-10", "北京首都国际机场T3航站楼", "北京市朝阳区望京街10号", "79.00"),
                 add_train(c, "tr-tm", "2025-05-19", "08:00", "北京西站", "天门南站", "512.00"),
                 add_stay(c, "tm", "天门", "2025-05-19", "2025-05-21", "900.00"),
                 add_train(c, "tr-tm-back", "2025-05-21", "12:00", "天门南站", "北京西站", "512.00")})
    if (!r) return r;
  return refresh_and_cluster(c);
}

class LongerPlaceNames : public CityQuestions {
 protected:
  void SetUp() override { open_seeded(seed_longer_place_names, 2025); }
};

// A place's longer name wins over a city it holds (峨眉山 is no 眉山), a stay
// written 三河 or 天门 is in that county-level city, and a question names
// them as trips do: each answer is the stored trip's, the ride home from the
// airport in it.
TEST_F(LongerPlaceNames, TheWarehouseAndTheQuestionsReadPlacesAsTheTripsDo) {
  EXPECT_EQ(scalar("SELECT dest_city FROM dwd_ticket_fact WHERE ticket_record_id = 'tr-em'"), "峨眉山");
  EXPECT_EQ(scalar("SELECT city FROM dwd_accommodation_stay WHERE stay_id = 's-sh3'"), "三河");
  EXPECT_EQ(scalar("SELECT city FROM dwd_accommodation_stay WHERE stay_id = 's-tm'"), "天门");
  EXPECT_EQ(scalar("SELECT group_concat(cluster_name || ' ' || total_amount, '|') FROM (SELECT * FROM "
                   "trip_clusters WHERE deleted_at IS NULL ORDER BY start_date)"),
            "2月上海出差 1106.00|8月峨眉山出差 2320.00|10月恩施、宜昌出差 2179.00|3月三河出差 1270.00|5月天门出差 "
            "1924.00");

  const json meishan = ask("2024年去过眉山吗");
  EXPECT_EQ(meishan["query_plan"]["scopes"]["city"], "眉山") << meishan.dump();
  EXPECT_EQ(meishan["structured"]["clusters"].size(), 0u) << meishan.dump();

  const json emei = ask("2024年去过峨眉山吗");
  ASSERT_EQ(emei["structured"]["clusters"].size(), 1u) << emei.dump();
  EXPECT_NE(emei["content"].get<std::string>().find("2,320.00"), std::string::npos) << emei.dump();

  struct Asked {
    std::string year, city, total;
    double amount;
  };
  for (const auto& [year, city, total, amount] :
       {Asked{"2025年", "三河", "1,270.00", 1270.0}, Asked{"2025年", "天门", "1,924.00", 1924.0},
        Asked{"2024年", "恩施", "2,179.00", 2179.0}}) {
    SCOPED_TRACE(city);
    const json visited = ask(year + "去过" + city + "吗");
    EXPECT_EQ(visited["query_plan"]["scopes"]["city"], city) << visited.dump();
    ASSERT_EQ(visited["structured"]["clusters"].size(), 1u) << visited.dump();
    EXPECT_NE(visited["content"].get<std::string>().find(total), std::string::npos) << visited.dump();
    const json spent = ask(year + city + "出差一共花了多少");
    EXPECT_EQ(spent["query_plan"]["scopes"]["city"], city) << spent.dump();
    EXPECT_EQ(spent["stats"]["total_trips"], 1) << spent.dump();
    EXPECT_EQ(spent["stats"]["total_amount"], amount) << spent.dump();
  }
}

// Home 武汉, whose trains leave from 汉口 and 武昌, through 2024: by air to
// 北京; by train to 仙桃 and back; a ride at home, then by train to 恩施 and
// back by air with the ride home from the airport (48.00); by train to 重庆
// and back from 沙坪坝; to 南京 and back from 江宁.
Seeded seed_wuhan_resident(util::sqlite::Connection& c) {
  for (auto r : {etl_seed::add_flight(c, "fl-bj", "2024-01-08", "武汉天河", "北京首都", "1280.00"),
                 add_stay(c, "bj", "北京", "2024-01-08", "2024-01-10", "900.00"),
                 etl_seed::add_flight(c, "fl-bj-back", "2024-01-10", "北京首都", "武汉天河", "1280.00"),
                 add_train(c, "tr-xt", "2024-03-04", "08:00", "汉口", "仙桃西", "42.50"),
                 add_stay(c, "xt", "仙桃", "2024-03-04", "2024-03-05", "426.00"),
                 add_train(c, "tr-xt-back", "2024-03-05", "17:00", "仙桃西", "汉口", "42.50"),
                 add_ride(c, "home", "2024-05-06", "武汉市江汉区解放大道1号", "武汉市武昌区中北路2号", "26.00"),
                 add_train(c, "tr-es", "2024-05-08", "08:00", "汉口站", "恩施站", "176.00"),
                 add_stay(c, "es", "恩施", "2024-05-08", "2024-05-10", "900.00"),
                 etl_seed::add_flight(c, "fl-es-back", "2024-05-10", "恩施许家坪", "武汉天河", "658.00"),
                 add_ride(c, "es", "2024-05-10", "武汉天河国际机场T3航站楼", "武汉市江汉区解放大道1号", "48.00"),
                 add_train(c, "tr-cq", "2024-07-15", "08:00", "武昌", "重庆西", "293.00"),
                 add_stay(c, "cq", "重庆", "2024-07-15", "2024-07-18", "2107.00"),
                 add_train(c, "tr-cq-back", "2024-07-18", "15:00", "沙坪坝", "汉口", "293.00"),
                 add_train(c, "tr-nj", "2024-11-11", "08:00", "武昌站", "南京南站", "219.50"),
                 add_stay(c, "nj", "南京", "2024-11-11", "2024-11-13", "1380.00"),
                 add_train(c, "tr-nj-back", "2024-11-13", "16:00", "江宁站", "汉口站", "219.50")})
    if (!r) return r;
  return refresh_and_cluster(c);
}

// Home 上海 (its January trip to 广州), in March 2025 a visit to 武汉 by
// train, arriving at 汉口 and leaving from 武昌.
Seeded seed_wuhan_visitor(util::sqlite::Connection& c) {
  for (auto r : {etl_seed::add_flight(c, "fl-gz", "2025-01-06", "上海虹桥", "广州白云", "1280.00"),
                 add_stay(c, "gz", "广州", "2025-01-06", "2025-01-08", "900.00"),
                 etl_seed::add_flight(c, "fl-gz-back", "2025-01-08", "广州白云", "上海虹桥", "1280.00"),
                 add_train(c, "tr-wh", "2025-03-17", "08:00", "上海虹桥", "汉口", "312.00"),
                 add_stay(c, "wh", "武汉", "2025-03-17", "2025-03-19", "900.00"),
                 add_train(c, "tr-wh-back", "2025-03-19", "17:00", "武昌", "上海虹桥", "312.00")})
    if (!r) return r;
  return refresh_and_cluster(c);
}

class AreaStations : public LongerPlaceNames {
 protected:
  void SetUp() override {}
  // A question of a month's or a year's trips to one city, the first day of
  // the stored trip it must answer and that trip's total as the answer
  // writes it.
  struct Asked {
    std::string question, city, start;
    double amount;
    std::string total;
  };
  void expect_answers(std::span<const Asked> table) {
    for (const Asked& a : table) {
      SCOPED_TRACE(a.question);
      const json answer = ask(a.question);
      EXPECT_EQ(answer["query_plan"]["scopes"]["city"], a.city) << answer.dump();
      if (answer.contains("stats") && answer["stats"].contains("total_amount")) {
        EXPECT_EQ(answer["stats"]["total_trips"], 1) << answer.dump();
        EXPECT_EQ(answer["stats"]["total_amount"], a.amount) << answer.dump();
      } else {
        ASSERT_EQ(answer["structured"]["clusters"].size(), 1u) << answer.dump();
        EXPECT_EQ(answer["structured"]["clusters"][0]["start_date"], a.start) << answer.dump();
        EXPECT_EQ(answer["structured"]["clusters"][0]["city_name"], a.city) << answer.dump();
        EXPECT_NE(answer["content"].get<std::string>().find(a.total), std::string::npos) << answer.dump();
      }
    }
  }
};

// Trains from a big city's area stations are its resident's trips, and every
// question that names one of them answers that trip's stored total, the ride
// home from the airport in it; a visitor's trip through those stations is a
// trip to the city.
TEST_F(AreaStations, QuestionsAnswerTheTripsOfTrainsFromAResidentsAreaStations) {
  open_seeded(seed_wuhan_resident, 2024);
  if (HasFatalFailure()) return;
  EXPECT_EQ(scalar("SELECT group_concat(cluster_name || ' ' || total_amount, '|') FROM (SELECT * FROM "
                   "trip_clusters WHERE deleted_at IS NULL ORDER BY start_date)"),
            "1月北京出差 3460.00|3月仙桃出差 511.00|5月恩施出差 1782.00|7月重庆出差 2693.00|11月南京出差 1819.00");
  const Asked resident[] = {
      {"2024年7月重庆出差花了多少", "重庆", "2024-07-15", 2693.0, "2,693.00"},
      {"2024年3月仙桃出差花了多少", "仙桃", "2024-03-04", 511.0, "511.00"},
      {"2024年11月南京出差花了多少", "南京", "2024-11-11", 1819.0, "1,819.00"},
      {"2024年去过恩施吗", "恩施", "2024-05-08", 1782.0, "1,782.00"},
      {"2024年恩施出差一共花了多少", "恩施", "2024-05-08", 1782.0, "1,782.00"},
      {"2024年去过重庆吗", "重庆", "2024-07-15", 2693.0, "2,693.00"},
  };
  expect_answers(resident);
}

TEST_F(AreaStations, AVisitorsTripThroughACitysAreaStationsIsATripToTheCity) {
  open_seeded(seed_wuhan_visitor, 2025);
  if (HasFatalFailure()) return;
  const Asked visitor[] = {
      {"2025年3月武汉出差花了多少", "武汉", "2025-03-17", 1524.0, "1,524.00"},
      {"2025年去过武汉吗", "武汉", "2025-03-17", 1524.0, "1,524.00"},
  };
  expect_answers(visitor);
}

}  // namespace
}  // namespace kvr::test

namespace kvr::test {
namespace {

// A stay whose hotel invoice "hi-<id>" of `amount` is its own; `city` may be
// NULL (an old stay that names none).
Seeded add_invoiced_stay(util::sqlite::Connection& c, const char* id, etl_seed::Value city, const char* hotel,
                         const char* in, const char* out, const char* amount) {
  for (auto r : {etl_seed::add_ticket(c, std::string("hi-") + id, "酒店发票"),
                 etl_seed::insert_row(c, "hotel_invoices", {{"invoice_id", std::string("inv-") + id},
                                                            {"ticket_record_id", std::string("hi-") + id},
                                                            {"invoice_date", out},
                                                            {"seller_name", hotel},
                                                            {"total_amount", amount}}),
                 etl_seed::insert_row(c, "hotel_stays", {{"stay_id", std::string("s-") + id},
                                                         {"city_name", city},
                                                         {"hotel_name_cn", hotel},
                                                         {"stay_start_date", in},
                                                         {"stay_end_date", out},
                                                         {"related_invoice_ids", std::string("inv-") + id}})})
    if (!r) return r;
  return {};
}

// Home 广州. In 2025: 北京 at 北京王府井文华东方酒店 (3,800.00), 金华 at 江山大酒店
// (1,400.00), 江山 itself (1,320.00, its hotel 560.00), 昆明 at
// 昆明香格里拉大酒店 (2,800.00), 南京 at 凯里亚德酒店 (2,100.00), 上海 at a stay
// that names no city, 「Hilton Shanghai Hongqiao」 (2,600.00), 绵阳 at
// 绵阳富乐山国际酒店 (1,650.00), 峨眉山 at 峨眉山红珠山宾馆 with no city
// (1,820.00), 眉山 without a hotel (1,240.00), 天门 (1,440.00, its hotel
// 480.00). In 2026: 东方 in January (1,900.00), 江山 in March, its first
// train refunded and rebooked on the day (the refund is in no trip:
// 1,060.00),
// 香格里拉 04-27..29 (3,650.00), 杭州 at 杭州香格里拉饭店 (2,700.00), and 武汉 in
// by train at 汉口 and out from 武昌 with the ride pair to and from 广州南 at
// home and three meals, two of them on one day (2,108.00).
Seeded seed_names_holding_cities(util::sqlite::Connection& c) {
  using etl_seed::add_flight;
  for (auto r : {add_flight(c, "fl-bj", "2025-03-10", "广州白云", "北京首都", "1200.00"),
                 add_invoiced_stay(c, "bj", "北京", "北京王府井文华东方酒店", "2025-03-10", "2025-03-12", "1500.00"),
                 add_flight(c, "fl-bj-back", "2025-03-12", "北京首都", "广州白云", "1100.00"),
                 add_train(c, "tr-tm", "2025-04-21", "08:00", "广州南站", "天门南站", "480.00"),
                 add_invoiced_stay(c, "tm", "天门", "天门国际大酒店", "2025-04-21", "2025-04-23", "480.00"),
                 add_train(c, "tr-tm-back", "2025-04-23", "12:00", "天门南站", "广州南站", "480.00"),
                 add_train(c, "tr-sh", "2025-05-12", "08:00", "广州南站", "上海虹桥站", "700.00"),
                 add_invoiced_stay(c, "sh", nullptr, "Hilton Shanghai Hongqiao", "2025-05-12", "2025-05-14",
                                   "1200.00"),
                 add_train(c, "tr-sh-back", "2025-05-14", "12:00", "上海虹桥站", "广州南站", "700.00"),
                 add_train(c, "tr-jh", "2025-06-02", "08:00", "广州南站", "金华站", "400.00"),
                 add_invoiced_stay(c, "jh", "金华", "江山大酒店", "2025-06-02", "2025-06-04", "600.00"),
                 add_train(c, "tr-jh-back", "2025-06-04", "12:00", "金华站", "广州南站", "400.00"),
                 add_train(c, "tr-my", "2025-07-07", "08:00", "广州南站", "绵阳站", "600.00"),
                 add_invoiced_stay(c, "my", "绵阳", "绵阳富乐山国际酒店", "2025-07-07", "2025-07-09", "450.00"),
                 add_train(c, "tr-my-back", "2025-07-09", "12:00", "绵阳站", "广州南站", "600.00"),
                 add_train(c, "tr-em", "2025-08-04", "08:00", "广州南站", "峨眉山站", "650.00"),
                 add_invoiced_stay(c, "em", nullptr, "峨眉山红珠山宾馆", "2025-08-04", "2025-08-06", "520.00"),
                 add_train(c, "tr-em-back", "2025-08-06", "12:00", "峨眉山站", "广州南站", "650.00"),
                 add_train(c, "tr-js", "2025-09-15", "08:00", "广州南站", "江山站", "380.00"),
                 add_invoiced_stay(c, "js", "江山市", "江山宾馆", "2025-09-15", "2025-09-17", "560.00"),
                 add_train(c, "tr-js-back", "2025-09-17", "12:00", "江山站", "广州南站", "380.00"),
                 add_train(c, "tr-ms", "2025-10-13", "07:00", "广州南站", "眉山东站", "620.00"),
                 add_train(c, "tr-ms-back", "2025-10-14", "18:00", "眉山东站", "广州南站", "620.00"),
                 add_flight(c, "fl-km", "2025-11-03", "广州白云", "昆明长水", "900.00"),
                 add_invoiced_stay(c, "km", "昆明", "昆明香格里拉大酒店", "2025-11-03", "2025-11-05", "1000.00"),
                 add_flight(c, "fl-km-back", "2025-11-05", "昆明长水", "广州白云", "900.00"),
                 add_flight(c, "fl-nj", "2025-12-01", "广州白云", "南京禄口", "800.00"),
                 add_invoiced_stay(c, "nj", "南京", "凯里亚德酒店(南京新街口店)", "2025-12-01", "2025-12-03",
                                   "500.00"),
                 add_flight(c, "fl-nj-back", "2025-12-03", "南京禄口", "广州白云", "800.00"),
                 add_train(c, "tr-df", "2026-01-12", "08:00", "广州南站", "东方站", "500.00"),
                 add_invoiced_stay(c, "df", "东方市", "东方宾馆", "2026-01-12", "2026-01-14", "900.00"),
                 add_train(c, "tr-df-back", "2026-01-14", "12:00", "东方站", "广州南站", "500.00"),
                 add_train(c, "tr-js2-refunded", "2026-03-09", "08:00", "广州南站", "江山站", "38.00"),
                 add_train(c, "tr-js2", "2026-03-09", "10:00", "广州南站", "江山站", "380.00"),
                 add_invoiced_stay(c, "js2", "江山市", "江山宾馆", "2026-03-09", "2026-03-11", "300.00"),
                 add_train(c, "tr-js2-back", "2026-03-11", "12:00", "江山站", "广州南站", "380.00"),
                 add_flight(c, "fl-xgll", "2026-04-27", "广州白云", "迪庆", "1600.00"),
                 add_invoiced_stay(c, "xgll", "香格里拉市", "独克宗花巷酒店", "2026-04-27", "2026-04-29", "550.00"),
                 add_flight(c, "fl-xgll-back", "2026-04-29", "迪庆", "广州白云", "1500.00"),
                 add_flight(c, "fl-hz", "2026-06-08", "广州白云", "杭州萧山", "800.00"),
                 add_invoiced_stay(c, "hz", "杭州", "杭州香格里拉饭店", "2026-06-08", "2026-06-10", "1100.00"),
                 add_flight(c, "fl-hz-back", "2026-06-10", "杭州萧山", "广州白云", "800.00"),
                 add_ride(c, "wh-out", "2026-09-14", "广州市天河区天河路385号", "广州南站", "35.00"),
                 add_train(c, "tr-wh", "2026-09-14", "08:00", "广州南站", "汉口站", "560.00"),
                 add_invoiced_stay(c, "wh", "武汉", "武汉江汉饭店", "2026-09-14", "2026-09-16", "700.00"),
                 add_meal(c, "wh1", "2026-09-14", "武汉老通城餐饮有限公司", "60.00"),
                 add_meal(c, "wh2", "2026-09-14", "武汉蔡林记餐饮有限公司", "85.00"),
                 add_meal(c, "wh3", "2026-09-15", "武汉小蓝鲸酒店管理有限公司", "70.00"),
                 add_train(c, "tr-wh-back", "2026-09-16", "12:00", "武昌站", "广州南站", "560.00"),
                 add_ride(c, "wh-back", "2026-09-16", "广州南站", "广州市天河区天河路385号", "38.00")})
    if (!r) return r;
  // The first 江山 train of March was refunded (its fee 38.00) and rebooked
  // on the same day.
  if (auto r = c.exec("UPDATE train_tickets SET refund_flag = '退票' WHERE ticket_record_id = 'tr-js2-refunded'"); !r)
    return std::unexpected(r.error());
  return refresh_and_cluster(c);
}

class NamesHoldingCities : public AreaStations {
 protected:
  void SetUp() override { open_seeded(seed_names_holding_cities, 2026); }
  // The trips an answer lists, by first day and total as the page shows them.
  void expect_visits(const std::string& question, const std::optional<std::string>& city,
                     std::vector<std::pair<std::string, std::string>> trips) {
    SCOPED_TRACE(question);
    const json answer = ask(question);
    if (city)
      EXPECT_EQ(answer["query_plan"]["scopes"]["city"], *city) << answer.dump();
    const json& clusters = answer["structured"]["clusters"];
    ASSERT_EQ(clusters.size(), trips.size()) << answer.dump();
    for (std::size_t i = 0; i < trips.size(); ++i) {
      EXPECT_EQ(clusters[i]["start_date"], trips[i].first) << answer.dump();
      EXPECT_NE(answer["content"].get<std::string>().find(trips[i].second), std::string::npos) << answer.dump();
    }
  }
};

// A trip is in a city by the city its stay, station or airport names; a
// hotel's name that holds a city's name makes no visit there, and decides
// only for a stay that names no city, by the place written in it.
TEST_F(NamesHoldingCities, AHotelsNameMakesNoVisitToTheCityItHolds) {
  EXPECT_EQ(scalar("SELECT group_concat(cluster_name || ' ' || total_amount, '|') FROM (SELECT * FROM "
                   "trip_clusters WHERE deleted_at IS NULL ORDER BY start_date)"),
            "3月北京出差 3800.00|4月天门出差 1440.00|5月上海出差 2600.00|6月金华出差 1400.00|7月绵阳出差 "
            "1650.00|8月峨眉山出差 1820.00|9月江山出差 1320.00|10月眉山出差 1240.00|11月昆明出差 "
            "2800.00|12月南京出差 2100.00|1月东方出差 1900.00|3月江山出差 1060.00|4月香格里拉出差 "
            "3650.00|6月杭州出差 2700.00|9月武汉出差 2108.00");
  expect_visits("2025年去过东方吗", "东方", {});
  expect_visits("2025年去过香格里拉吗", "香格里拉", {});
  expect_visits("2025年去过江山吗", "江山", {{"2025-09-15", "1,320.00"}});
  expect_visits("2025年去过眉山吗", "眉山", {{"2025-10-13", "1,240.00"}});
  expect_visits("2025年去过峨眉山吗", "峨眉山", {{"2025-08-04", "1,820.00"}});
  expect_visits("2025年去过乐山吗", "乐山", {});
  expect_visits("2025年去过上海吗", "上海", {{"2025-05-12", "2,600.00"}});
  const Asked spent[] = {
      {"今年香格里拉出差花了多少", "香格里拉", "2026-04-27", 3650.0, "3,650.00"},
      {"今年江山出差花了多少", "江山", "2026-03-09", 1060.0, "1,060.00"},
      {"2026年去过江山吗", "江山", "2026-03-09", 1060.0, "1,060.00"},
      {"2026年1月东方出差花了多少", "东方", "2026-01-12", 1900.0, "1,900.00"},
      {"2025年江山出差花了多少", "江山", "2025-09-15", 1320.0, "1,320.00"},
  };
  expect_answers(spent);
  const json none = ask("2025年东方出差花了多少");
  EXPECT_EQ(none["query_plan"]["scopes"]["city"], "东方") << none.dump();
  EXPECT_EQ(none["stats"]["total_trips"], 0) << none.dump();
}

// A hotel's or an airline's name in a question names no place: the
// question is answered as one that names none, and the last visit to a
// city is one to that city, not to a hotel whose name holds it.
TEST_F(NamesHoldingCities, ABrandInTheQuestionIsNoCity) {
  for (const char* question : {"2025年住香格里拉酒店花了多少", "2025年文华东方花了多少", "2025年凯里亚德花了多少"}) {
    SCOPED_TRACE(question);
    const json answer = ask(question);
    EXPECT_FALSE(answer["query_plan"]["scopes"].contains("city") &&
                 answer["query_plan"]["scopes"]["city"].is_string())
        << answer.dump();
  }
  const json last = ask("上次去凯里是什么时候");
  EXPECT_EQ(last["structured"]["location_keyword"], "凯里") << last.dump();
  EXPECT_EQ(last["structured"]["clusters"].size(), 0u) << last.dump();
  const json jiangshan = ask("上次去江山是什么时候");
  ASSERT_EQ(jiangshan["structured"]["clusters"].size(), 1u) << jiangshan.dump();
  EXPECT_EQ(jiangshan["structured"]["clusters"][0]["start_date"], "2026-03-09") << jiangshan.dump();
}

// The place a question names is read as the trips read it: 汉口 is 武汉,
// a county-level city's hotels are its own, and the answer is that trip's.
TEST_F(NamesHoldingCities, AnAreaOrACountyLevelCityScopesEveryKindOfQuestion) {
  const Asked wuhan[] = {
      {"今年汉口出差花了多少", "武汉", "2026-09-14", 2108.0, "2,108.00"},
      {"2026年去过汉口吗", "武汉", "2026-09-14", 2108.0, "2,108.00"},
      {"2026年去过武汉吗", "武汉", "2026-09-14", 2108.0, "2,108.00"},
      {"2026年9月武汉出差花了多少", "武汉", "2026-09-14", 2108.0, "2,108.00"},
  };
  expect_answers(wuhan);
  struct Hotel {
    const char *question, *city, *total;
  };
  for (const Hotel& h : {Hotel{"2025年天门的酒店花了多少", "天门", "480.00"},
                         Hotel{"2025年江山的酒店花了多少", "江山", "560.00"}}) {
    SCOPED_TRACE(h.question);
    const json answer = ask(h.question);
    EXPECT_EQ(answer["query_plan"]["scopes"]["city"], h.city) << answer.dump();
    EXPECT_NE(answer["content"].get<std::string>().find(h.total), std::string::npos) << answer.dump();
  }
}

}  // namespace
}  // namespace kvr::test

namespace kvr::test {
namespace {

// Home 广州. In 2025: 西安 by air at Hilton Xian (2,150.00 + 800.00); 杭州 by
// air at 江山宾馆 of 杭州 (1,580.00 + 700.00); 江山 by train through 衢州 at
// 江山江郎山宾馆 (411.00 + 560.00); 北京 by air at 海南大厦 (2,550.00 +
// 900.00); 上海 by train at 南京大饭店 of 上海 (1,580.00 + 520.00). In 2026:
// 东方 by air through 三亚 at 东方金月湾酒店, its folio and its invoice
// (2,350.00 + 600.00), a night at 广州东方宾馆 at home (480.00), 香格里拉 by
// air through 丽江 at 香格里拉松赞林卡酒店 (3,050.00 + 600.00).
Seeded seed_hotel_places(util::sqlite::Connection& c) {
  using etl_seed::add_flight;
  for (auto r : {add_flight(c, "fl-xa", "2025-04-14", "广州白云", "西安咸阳", "1100.00"),
                 add_hotel_invoice(c, "xa", "2025-04-16", "Hilton Xian", "800.00"),
                 add_flight(c, "fl-xa-back", "2025-04-16", "西安咸阳", "广州白云", "1050.00"),
                 add_flight(c, "fl-hz", "2025-06-09", "广州白云", "杭州萧山", "800.00"),
                 add_hotel_invoice(c, "hz", "2025-06-11", "杭州江山宾馆有限公司", "700.00"),
                 add_flight(c, "fl-hz-back", "2025-06-11", "杭州萧山", "广州白云", "780.00"),
                 add_train(c, "tr-js", "2025-09-15", "08:00", "广州南站", "衢州站", "205.50"),
                 add_hotel_invoice(c, "js", "2025-09-17", "江山市江郎山宾馆有限公司", "560.00"),
                 add_train(c, "tr-js-back", "2025-09-17", "12:00", "衢州站", "广州南站", "205.50"),
                 add_flight(c, "fl-bj", "2025-10-20", "广州白云", "北京首都", "1300.00"),
                 add_hotel_invoice(c, "bj", "2025-10-22", "北京海南大厦有限公司", "900.00"),
                 add_flight(c, "fl-bj-back", "2025-10-22", "北京首都", "广州白云", "1250.00"),
                 add_train(c, "tr-sh", "2025-11-10", "08:00", "广州南站", "上海虹桥站", "790.00"),
                 add_hotel_invoice(c, "sh", "2025-11-12", "上海南京大饭店有限公司", "520.00"),
                 add_train(c, "tr-sh-back", "2025-11-12", "12:00", "上海虹桥站", "广州南站", "790.00"),
                 add_flight(c, "fl-df", "2026-01-26", "广州白云", "三亚凤凰", "1200.00"),
                 add_folio(c, "df", "东方金月湾酒店", "2026-01-26", "2026-01-28", "600.00"),
                 add_hotel_invoice(c, "df", "2026-01-28", "东方市金月湾酒店有限公司", "600.00"),
                 add_flight(c, "fl-df-back", "2026-01-28", "三亚凤凰", "广州白云", "1150.00"),
                 add_hotel_invoice(c, "gz", "2026-03-10", "广州市东方宾馆有限公司", "480.00"),
                 add_flight(c, "fl-xgll", "2026-04-27", "广州白云", "丽江三义", "1600.00"),
                 add_hotel_invoice(c, "xgll", "2026-04-29", "香格里拉市松赞林卡酒店有限公司", "600.00"),
                 add_flight(c, "fl-xgll-back", "2026-04-29", "丽江三义", "广州白云", "1450.00")})
    if (!r) return r;
  // As the parser stores a train not refunded.
  if (auto r = c.exec("UPDATE train_tickets SET refund_flag = '正常' WHERE refund_flag IS NULL"); !r)
    return std::unexpected(r.error());
  return refresh_and_cluster(c);
}

// Hotel questions on stays the stay builder made from hotel invoices as the
// parser stores them, placed by the warehouse refresh: a hotel is in the city
// its stay names, else in the one its seller names, and an answer's count,
// total and breakdown are of the same rows.
class HotelPlaces : public LongerPlaceNames {
 protected:
  void SetUp() override { open_seeded(seed_hotel_places, 2026); }
};

// The warehouse places each stay where its hotel is: by its seller where the
// stay's own field is a word that is also a county-level city, or none.
TEST_F(HotelPlaces, AStayIsInItsSellersCityWhereItsOwnFieldCannotTell) {
  // What the builder wrote: 东方 for 广州市东方宾馆 too, and no city for the
  // 香格里拉 hotel.
  EXPECT_EQ(scalar("SELECT group_concat(COALESCE(city_name, '') || ' ' || hotel_name_cn, '|') FROM (SELECT * FROM "
                   "hotel_stays ORDER BY stay_start_date)"),
            "西安 Hilton Xian|杭州 杭州江山宾馆|江山 江山市江郎山宾馆|北京 北京海南大厦|上海 上海南京大饭店|东方 "
            "东方金月湾酒店|东方 广州市东方宾馆| 香格里拉市松赞林卡酒店");
  EXPECT_EQ(scalar("SELECT group_concat(hotel_invoice || ' ' || COALESCE(city, '-'), '|') FROM (SELECT "
                   "substr(related_invoice_ticket_ids, 3, length(related_invoice_ticket_ids) - 4) AS hotel_invoice, "
                   "city FROM dwd_accommodation_stay ORDER BY check_in_date)"),
            "inv-xa 西安|inv-hz 杭州|inv-js 江山|inv-bj 北京|inv-sh 上海|inv-df 东方|inv-gz 广州|inv-xgll 香格里拉");
  EXPECT_EQ(scalar("SELECT group_concat(source_id || ' ' || COALESCE(dest_city, '-'), '|') FROM (SELECT * FROM "
                   "dwd_ticket_fact WHERE line_type = 'hotel_invoice' ORDER BY biz_start_date)"),
            "inv-xa 西安|inv-hz 杭州|inv-js 江山|inv-bj 北京|inv-sh 上海|inv-df 东方|inv-gz 广州|inv-xgll 香格里拉");
  EXPECT_EQ(scalar("SELECT group_concat(start_date || ' ' || total_amount, '|') FROM (SELECT * FROM trip_clusters "
                   "WHERE deleted_at IS NULL ORDER BY start_date)"),
            "2025-04-14 2950.00|2025-06-09 2280.00|2025-09-15 971.00|2025-10-20 3450.00|2025-11-10 "
            "2100.00|2026-01-26 2950.00|2026-04-27 3650.00");
}

// A trip to a county-level city that is also a word, reached through another
// city's airport or station, answers its stored trip; a hotel whose name or
// seller holds such a word elsewhere makes no visit there.
TEST_F(HotelPlaces, ATripToACountyLevelCityThatIsAWordAnswersItsTrip) {
  struct Trip {
    const char *question, *city;
    double amount;
  };
  for (const Trip& t : {Trip{"1月东方出差花了多少", "东方", 2950.0}, Trip{"4月香格里拉出差花了多少", "香格里拉", 3650.0}}) {
    SCOPED_TRACE(t.question);
    const json answer = ask(t.question);
    EXPECT_EQ(answer["query_plan"]["scopes"]["city"], t.city) << answer.dump();
    EXPECT_EQ(answer["stats"]["total_trips"], 1) << answer.dump();
    EXPECT_EQ(answer["stats"]["total_amount"], t.amount) << answer.dump();
  }
  struct Visit {
    const char *question, *start;
  };
  for (const Visit& v : {Visit{"今年去过东方吗", "2026-01-26"}, Visit{"今年去过香格里拉吗", "2026-04-27"},
                         Visit{"去年去过江山吗", "2025-09-15"}}) {
    SCOPED_TRACE(v.question);
    const json answer = ask(v.question);
    const json& clusters = answer["structured"]["clusters"];
    ASSERT_EQ(clusters.size(), 1u) << answer.dump();
    EXPECT_EQ(clusters[0]["start_date"], v.start) << answer.dump();
  }
  for (const char* question : {"今年去过东方吗", "今年去过香格里拉吗"}) {
    SCOPED_TRACE(question);
    const json answer = ask(question);
    EXPECT_NE(answer["content"].get<std::string>().find(std::string(question) == "今年去过东方吗" ? "2,950.00" : "3,650.00"),
              std::string::npos)
        << answer.dump();
  }
}

// 「X的酒店花了多少」 counts, sums and breaks down the same rows: each hotel in
// the city its stay or its seller names, and none in a city its name only
// holds (南京大饭店 of 上海, 江山宾馆 of 杭州, 广州东方宾馆).
TEST_F(HotelPlaces, AHotelQuestionsCountTotalAndBreakdownAreOfTheSameRows) {
  struct Hotel {
    const char* question;
    std::int64_t tickets, nights;
    double total, hotel;
    std::int64_t flights;
    double flight_amount;
    const char* opening;
  };
  for (const Hotel& h : {
           Hotel{"今年东方的酒店花了多少", 1, 2, 600.0, 600.0, 0, 0.0, "涉及 1 张票据，总金额为 ¥600.00"},
           Hotel{"今年香格里拉的酒店花了多少", 1, 1, 600.0, 600.0, 0, 0.0, "涉及 1 张票据，总金额为 ¥600.00"},
           Hotel{"去年江山的酒店花了多少", 1, 1, 560.0, 560.0, 0, 0.0, "涉及 1 张票据，总金额为 ¥560.00"},
           Hotel{"去年西安的酒店花了多少", 3, 1, 2950.0, 800.0, 2, 2150.0, "涉及 3 张票据，总金额为 ¥2950.00"},
           Hotel{"去年北京的酒店花了多少", 3, 1, 3450.0, 900.0, 2, 2550.0, "涉及 3 张票据，总金额为 ¥3450.00"},
           Hotel{"去年杭州的酒店花了多少", 3, 1, 2280.0, 700.0, 2, 1580.0, "涉及 3 张票据，总金额为 ¥2280.00"},
           Hotel{"去年上海的酒店花了多少", 3, 1, 2100.0, 520.0, 0, 0.0, "涉及 3 张票据，总金额为 ¥2100.00"},
           Hotel{"去年南京的酒店花了多少", 0, 0, 0.0, 0.0, 0, 0.0, "共 0 张票据，总金额为 ¥0.00"},
       }) {
    SCOPED_TRACE(h.question);
    const json answer = ask(h.question);
    const json& stats = answer["stats"];
    EXPECT_EQ(stats["total_tickets"], h.tickets) << answer.dump();
    EXPECT_EQ(stats["hotel_nights"], h.nights) << answer.dump();
    EXPECT_EQ(stats["total_amount"], h.total) << answer.dump();
    EXPECT_EQ(stats["hotel_amount"], h.hotel) << answer.dump();
    EXPECT_EQ(stats["flight_count"], h.flights) << answer.dump();
    EXPECT_EQ(stats["flight_amount"], h.flight_amount) << answer.dump();
    const std::string content = answer["content"].get<std::string>();
    EXPECT_NE(content.find(h.opening), std::string::npos) << content;
    if (h.nights >= 1)
      EXPECT_NE(content.find(fmt::format("酒店住宿：{} 晚，金额 ¥{:.2f}", h.nights, h.hotel)), std::string::npos)
          << content;
  }
  // 广州东方宾馆 at home is 广州's, not 东方's.
  const json home = ask("今年广州的酒店花了多少");
  EXPECT_EQ(home["stats"]["hotel_amount"], 480.0) << home.dump();
  EXPECT_EQ(home["stats"]["hotel_nights"], 1) << home.dump();
}

// A hotel brand or a district's name that is an everyday word names no
// place: the question is answered as the one that names none.
TEST_F(HotelPlaces, ABrandOrAWordInTheQuestionIsNoPlace) {
  static const json::json_pointer kCity("/query_plan/scopes/city");
  const json plain = ask("去年酒店花了多少");
  ASSERT_TRUE(plain.contains("stats")) << plain.dump();
  EXPECT_EQ(plain["stats"]["total_amount"], 11751.0) << plain.dump();
  for (const char* question : {"去年住锦江的酒店花了多少", "去年平安的酒店花了多少"}) {
    SCOPED_TRACE(question);
    const json answer = ask(question);
    EXPECT_FALSE(answer.contains(kCity) && answer[kCity].is_string()) << answer.dump();
    ASSERT_TRUE(answer.contains("stats")) << answer.dump();
    EXPECT_EQ(answer["stats"], plain["stats"]) << answer.dump();
  }
  for (const char* question : {"去年去过东湖吗", "去年江南出差花了多少", "上次去锦江是什么时候"}) {
    SCOPED_TRACE(question);
    const json answer = ask(question);
    EXPECT_FALSE(answer.contains(kCity) && answer[kCity].is_string()) << answer.dump();
  }
}

}  // namespace
}  // namespace kvr::test
