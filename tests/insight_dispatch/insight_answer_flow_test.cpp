// A whole insight question through the commands, on a warehouse filled by the
// real refresh and clustered by the real clustering: alignment, the plan run,
// the template answer, its JSON and the presentation, with the model fake.
#include "ai/ai_config.h"
#include "ai/trip_cluster/reclustering.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "db/etl/etl_run.h"
#include "lib/stream_cancel.h"
#include "support/command_db_fixture.h"
#include "support/etl_seed.h"
#include "support/llm_fake.h"
#include "support/plan_warehouse_seed.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kvr::test {
namespace {

using nlohmann::json;

class InsightAnswerFlowTest : public CommandDbTest {
 protected:
  void SetUp() override {
    CommandDbTest::SetUp();
    // The seed writes typed rows without their archive rows, as the warehouse
    // tests do: the seeding database leaves foreign keys unchecked.
    auto m = etl_seed::open_seed_database(tmp_.path() / "seeded.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    db::testing::replace_database_manager(manager_);
    {
      auto g = manager_->connection().lock();
      auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
      ok(seed_plan_warehouse(*g));
      ok(db::etl::run_full_statistics_etl(*g, {}));
      ok(ai::trip_cluster::cluster_all_tickets_from_dwd(*g));
      ok(db::etl::run_full_statistics_etl(*g, {}));
    }
    using namespace std::chrono;
    util::Clock::set(sys_days{year{2024} / month{3} / day{31}} + hours(12));
    ai::AiConfig config = ai::default_ai_config();
    config.llm_api_key = "test-key";
    config.llm_base_url = fake_.chat_url();
    cloud_ai_config::testing::set_store(config);
    fake_.set_default_chat_content("三月共出差一次。");
  }
  void TearDown() override {
    cloud_ai_config::testing::reset_store();
    CommandDbTest::TearDown();
  }

  static json question(const std::string& text) {
    return json{{"query", text}, {"conversationHistory", json::array()}, {"lastQueryPlan", nullptr}};
  }

  LlmFake fake_;
};

TEST_F(InsightAnswerFlowTest, OneReplyAnswersAPlannedQuestionFromTheWarehouse) {
  auto r = call("ai_insight_query", question("3月份出差花了多少"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["type"], "statistics") << r->dump();
  ASSERT_TRUE((*r)["stats"].is_object()) << r->dump();
  EXPECT_GT((*r)["stats"]["total_tickets"].get<double>(), 0) << r->dump();
  EXPECT_TRUE((*r)["content"].is_string());
  EXPECT_FALSE((*r)["content"].get<std::string>().empty());
  // The intent log's members, and the plan the page sends back next time.
  EXPECT_TRUE((*r)["query_time_ms"].is_number_integer());
  EXPECT_EQ((*r)["query_plan"]["intent"], "aggregate");
  EXPECT_TRUE(app_->events().empty()) << "the one-reply command sends no events";
  auto g = manager_->connection().lock();
  EXPECT_EQ(g->query_int64("SELECT COUNT(*) FROM intent_query_log")->value_or(0), 1);
}

TEST_F(InsightAnswerFlowTest, StreamedAnswerSendsPhasesInOrderThenOneDone) {
  lib::clear_stream_cancel();
  auto r = call("ai_insight_query_stream", question("3月份出差花了多少"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["type"], "statistics");

  const auto events = app_->events();
  std::vector<std::string> phases;
  std::uint64_t last_seq = 0;
  std::size_t chunks = 0, dones = 0;
  std::string streamed;
  for (const auto& [name, payload] : events) {
    if (name == "ai-insight-phase") {
      EXPECT_EQ(dones, 0u) << "no phase after the done event";
      EXPECT_EQ(payload["path"], "plan");
      const auto seq = payload["seq"].get<std::uint64_t>();
      EXPECT_GT(seq, last_seq);
      last_seq = seq;
      phases.push_back(payload["phase"].get<std::string>());
    } else if (name == "rag-stream-chunk") {
      EXPECT_EQ(dones, 0u) << "no chunk after the done event";
      ++chunks;
      streamed += payload.get<std::string>();
    } else if (name == "rag-stream-done") {
      ++dones;
      EXPECT_TRUE(payload["sources"].is_array());
      EXPECT_TRUE(payload["query_time_ms"].is_number_integer());
    }
  }
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases[1], "understanding");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "querying"), phases.end());
  EXPECT_EQ(phases.back(), "generating");
  EXPECT_GT(chunks, 0u);
  EXPECT_EQ(dones, 1u);
  // The model's answer reached the page piece by piece; the reply itself
  // carries no second copy of it.
  EXPECT_EQ(streamed, "三月共出差一次。");
  EXPECT_EQ((*r)["content"], "");
}

}  // namespace
}  // namespace kvr::test
