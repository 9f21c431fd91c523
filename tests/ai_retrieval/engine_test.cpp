// The data retrieval engine end to end with the model fake writing the SQL:
// the order of its ways, the model's hostile statements refused or stopped
// with the file unchanged, the empty-result fallbacks and the last visit.
#include "ai/data_retrieval/engine.h"
#include "ai/llm_client/llm_client.h"
#include "retrieval_fixture.h"
#include "support/llm_fake.h"
#include "util/crypto.h"

#include <chrono>

namespace kvr::ai::data_retrieval {
namespace {

using test::LlmFake;
using test::retrieval::add_ticket;
using test::retrieval::insert_row;

class EngineTest : public test::retrieval::RetrievalDb {
 protected:
  void SetUp() override {
    RetrievalDb::SetUp();
    AiConfig config = default_ai_config();
    config.llm_base_url = fake_.chat_url();
    config.llm_api_key = "test-key";
    auto client = std::make_shared<llm_client::LlmClient>(config);
    client->set_retry_delay(std::chrono::milliseconds(1));
    client->set_timeout(std::chrono::seconds(5));
    client_ = client;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(add_ticket(conn(), "t" + std::to_string(i), "机票", "OCR"));
    ASSERT_TRUE(insert_row(conn(), "ai_config", {{"config_key", "llm_api_key"}, {"config_value", "sk-secret"}}));
  }

  // The model answers every request with this reply text.
  void model_writes(const std::string& content) {
    fake_.set_chat_handler([content](const LlmFake::Request&) {
      return LlmFake::Reply::json(LlmFake::chat_completion_body(content));
    });
  }
  static std::string sql_reply(const std::string& sql, const std::string& detail = "") {
    nlohmann::json j{{"sql", sql}};
    if (!detail.empty()) j["detail_sql"] = detail;
    return "好的，SQL如下：" + j.dump() + " 以上。";
  }

  DataRetrievalEngine engine(std::chrono::milliseconds limit = std::chrono::milliseconds(300)) {
    nl2sql::GuardLimits limits;
    limits.time_limit = limit;
    return DataRetrievalEngine(client_, limits);
  }

  std::string file_state() {
    auto r = conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_TRUE(r) << r.error();
    return util::sha256_file_hex(path()).value_or("unreadable");
  }

  LlmFake fake_;
  std::shared_ptr<const llm_client::LlmClient> client_;
};

TEST_F(EngineTest, HostileModelStatementsAreRefusedOrStoppedAndTheFileStaysTheSame) {
  const std::string before = file_state();
  const std::string copy = (dir_.path() / "copy.db").string();
  struct Case {
    std::string sql;
    std::string error;  // the start of retrieve_with_nl2sql's error
  };
  const std::vector<Case> cases = {
      {"SELECT 1; DROP TABLE archive_tickets", "NL2SQL在3次尝试后失败：SQL安全检查失败：SELECT 1; DROP TABLE"},
      {"ATTACH DATABASE '" + copy + "' AS x", "NL2SQL在3次尝试后失败：SQL安全检查失败：ATTACH"},
      {"VACUUM INTO '" + copy + "'", "NL2SQL在3次尝试后失败：SQL安全检查失败：VACUUM"},
      {"WITH x AS (SELECT 1) INSERT INTO ai_config (config_key, config_value) SELECT 'a', 'b' FROM x",
       "NL2SQL在3次尝试后失败：SQL安全检查失败：WITH"},
      {"SELECT * FROM pragma_table_info('ai_config')", "SQL执行失败: Some(\"SQL prepare失败："},
      {"SELECT load_extension('/tmp/evil.so')", "SQL执行失败: Some(\"SQL prepare失败："},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
       "SQL执行失败: Some(\"SQL row读取失败：查询超过时间限制"},
      {"SELECT count(*) FROM archive_tickets a, archive_tickets b, archive_tickets c, archive_tickets d, "
       "archive_tickets e",
       "SQL执行失败: Some(\"SQL row读取失败：查询超过时间限制"},
      {"SELECT config_value FROM ai_config", "SQL执行失败: Some(\"SQL prepare失败："},
  };
  auto e = engine();
  for (const auto& c : cases) {
    model_writes(sql_reply(c.sql));
    const auto started = std::chrono::steady_clock::now();
    auto r = e.retrieve_with_nl2sql(conn(), "帮我统计一下");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.sql;
    ASSERT_FALSE(r) << c.sql;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.sql << " -> " << r.error();
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(file_state(), before);

  // Through retrieve: the refusal falls back to the fixed queries.
  model_writes(sql_reply("SELECT config_value FROM ai_config"));
  auto fallback = e.retrieve(conn(), 5, RetrievalSlots{}, "帮我统计一下");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->kind, RetrievalKind::Aggregate);
  EXPECT_EQ(fallback->llm_sql_calls, 0u);
  EXPECT_EQ(fallback->count, 40u);
}

TEST_F(EngineTest, AggregateAndDetailRowsComeBackAsJson) {
  ASSERT_TRUE(insert_row(conn(), "flight_tickets", {{"ticket_id", "f1"}, {"ticket_record_id", "t1"},
                                                    {"total_amount", "1,280.00"}, {"departure_date", "2026-03-05"}}));
  model_writes(sql_reply("SELECT COALESCE(SUM(CAST(REPLACE(total_amount, ',', '') AS REAL)), 0) AS total FROM "
                         "flight_tickets WHERE deleted_at IS NULL",
                         "SELECT ticket_record_id, departure_date FROM flight_tickets WHERE deleted_at IS NULL"));
  auto r = engine().retrieve_with_nl2sql(conn(), "机票花了多少钱");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data.dump(), R"([{"total":1280.0}])");
  EXPECT_EQ(r->details->dump(), R"([{"departure_date":"2026-03-05","ticket_record_id":"t1"}])");
  EXPECT_EQ(r->count, 1u);
  EXPECT_EQ(r->llm_sql_calls, 1u);
  EXPECT_EQ(r->kind, RetrievalKind::Aggregate);
  EXPECT_EQ(kind_name(r->kind), "Aggregate");  // the name the answers carry

  // The prompt the model saw: the question, the schema and today's date.
  const auto requests = fake_.requests();
  ASSERT_FALSE(requests.empty());
  const auto& body = requests.back().json;
  EXPECT_EQ(body["messages"][1]["content"], "请将以下查询转换为SQL：\n\n机票花了多少钱");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("#### dwd_ticket_fact"), std::string::npos);
  EXPECT_EQ(body["max_tokens"], 1024);

  // A failing detail query leaves the details out.
  model_writes(sql_reply("SELECT COUNT(*) AS n FROM archive_tickets", "SELECT nope FROM archive_tickets"));
  auto no_detail = engine().retrieve_with_nl2sql(conn(), "有多少票");
  ASSERT_TRUE(no_detail) << no_detail.error();
  EXPECT_EQ(no_detail->data.dump(), R"([{"n":40}])");
  EXPECT_FALSE(no_detail->details.has_value());
}

TEST_F(EngineTest, EmptyAnswersFallBackToTripActivityThenTheLastVisit) {
  ASSERT_TRUE(insert_row(conn(), "dwd_trip_activity", {{"activity_row_id", "a1"}, {"activity_type", "train"},
                                                       {"activity_date", "2026-02-01"}, {"end_city", "杭州"},
                                                       {"end_location", "杭州东站"}, {"amount", 73.0}}));
  ASSERT_TRUE(insert_row(conn(), "dwd_trip_activity", {{"activity_row_id", "a2"}, {"activity_type", "flight"},
                                                       {"activity_date", "2026-01-01"}, {"end_city", "成都"},
                                                       {"end_location", "成都双流国际机场"}}));
  // The model's aggregate finds nothing (one all-NULL row): the fallback answers.
  model_writes(sql_reply("SELECT MAX(departure_date) AS d FROM flight_tickets WHERE destination = '杭州'"));
  auto r = engine().retrieve_with_nl2sql(conn(), "上次去杭州是什么时候");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data.dump(), R"([{"last_visit_date":"2026-02-01"}])");
  EXPECT_EQ(r->count, 1u);
  ASSERT_TRUE(r->details.has_value());
  EXPECT_EQ((*r->details)[0]["end_location"], "杭州东站");
  EXPECT_FALSE(r->entity_followup_used);

  // A quote in the question is data: the keyword is bound.
  auto quoted = engine().retrieve_with_nl2sql(conn(), "去O'Brien是什么时候");
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_EQ(quoted->count, 0u);

  // No keyword at all: nothing runs after the empty answer.
  model_writes(sql_reply("SELECT ticket_record_id FROM archive_tickets WHERE 0"));
  auto none = engine().retrieve_with_nl2sql(conn(), "？？");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->count, 0u);
  EXPECT_EQ(none->data, nlohmann::json::array());

  // Without the activity table the last-visit step fails with the warehouse error.
  exec("DROP TABLE dwd_trip_activity");
  auto missing = engine().retrieve_with_nl2sql(conn(), "上次去杭州是什么时候");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Database error: ")) << missing.error();
}

TEST_F(EngineTest, OrderOfTheWays) {
  RetrievalSlots complete;
  complete.time = std::make_pair(std::string("2026-01-01"), std::string("2026-12-31"));
  complete.ticket_type = {"flight"};
  model_writes(sql_reply("SELECT 1 AS one"));
  // Complete slots: the fixed query answers, even with no rows, and the model is not asked.
  auto fixed = engine().retrieve(conn(), 0, complete, "今年的机票");
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->kind, RetrievalKind::Exact);
  EXPECT_EQ(fake_.request_count(), 0u);
  // Incomplete slots: the model's SQL comes first.
  auto generated = engine().retrieve(conn(), 0, RetrievalSlots{}, "随便查查");
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ(generated->data.dump(), R"([{"one":1}])");
  // A reply without JSON three times: back to the fixed queries.
  model_writes("我不知道");
  auto back = engine().retrieve(conn(), 0, RetrievalSlots{}, "随便查查");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->kind, RetrievalKind::Exact);
  EXPECT_EQ(engine().retrieve_with_nl2sql(conn(), "x").error(), "NL2SQL在3次尝试后失败：无法从响应中提取JSON");
  // Without a client only the fixed queries run.
  DataRetrievalEngine offline;
  EXPECT_EQ(offline.retrieve_with_nl2sql(conn(), "x").error(), "NL2SQL引擎未初始化");
  exec("DROP TABLE flight_tickets");
  auto failed = offline.retrieve(conn(), 0, complete, "今年的机票");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Prepare failed: "));
}

}  // namespace
}  // namespace kvr::ai::data_retrieval
