/*
 * Checks how the OCR and AI runtime configurations are fetched from the cloud, kept in memory and
 * announced to the page. The fetch tests run tables of scripted replies through the parser and
 * compare a joined summary or the error text. The sync tests go through a stored session instead,
 * then look at the snapshot, the events and the log. A session must be written before a sync can
 * succeed, and the snapshot outlives the call, so the order of the steps inside those tests
 * matters.
 */
#include "ai/ai_config_summary.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "cloud_ocr_config/cloud_ocr_config.h"
#include "cloud_test_fixture.h"

namespace kvr {
namespace {

using test::CloudFake;
using test::CloudTest;

constexpr const char* kOcrPath = "/api/client/ocr/runtime-config";
constexpr const char* kAiPath = "/api/client/ai/runtime-config";

cloud_session::CloudApiCredentials creds(const CloudFake& fake) { return {fake.base_url(), "tok"}; }

TEST_F(CloudTest, OcrFetchRepliesAndTheirTexts) {
  struct Case {
    CloudFake::Reply reply;
    std::string result;  // "api|secret|enabled" or the error
  };
  auto json = CloudFake::json;
  // The bytes are not valid UTF-8; the charset in the content type set below is what lets the
  // message come out readable.
  CloudFake::Reply gbk = json(503, "{\"error\":{\"message\":\"\xB7\xFE\xCE\xF1\xC3\xA6\"}}");  // 服务忙 in GBK
  gbk.content_type = "application/json; charset=GBK";
  CloudFake::Reply head_stall = json(200, "{}");
  // The two stalls differ in where they stop: before the head the request itself fails, in
  // mid-body the reading of the response does, and each has its own error prefix.
  head_stall.stall = CloudFake::Stall::BeforeHead;
  CloudFake::Reply body_stall = json(200, R"({"baiduApiKey":"k","baiduSecretKey":"s","enabled":true})");
  body_stall.stall = CloudFake::Stall::MidBody;
  const std::vector<Case> cases = {
      {json(200, R"({"baiduApiKey":" k ","baiduSecretKey":"s　","enabled":true,"extra":[1]})"), "k|s|true"},
      {json(200, R"({"baiduApiKey":"","baiduSecretKey":"","enabled":false})"), "||false"},
      {json(200, R"({"baiduApiKey":"　 ","baiduSecretKey":"s","enabled":true})"),
       "云端返回的 OCR 配置缺少 API Key 或 Secret Key"},
      {json(200, R"({"baiduApiKey":"k","baiduSecretKey":"s","enabled":"true"})"),
       "解析 OCR 配置失败: invalid type: string \"true\", expected a boolean"},
      {json(200, R"({"baiduApiKey":null,"baiduSecretKey":"s","enabled":true})"),
       "解析 OCR 配置失败: invalid type: null, expected a string"},
      {json(200, R"({"baiduApiKey":12345678,"baiduSecretKey":"s","enabled":true})"),
       "解析 OCR 配置失败: invalid type: integer, expected a string"},
      {json(200, R"({"baiduSecretKey":"s","enabled":true})"), "解析 OCR 配置失败: missing field `baiduApiKey`"},
      {json(503, R"({"error":{"message":"维护中"}})"), "云端 OCR 配置不可用: 维护中"},
      {json(503, R"({"error":{}})"), "云端 OCR 配置不可用: "},
      {json(503, ""), "云端 OCR 配置请求失败: HTTP 503"},
      {json(503, R"({"message":"top level"})"), "云端 OCR 配置请求失败: HTTP 503"},
      {gbk, "云端 OCR 配置不可用: 服务忙"},
      {head_stall, "请求 OCR 配置失败: "},
      {body_stall, "读取 OCR 配置响应失败: "},
  };
  for (const auto& c : cases) {
    fake_.set_reply(kOcrPath, c.reply);
    auto r = cloud_ocr_config::fetch_ocr_runtime_config(creds(fake_));
    const std::string got = r ? r->api_key + "|" + r->secret_key + "|" + (r->enabled ? "true" : "false") : r.error();
    // A prefix match, since the stalled replies end in a transport error whose wording is not
    // fixed here.
    EXPECT_TRUE(got.starts_with(c.result)) << c.reply.body << " -> " << got;
    // The number is the key in the row with an integer api key: the parse error may name its type
    // but must not repeat its value.
    EXPECT_EQ(got.find("12345678"), std::string::npos);
  }
  // The first recorded request belongs to the first row; a plain GET with no query is expected.
  const auto req = fake_.received().front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.authorization, "Bearer tok");
  EXPECT_EQ(req.accept, "application/json");
  EXPECT_EQ(req.query, "");
}

TEST_F(CloudTest, OcrSyncStoresLogsAndAnnounces) {
  auto before = cloud_ocr_config::ocr_runtime_config_snapshot();
  // Before any sync the record is enabled but has no keys, and enabled alone does not make it
  // configured.
  EXPECT_TRUE(before.enabled);
  EXPECT_FALSE(cloud_ocr_config::is_ocr_runtime_configured(before));
  EXPECT_EQ(cloud_ocr_config::ocr_config_status(before).dump(),
            R"({"api_key_configured":false,"configured":false,"enabled":true,"secret_key_configured":false})");

  write_session_for("tok");
  fake_.set_reply(kOcrPath, CloudFake::json(200, R"({"baiduApiKey":"AK-secret","baiduSecretKey":"SK-secret","enabled":true})"));
  auto r = cloud_ocr_config::sync_ocr_runtime_config(app_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(cloud_ocr_config::ocr_runtime_config_snapshot().api_key, "AK-secret");
  // This stops the test on a wrong count, because the next lines index into the list.
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].first, "ocr-config-ready");
  // The page learns whether each key is set, not the key itself.
  EXPECT_EQ(app_->events()[0].second.dump(),
            R"({"api_key_configured":true,"configured":true,"enabled":true,"secret_key_configured":true})");
  EXPECT_NE(log_text().find("[INFO] [OCR配置] 已从云端加载 runtime 配置: enabled=true, configured=true"), std::string::npos);

  // A failing sync keeps the record and announces nothing.
  fake_.set_reply(kOcrPath, CloudFake::json(200, R"({"baiduApiKey":"","baiduSecretKey":"","enabled":true})"));
  // Enabled with empty keys is refused, so the snapshot must still hold the values of the first
  // sync.
  EXPECT_FALSE(cloud_ocr_config::sync_ocr_runtime_config(app_));
  EXPECT_EQ(cloud_ocr_config::ocr_runtime_config_snapshot().secret_key, "SK-secret");
  EXPECT_EQ(app_->events().size(), 1u);
  // Both scripted keys end in "secret", so one search covers them.
  EXPECT_EQ(log_text().find("secret"), std::string::npos) << "keys never reach the log";
}

TEST_F(CloudTest, AiFetchRepliesAndTheirTexts) {
  // The blanks around the base URL are deliberate: they come back unchanged, while the API keys
  // are trimmed.
  const std::string rest = R"("llmBaseUrl":" https://llm.example ","llmModel":"m","embeddingBaseUrl":"e","embeddingModel":"em")";
  struct Case {
    CloudFake::Reply reply;
    std::string result;  // "llmkey|embkey|base|topk" or the error
  };
  auto json = CloudFake::json;
  // A blank embedding key takes the LLM key, so " L " and " " give "L|L", but a blank LLM key is
  // an error. Any integer in range passes for topK, even 0 or -3; 5.0 fails by type and
  // 3000000000, above 2147483647, by value. Status 299 still counts as success and 304 does not. A
  // 204 is parsed as well and fails on its empty body.
  const std::vector<Case> cases = {
      {json(200, R"({"llmApiKey":" L ","embeddingApiKey":" ","topK":-3,)" + rest + "}"), "L|L| https://llm.example |-3"},
      {json(299, R"({"llmApiKey":"L","embeddingApiKey":"E","topK":0,"other":{"x":[]},)" + rest + "}"), "L|E| https://llm.example |0"},
      {json(200, R"({"llmApiKey":"　","embeddingApiKey":"E","topK":1,)" + rest + "}"), "云端返回的 AI 配置缺少 LLM API Key"},
      {json(200, R"({"llmApiKey":"L","embeddingApiKey":"E","topK":5.0,)" + rest + "}"), "解析 AI 配置失败: invalid type: floating point"},
      {json(200, R"({"llmApiKey":"L","embeddingApiKey":"E","topK":3000000000,)" + rest + "}"), "解析 AI 配置失败: invalid value"},
      {json(200, R"({"llmApiKey":"L","embeddingApiKey":"E",)" + rest + "}"), "解析 AI 配置失败: missing field `topK`"},
      {json(204, ""), "解析 AI 配置失败: EOF while parsing a value"},
      {json(401, R"({"error":{"message":"Access token has expired"}})"), "云端 AI 配置不可用: Access token has expired"},
      {json(401, "<html></html>"), "云端 AI 配置请求失败: HTTP 401"},
      {json(500, R"({"error":null})"), "云端 AI 配置请求失败: HTTP 500"},
      {json(304, ""), "云端 AI 配置请求失败: HTTP 304"},
  };
  for (const auto& c : cases) {
    fake_.set_reply(kAiPath, c.reply);
    auto r = cloud_ai_config::fetch_ai_runtime_config(creds(fake_));
    const std::string got =
        r ? r->llm_api_key + "|" + r->embedding_api_key + "|" + r->llm_base_url + "|" + std::to_string(r->top_k)
          : r.error();
    EXPECT_TRUE(got.starts_with(c.result)) << c.reply.body << " -> " << got;
  }
}

TEST_F(CloudTest, AiSyncAndEnsure) {
  // No session: ensure fails with the session text after one WARN line, and tries again next time.
  EXPECT_EQ(cloud_ai_config::ensure_runtime_config(app_).error(), "cloud session not found");
  EXPECT_NE(log_text().find("[WARN] [AI配置] ensure_runtime_config 失败: cloud session not found"), std::string::npos);

  write_session_for("old");
  // The session holds "old" but the server accepts "new", so the first request gets a 401 and
  // forces a refresh.
  fake_.require_token("new");
  fake_.set_reply(kAiPath, CloudFake::json(200, R"({"llmApiKey":"sk-live","llmBaseUrl":"b","llmModel":"qwen",)"
                                               R"("embeddingApiKey":"","embeddingBaseUrl":"eb","embeddingModel":"em","topK":-2})"));
  // The answer must be arranged before the call, which waits for the new token and then repeats
  // its request.
  page_answers_with("new");
  ASSERT_TRUE(cloud_ai_config::ensure_runtime_config(app_));
  EXPECT_EQ(fake_.count(kAiPath), 2u) << "401, then the repetition";
  EXPECT_EQ(event_count("token-refresh-needed"), 1u);
  ASSERT_EQ(event_count("ai-config-ready"), 1u);
  // The ready event comes last, after the refresh event. It carries the settings in full but only
  // a flag for the LLM key.
  EXPECT_EQ(app_->events().back().second.dump(),
            R"({"embedding_base_url":"eb","embedding_model":"em","llm_api_key_configured":true,"llm_base_url":"b","llm_model":"qwen","top_k":-2})");
  EXPECT_NE(log_text().find("[INFO] [AI配置] 已从云端加载 runtime 配置: model=qwen, top_k=-2"), std::string::npos);
  // The scripted embedding key is empty, so the stored record has the LLM key in its place.
  EXPECT_EQ(cloud_ai_config::ai_runtime_config_snapshot()->embedding_api_key, "sk-live");

  // Loaded: no request, no event.
  ASSERT_TRUE(cloud_ai_config::ensure_runtime_config(app_));
  // The count is still the 2 from the first load, which shows that the loaded record was used.
  EXPECT_EQ(fake_.count(kAiPath), 2u);
  EXPECT_EQ(log_text().find("sk-live"), std::string::npos);
}

}  // namespace
}  // namespace kvr
