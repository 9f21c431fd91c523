/*
 * Checks how the AI settings are resolved and what the get_ai_config and set_ai_config commands
 * expose of them. load_ai_config starts from built-in defaults and takes top_k from the ai_config
 * table, but a configuration in the cloud store takes precedence over the stored value. The set
 * command writes top_k to that table, and the next load reads it back. The cloud store is shared
 * between tests, so the fixture empties it around each one.
 */
#include "ai/ai_config.h"
#include "cloud_ai_config/cloud_ai_config.h"

#include "support/command_db_fixture.h"

#include <gtest/gtest.h>

namespace kvr::ai {
namespace {

class AiConfigTest : public kvr::test::CommandDbTest {
 protected:
  // The store is cleared on both sides of a test, so a configuration cached by one test cannot
  // override the stored values another one checks.
  void SetUp() override {
    CommandDbTest::SetUp();
    cloud_ai_config::testing::reset_store();
  }
  void TearDown() override {
    cloud_ai_config::testing::reset_store();
    CommandDbTest::TearDown();
  }
  // Holds the connection lock for the whole load and releases it on return; the result is handed
  // back by value.
  AiConfig loaded() {
    auto g = manager_->connection().lock();
    return load_ai_config(*g);
  }
};

TEST_F(AiConfigTest, DefaultsWithoutCloudOrStoredValue) {
  const AiConfig c = loaded();
  EXPECT_EQ(c.llm_api_key, "");
  EXPECT_EQ(c.embedding_api_key, "");
  // Path and root are joined without a separator, so any slash between them has to come from the
  // root setting.
  EXPECT_EQ(c.llm_base_url, llm_api_root_setting().get() + "chat/completions");
  EXPECT_EQ(c.embedding_base_url, llm_api_root_setting().get() + "embeddings");
  EXPECT_TRUE(c.llm_base_url.starts_with("https://"));
  EXPECT_EQ(c.llm_model, "Pro/deepseek-ai/DeepSeek-V3.2");
  EXPECT_EQ(c.embedding_model, "BAAI/bge-m3");
  EXPECT_EQ(c.top_k, 20);
  EXPECT_EQ(call_text("get_ai_config"),
            R"({"embedding_base_url":")" + c.embedding_base_url + R"(","embedding_model":"BAAI/bge-m3",)"
            R"("llm_api_key_configured":false,"llm_base_url":")" + c.llm_base_url +
                R"(","llm_model":"Pro/deepseek-ai/DeepSeek-V3.2","top_k":20})");
}

// The text must be an optional sign followed by digits and nothing else, and fit a signed 32-bit
// integer; otherwise the default 20 applies. So "+8" reads as 8, while " 8" and "8.0" do not. Zero
// and negative numbers pass without clamping.
TEST_F(AiConfigTest, StoredTopKTexts) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"8", 8},   {"+8", 8},   {"-3", -3},  {"0", 0},   {" 8", 20},         {"8.0", 20},
      {"", 20},   {"+", 20},   {"-", 20},   {"abc", 20}, {"2147483648", 20}, {"-2147483648", -2147483648}};
  for (const auto& [stored, want] : cases) {
    // Leaves the inserted row as the only one. The lock taken next lasts until the end of the loop
    // body, so this statement runs after the previous round's lock is gone.
    exec("DELETE FROM ai_config");
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->execute("INSERT INTO ai_config (config_key, config_value) VALUES ('top_k', ?1)", stored));
    EXPECT_EQ(load_ai_config(*g).top_k, want) << "'" << stored << "'";
  }
}

// Integers are cut to 32 bits: 4294967297 is 2^32 + 1 and is stored as 1. Fractions, strings, a
// missing key and configs that are not objects store 20, and the command still answers null.
TEST_F(AiConfigTest, SetAiConfigStoresTheWrappedTopK) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"top_k":12})", "12"},      {R"({"top_k":12.5})", "20"}, {R"({"top_k":"12"})", "20"},
      {R"({})", "20"},                {R"([12])", "20"},           {R"("x")", "20"},
      {R"({"top_k":-4})", "-4"},      {R"({"top_k":4294967297})", "1"},
      {R"({"top_k":18446744073709551615})", "20"},  // beyond the signed 64-bit range
  };
  for (const auto& [config, want] : cases) {
    EXPECT_EQ(call_text("set_ai_config", {{"config", nlohmann::json::parse(config)}}), "null") << config;
    EXPECT_EQ(text("SELECT config_value FROM ai_config WHERE config_key = 'top_k'"), want) << config;
  }
  // Nine calls leave one row, so saving replaces the value instead of adding another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_config"), 1);
  // Backdates the row so that the next save shows a newer updated_at without waiting for the
  // clock.
  exec("UPDATE ai_config SET updated_at = '2000-01-01 00:00:00'");
  EXPECT_EQ(call_text("set_ai_config", {{"config", {{"top_k", 7}}}}), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_config WHERE updated_at > '2000-01-01 00:00:00'"), 1);
  EXPECT_EQ(loaded().top_k, 7);
}

TEST_F(AiConfigTest, ACachedCloudConfigurationWinsOverTheStoredTopK) {
  exec("INSERT INTO ai_config (config_key, config_value) VALUES ('top_k', '8')");
  // The cloud fetch is the only writer of the cache; the cloud tests drive it
  // over the bridge. Here the loader's rule: a cached top_k of 5 wins.
  AiConfig cloud = default_ai_config();
  // The loader returns the key with its blanks intact. The summary reports only whether a key is
  // configured, never its text.
  cloud.llm_api_key = "  sk-cloud-0001 ";
  cloud.top_k = 5;
  cloud_ai_config::testing::set_store(cloud);
  EXPECT_EQ(loaded().top_k, 5);
  EXPECT_EQ(loaded().llm_api_key, "  sk-cloud-0001 ");
  const std::string summary = call_text("get_ai_config");
  EXPECT_NE(summary.find(R"("llm_api_key_configured":true)"), std::string::npos);
  EXPECT_EQ(summary.find("sk-cloud"), std::string::npos);
  // Tabs, spaces and U+3000 alone do not count as a key, and the embedding key set below does not
  // make up for it.
  cloud.llm_api_key = " \t\u3000";
  cloud.embedding_api_key = "sk-emb";
  cloud_ai_config::testing::set_store(cloud);
  EXPECT_NE(call_text("get_ai_config").find(R"("llm_api_key_configured":false)"), std::string::npos);
}

// With no database manager both commands return the error text; the getter does not fall back to
// the defaults.
TEST_F(AiConfigTest, WithoutTheDatabase) {
  kvr::db::testing::replace_database_manager(nullptr);
  EXPECT_EQ(call_text("get_ai_config"), "ERR:数据库未初始化");
  EXPECT_EQ(call_text("set_ai_config", {{"config", {{"top_k", 3}}}}), "ERR:数据库未初始化");
}

}  // namespace
}  // namespace kvr::ai
