// The plan execution task on the real migrated database: refused plans leave
// nothing behind, a poisoned lock is taken over with its warning, and the
// intent log never withholds an answer, whatever its transaction does.
#include "ai/plan/insight_dispatch_stages.h"
#include "support/command_db_fixture.h"

namespace kvr::ai::plan {
namespace {

using nlohmann::json;

class PlanExecution : public kvr::test::CommandDbTest {
 protected:
  void SetUp() override {
    CommandDbTest::SetUp();
    capture_log();
  }
  static QueryPlan plan_with(std::vector<std::string> metrics) {
    QueryPlan plan;
    plan.metrics = std::move(metrics);
    return plan;
  }
  bool connection_in_transaction() {
    auto g = manager_->connection().lock();
    return g->in_transaction();
  }
  std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }
};

TEST_F(PlanExecution, RefusedPlanFailsWithTheValidationTextAndLeavesNothing) {
  const auto started = std::chrono::steady_clock::now();
  auto r = execute_plan_task(PlanEnvelope{}, plan_with({"未知\"指标"}), "问题", started, manager_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid parameter name: QueryPlan 校验失败: UnknownMetric(\"未知\\\"指标\")");
  r = execute_plan_task(PlanEnvelope{}, plan_with({}), "问题", started, manager_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid parameter name: QueryPlan 校验失败: EmptyMetrics");
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_query_log"), 0);
  EXPECT_FALSE(connection_in_transaction());
}

TEST_F(PlanExecution, PoisonedLockWarnsAtEveryTaking) {
  {
    auto g = manager_->connection().lock();
    g.poison();
  }
  auto r = execute_plan_task(PlanEnvelope{}, plan_with({}), "问题", std::chrono::steady_clock::now(), manager_);
  ASSERT_FALSE(r);
  (void)execute_plan_task(PlanEnvelope{}, plan_with({}), "问题", std::chrono::steady_clock::now(), manager_);
  // The mark is never cleared: each run warns again.
  EXPECT_EQ(count_of(log_text(), "[WARN] [数据库] 连接锁被污染，尝试恢复..."), 2u);
  EXPECT_TRUE(manager_->connection().is_poisoned());
}

TEST_F(PlanExecution, IntentLogTransactionFailuresStillAnswer) {
  const QueryPlan plan = plan_with({"trip_count"});
  const json response = {{"type", "statistics"}, {"content", "答案"}, {"query_time_ms", 999999}};
  const auto started = std::chrono::steady_clock::now();

  // Written normally: the row, and the two members replaced or added.
  {
    auto g = manager_->connection().lock();
    const json out = log_executed_plan(*g, response, "问题一", PlanEnvelope{}, plan, started);
    EXPECT_LT(out["query_time_ms"].get<std::uint64_t>(), 999999u);
    EXPECT_EQ(out["query_plan"], plan_json_value(plan));
    EXPECT_EQ(out["content"], "答案");
    EXPECT_FALSE(g->in_transaction());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_query_log"), 1);

  // BEGIN refused (a transaction is already open): warned, answered, members set.
  {
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->exec("BEGIN"));
    const json out = log_executed_plan(*g, response, "问题二", PlanEnvelope{}, plan, started);
    EXPECT_LT(out["query_time_ms"].get<std::uint64_t>(), 999999u);
    EXPECT_EQ(out["query_plan"], plan_json_value(plan));
    EXPECT_FALSE(g->in_transaction());
  }
  // COMMIT refused (a deferred foreign key the insert breaks): rolled back, warned, answered.
  exec("CREATE TABLE parent_rows (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child_rows (parent INTEGER REFERENCES parent_rows(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER log_breaks_commit AFTER INSERT ON intent_query_log BEGIN INSERT INTO child_rows VALUES (7); END;");
  {
    auto g = manager_->connection().lock();
    const json out = log_executed_plan(*g, response, "问题三", PlanEnvelope{}, plan, started);
    EXPECT_EQ(out["content"], "答案");
    EXPECT_TRUE(out.contains("query_plan"));
    EXPECT_FALSE(g->in_transaction());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_query_log"), 1);
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "[WARN] [InsightPlan] intent_query_log 写入失败: "), 2u) << log;
  EXPECT_NE(log.find("FOREIGN KEY constraint failed"), std::string::npos);

  // A response that is not an object gets neither member.
  auto g = manager_->connection().lock();
  EXPECT_EQ(log_executed_plan(*g, json("text"), "问题四", PlanEnvelope{}, plan, started), json("text"));
}

}  // namespace
}  // namespace kvr::ai::plan
