// The home-city line that answers put in their prompts is kept across the
// answers' own connections: it must follow every change another connection
// commits, a database file replaced at the same path, and the caller's own
// uncommitted rows, while the answers' own intent rows keep it. A planned
// question's intent row on the shared connection keeps both the home city
// known there and the kept line.
#include "ai/plan/insight_dispatch_stages.h"
#include "ai/rag_engine/home_line.h"
#include "ai/trip_cluster/home_city.h"
#include "db/connection.h"
#include "lib/test_support.h"
#include "logger/logger.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kvr::ai::rag_engine {
namespace {

namespace seed = test::etl_seed;
using util::sqlite::Connection;

class HomeLineTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "kvr.db"; }

  void create() {
    manager_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path().string() + suffix);
    auto m = seed::open_seed_database(path());
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
  }
  // An answer's own connection, as the answer flows open it.
  Connection answer_connection() {
    auto c = db::open_connection(path());
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  void trip(Connection& c, const std::string& id, const char* from, const char* to) {
    ASSERT_TRUE(seed::insert_row(c, "dwd_trip_activity",
                                 {{"activity_row_id", id}, {"activity_type", "flight"}, {"start_city", from},
                                  {"end_city", to}, {"ticket_record_ids", "[]"}}));
  }
  void stay(Connection& c, const std::string& id, const char* city) {
    ASSERT_TRUE(seed::insert_row(c, "hotel_stays", {{"stay_id", id}, {"city_name", city},
                                                     {"stay_start_date", "2024-03-01"},
                                                     {"stay_end_date", "2024-03-02"}}));
  }
  // 北京 is named three times, 上海 twice, neither has a stay: 北京.
  void seed_beijing(Connection& c) {
    trip(c, "a1", "北京", "上海");
    trip(c, "a2", "上海", "北京");
    trip(c, "a3", "北京", "广州");
  }
  std::string line() {
    auto c = answer_connection();
    return home_city_line(c);
  }
  static std::string fresh(Connection& c) { return trip_cluster::home_city_context_line(c); }

  // How often the home city has been computed since capture_log(), read
  // from the line every computation logs.
  void capture_log() {
    auto owned = std::make_unique<logger::Logger>();
    ASSERT_TRUE(owned->init());
    log_file_ = owned->file_path();
    logger::testing::replace_logger(std::move(owned));
  }
  std::size_t computations() const {
    const std::string log = test::read_text(log_file_);
    std::size_t n = 0;
    for (auto at = log.find("Identified home city"); at != std::string::npos; at = log.find("Identified home city", at + 1))
      ++n;
    return n;
  }
  void TearDown() override {
    if (!log_file_.empty()) logger::testing::replace_logger(nullptr);
  }

  test::TempDir dir_;
  test::EnvOverride xdg_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  std::filesystem::path log_file_;
  std::shared_ptr<db::DatabaseManager> manager_;
};

TEST_F(HomeLineTest, FollowsEveryCommittedChangeAndKeepsItThroughIntentRows) {
  create();
  {
    auto c = answer_connection();
    seed_beijing(c);
  }
  const std::string beijing = line();
  EXPECT_NE(beijing.find("常住地（出发/返程基准）：北京"), std::string::npos) << beijing;

  // The answers' own intent rows: the line stays, and is still right.
  for (int i = 0; i < 3; ++i) {
    auto c = answer_connection();
    record_answer_intent_log(c, "问题", IntentLogEntry{"B1", 0.9f, {}}, "回答", 5);
    EXPECT_EQ(home_city_line(c), beijing);
  }
  {
    auto c = answer_connection();
    EXPECT_EQ(*c.query_int64("SELECT COUNT(*) FROM intent_query_log"), 3);
  }

  // A stay in 北京 written by another connection makes 上海 the home.
  {
    auto g = manager_->connection().lock();
    stay(*g, "s1", "北京");
  }
  const std::string shanghai = line();
  EXPECT_NE(shanghai.find("：上海"), std::string::npos) << shanghai;
  {
    auto c = answer_connection();
    EXPECT_EQ(home_city_line(c), fresh(c));
  }

  // A change committed before an intent row is not hidden by the row: the
  // next line is computed again.
  {
    auto other = answer_connection();
    auto c = answer_connection();
    ASSERT_TRUE(other.exec("DELETE FROM hotel_stays"));
    record_answer_intent_log(c, "问题", IntentLogEntry{"B1", 0.9f, {}}, "回答", 5);
    EXPECT_EQ(home_city_line(c), beijing);
  }
}

TEST_F(HomeLineTest, APlannedIntentRowOnTheSharedConnectionKeepsTheHomeCity) {
  create();
  capture_log();
  {
    auto c = answer_connection();
    seed_beijing(c);
  }
  auto shared = manager_->connection().lock();
  auto home = [&] {
    auto h = trip_cluster::identify_home_city(*shared);
    return h && *h ? **h : std::string("-");
  };
  auto planned_intent_row = [&] {
    (void)plan::log_executed_plan(*shared, nlohmann::json::object(), "三月花了多少", plan::PlanEnvelope{},
                                  plan::QueryPlan{}, std::chrono::steady_clock::now());
  };
  EXPECT_EQ(home(), "北京");
  EXPECT_NE(line().find("：北京"), std::string::npos);
  const std::size_t computed = computations();
  for (int i = 0; i < 2; ++i) {
    planned_intent_row();
    EXPECT_EQ(home(), "北京");
    EXPECT_NE(line().find("：北京"), std::string::npos);
  }
  EXPECT_EQ(computations(), computed) << "an intent row made the home city be computed again";
  EXPECT_EQ(*shared->query_int64("SELECT COUNT(*) FROM intent_query_log"), 2);

  // A stay, which the home city reads, written on the shared connection.
  stay(*shared, "s1", "北京");
  EXPECT_EQ(home(), "上海");
  EXPECT_NE(line().find("：上海"), std::string::npos);

  // A change another connection committed before the intent row is not
  // hidden by it.
  {
    auto other = answer_connection();
    ASSERT_TRUE(other.exec("DELETE FROM hotel_stays"));
  }
  planned_intent_row();
  EXPECT_EQ(home(), "北京");
  EXPECT_NE(line().find("：北京"), std::string::npos);
}

TEST_F(HomeLineTest, AnotherFileAtTheSamePathAndTheCallersOwnTransaction) {
  create();
  {
    auto c = answer_connection();
    seed_beijing(c);
  }
  EXPECT_NE(line().find("：北京"), std::string::npos);

  // The database replaced by a new one at the same path: no transport, no line.
  create();
  EXPECT_EQ(line(), "");

  // Rows the caller has not committed yet count for its own answer.
  auto c = answer_connection();
  ASSERT_TRUE(c.exec("BEGIN"));
  seed_beijing(c);
  EXPECT_NE(home_city_line(c).find("：北京"), std::string::npos);
  ASSERT_TRUE(c.exec("ROLLBACK"));
  EXPECT_EQ(home_city_line(c), "");
}

}  // namespace
}  // namespace kvr::ai::rag_engine
