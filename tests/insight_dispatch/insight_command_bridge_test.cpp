// ai_insight_query as the page calls it: over the loopback bridge, with its
// argument checks and the dispatch's early answers.
#include "cloud_ai_config/cloud_ai_config.h"
#include "db/migrations.h"
#include "lib/test_support.h"
#include "support/bridge_shell_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvr::ai::plan {
namespace {

// Sends raw JSON argument bodies to ai_insight_query through a running bridge and checks the
// status and error text that come back. Each test starts with the cloud configuration store reset,
// and a test installs a migrated database or a configuration itself when it needs one. Both are
// process-wide, so TearDown stops the bridge first and then clears them for the next test.
class InsightCommandOverTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = kvr::test::BridgeShell::start(dir_.path());
    ASSERT_TRUE(b) << b.error();
    bridge_ = std::move(*b);
    cloud_ai_config::testing::reset_store();
  }
  void TearDown() override {
    bridge_.reset();
    cloud_ai_config::testing::reset_store();
    db::testing::replace_database_manager(nullptr);
  }
  void install_database() {
    auto m = db::testing::open_migrated(dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    db::testing::replace_database_manager(*m);
  }
  void install_ai_config() {
    AiConfig config = default_ai_config();
    config.llm_api_key = "test-key";
    cloud_ai_config::testing::set_store(config);
  }
  std::pair<int, std::string> invoke(const std::string& body) {
    const auto r = bridge_->invoke("ai_insight_query", body);
    return {r.status, r.body};
  }

  kvr::test::TempDir dir_;
  // Must stay below dir_: its initialiser reads dir_.path(), and members are built in declaration
  // order.
  kvr::test::EnvOverride xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  std::unique_ptr<kvr::test::BridgeShell> bridge_;
};

// Neither a database nor a configuration is installed here, so getting the argument error instead
// of a dispatch error shows which check runs first.
TEST_F(InsightCommandOverTheBridge, ArgumentsAreCheckedBeforeTheDispatch) {
  struct Case {
    std::string body;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {R"({"conversationHistory":[]})", "invalid args `query` for command `ai_insight_query`"},
      {R"({"query":"q"})", "invalid args `conversationHistory` for command `ai_insight_query`"},
      {R"({"query":"q","conversationHistory":[{"role":"user"}]})",
       "invalid args `conversationHistory` for command `ai_insight_query`"},
      {R"({"query":"q","conversationHistory":[],"lastQueryPlan":5})",
       "invalid args `lastQueryPlan` for command `ai_insight_query`"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = invoke(c.body);
    EXPECT_EQ(status, 400) << c.body;
    // The error body is a JSON string, so it is parsed before the comparison; rfind with position
    // 0 matches only a prefix, leaving the rest of the message free.
    EXPECT_EQ(nlohmann::json::parse(body).get<std::string>().rfind(c.error_start, 0), 0u) << body;
  }
}

TEST_F(InsightCommandOverTheBridge, EarlyAnswersOfTheDispatch) {
  // Without the cloud runtime configuration (no session to fetch it with).
  install_database();
  // The database is present, so the missing configuration is the only obstacle.
  auto [status, body] = invoke(R"({"query":"今年出差几次","conversationHistory":[],"lastQueryPlan":null})");
  EXPECT_EQ(status, 400);
  const std::string error = nlohmann::json::parse(body).get<std::string>();
  EXPECT_TRUE(error.starts_with("AI 服务暂不可用（")) << error;
  EXPECT_TRUE(error.ends_with("）")) << error;

  // With it but without a database.
  install_ai_config();
  db::testing::replace_database_manager(nullptr);
  // Leaves out lastQueryPlan, which was null above: both forms pass the argument check and reach
  // the dispatch.
  std::tie(status, body) = invoke(R"({"query":"今年出差几次","conversationHistory":[{"role":"user","content":"你好"}]})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "\"数据库未初始化\"");
}

}  // namespace
}  // namespace kvr::ai::plan
