// ai_insight_query as the page calls it: over the loopback bridge, with its
// argument checks and the dispatch's early answers.
#include "cloud_ai_config/cloud_ai_config.h"
#include "db/migrations.h"
#include "lib/dispatch.h"
#include "lib/test_support.h"
#include "shell/desktop_app.h"
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kvr::ai::plan {
namespace {

constexpr const char* kKey = "0123456789abcdefghij";

class InsightCommandOverTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ShellBuilder b(kKey);
    shell::register_default_plugins(b);
    b.invoke_handler([](lib::Invoke call) { return lib::dispatch_command(std::move(call)); });
    shell::RunOptions opt;
    opt.data_dir = dir_ / "data";
    opt.local_data_dir = dir_ / "local";
    auto ctx = shell::build_app_context(&shell::EMBEDDED_ASSETS);
    ASSERT_TRUE(ctx);
    auto s = b.build(std::move(*ctx), opt);
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    cloud_ai_config::testing::reset_store();
  }
  void TearDown() override {
    shell_.reset();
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
    httplib::Client cli("127.0.0.1", shell_->bridge().port());
    cli.set_read_timeout(20, 0);
    const httplib::Headers headers{{"X-Invoke-Key", kKey}, {"Origin", shell_->bridge().origin()}};
    auto r = cli.Post("/invoke/ai_insight_query", headers, body, "application/json");
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  kvr::test::TempDir dir_;
  kvr::test::EnvOverride xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  std::unique_ptr<shell::Shell> shell_;
};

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
    EXPECT_EQ(nlohmann::json::parse(body).get<std::string>().rfind(c.error_start, 0), 0u) << body;
  }
}

TEST_F(InsightCommandOverTheBridge, EarlyAnswersOfTheDispatch) {
  // Without the cloud runtime configuration (no session to fetch it with).
  install_database();
  auto [status, body] = invoke(R"({"query":"今年出差几次","conversationHistory":[],"lastQueryPlan":null})");
  EXPECT_EQ(status, 400);
  const std::string error = nlohmann::json::parse(body).get<std::string>();
  EXPECT_TRUE(error.starts_with("AI 服务暂不可用（")) << error;
  EXPECT_TRUE(error.ends_with("）")) << error;

  // With it but without a database.
  install_ai_config();
  db::testing::replace_database_manager(nullptr);
  std::tie(status, body) = invoke(R"({"query":"今年出差几次","conversationHistory":[{"role":"user","content":"你好"}]})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "\"数据库未初始化\"");
}

}  // namespace
}  // namespace kvr::ai::plan
