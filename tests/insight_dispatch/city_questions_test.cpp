// Questions that name a county-level city, asked as the page asks them, on a
// warehouse filled by the real refresh and clustered by the real clustering:
// the answer is scoped to that city's trip.
#include "ai/plan/insight_dispatch.h"
#include "ai/trip_cluster/reclustering.h"
#include "db/etl/etl_run.h"
#include "lib/test_support.h"
#include "support/ai_question_database.h"
#include "support/etl_seed.h"
#include "support/llm_fake.h"
#include "util/clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace kvr::test {
namespace {

using nlohmann::json;

// Home 北京. In March 2024 a trip to 昆山 by train with a stay (hand sum
// 1,760.00) and a trip to 杭州 by air (1,350.00); a trip to 上海 in February.
std::expected<void, std::string> seed_county_city_trips(util::sqlite::Connection& c) {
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
  struct Train {
    const char *id, *date, *time, *from, *to, *amount;
  };
  for (const Train& t : {Train{"tr-ks", "2024-03-18", "08:00", "北京南站", "昆山南站", "480.00"},
                         Train{"tr-ks-back", "2024-03-20", "17:00", "昆山南站", "北京南站", "480.00"}}) {
    if (auto r = add_ticket(c, t.id, "火车票"); !r) return r;
    if (auto r = insert_row(c, "train_tickets", {{"ticket_id", std::string("t-") + t.id},
                                                 {"ticket_record_id", t.id},
                                                 {"departure_date", t.date},
                                                 {"departure_time", t.time},
                                                 {"departure_station", t.from},
                                                 {"arrival_station", t.to},
                                                 {"total_amount", t.amount}});
        !r)
      return r;
  }
  for (auto r : {add_ticket(c, "fo-ks", "酒店水单"),
                 insert_row(c, "hotel_folios", {{"folio_id", "folio-ks"}, {"ticket_record_id", "fo-ks"},
                                                {"hotel_name", "昆山城市名人酒店"}, {"check_in_date", "2024-03-18"},
                                                {"check_out_date", "2024-03-20"}, {"total_amount", "800.00"}}),
                 insert_row(c, "hotel_stays", {{"stay_id", "s-ks"}, {"city_name", "昆山"},
                                               {"hotel_name_cn", "昆山城市名人酒店"},
                                               {"stay_start_date", "2024-03-18"}, {"stay_end_date", "2024-03-20"},
                                               {"related_folio_ids", "folio-ks"}})})
    if (!r) return r;
  if (auto r = db::etl::run_full_statistics_etl(c, {}); !r) return r;
  if (auto r = ai::trip_cluster::cluster_all_tickets_from_dwd(c); !r) return std::unexpected(r.error());
  return db::etl::run_full_statistics_etl(c, {});
}

class CityQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = AiQuestionDatabase::open(fake_);
    ASSERT_TRUE(db) << db.error();
    question_db_ = std::move(*db);
    {
      auto g = question_db_->manager()->connection().lock();
      auto seeded = seed_county_city_trips(*g);
      ASSERT_TRUE(seeded) << seeded.error();
    }
    using namespace std::chrono;
    util::Clock::set(sys_days{year{2024} / month{12} / day{20}} + hours(12));
  }
  void TearDown() override {
    question_db_.reset();
    util::Clock::set(std::nullopt);
  }
  json ask(const std::string& question) {
    ai::plan::InsightDispatchRequest request;
    request.query = question;
    auto answer = ai::plan::insight_dispatch(std::move(request));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : json();
  }

  TempDir tmp_;
  EnvOverride xdg_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  LlmFake fake_;
  std::unique_ptr<AiQuestionDatabase> question_db_;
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
