// The cloud commands and the handshake as the page drives them: a real shell
// and dispatcher on the loopback bridge, the cloud fake behind the session.
#include "cloud_invoice_fetch/cloud_invoice_fetch.h"
#include "cloud_test_fixture.h"
#include "support/cloud_page.h"

namespace kvr {
namespace {

using test::CloudFake;
using test::CloudTest;
using test::CloudTestPage;

constexpr const char* kOcrPath = "/api/client/ocr/runtime-config";

// Adds a page with its own bridge to the base fixture. Both use the same data directory, so the
// session the page stores is the one the cloud commands read.
class BridgeCloudTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    page_ = std::make_unique<CloudTestPage>(dir_.path());
    // The base URL ends in a slash on purpose: credentials are read with trailing slashes
    // stripped, so joining a path such as kOcrPath gives no double slash. The token "t1" is the
    // one the tests below treat as expired.
    page_->store_session({{"cloudApiBaseUrl", fake_.base_url() + "/"}, {"accessToken", "t1"}, {"accountId", "acct"}});
  }
  void TearDown() override {
    // The page goes first, while the logger and the short timings it runs with are still in place;
    // the base teardown replaces both.
    page_.reset();
    CloudTest::TearDown();
  }
  std::unique_ptr<CloudTestPage> page_;
};

TEST_F(BridgeCloudTest, OcrConfigCommandsWithEachErrorForm) {
  // The state before any sync: enabled, but with no keys, and therefore not configured.
  const std::string defaults =
      R"({"api_key_configured":false,"configured":false,"enabled":true,"secret_key_configured":false})";
  auto status = page_->invoke("get_ocr_runtime_public_config");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.dump(), defaults);

  struct Case {
    CloudFake::Reply reply;
    std::string error;
  };
  // In order: the server's own message is passed on, an empty body leaves only the HTTP status, a
  // missing field is reported with its position (the body is 16 characters long, hence column 16),
  // and a blank secret counts as missing while OCR is enabled.
  const std::vector<Case> errors = {
      {CloudFake::json(503, R"({"error":{"message":"维护中"}})"), "云端 OCR 配置不可用: 维护中"},
      {CloudFake::json(503, ""), "云端 OCR 配置请求失败: HTTP 503"},
      {CloudFake::json(200, R"({"enabled":true})"), "解析 OCR 配置失败: missing field `baiduApiKey` at line 1 column 16"},
      {CloudFake::json(200, R"({"baiduApiKey":"k","baiduSecretKey":" ","enabled":true})"),
       "云端返回的 OCR 配置缺少 API Key 或 Secret Key"},
  };
  for (const auto& c : errors) {
    fake_.set_reply(kOcrPath, c.reply);
    auto r = page_->invoke("sync_ocr_runtime_config_from_cloud");
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, c.error);
  }
  // Four failed syncs must leave the stored configuration untouched.
  EXPECT_EQ(page_->invoke("get_ocr_runtime_public_config").body.dump(), defaults);

  // Empty keys are accepted here because the cloud switches OCR off; with "enabled" true a blank
  // key was an error above.
  fake_.set_reply(kOcrPath, CloudFake::json(200, R"({"baiduApiKey":"","baiduSecretKey":"","enabled":false})"));
  auto synced = page_->invoke("sync_ocr_runtime_config_from_cloud");
  EXPECT_EQ(synced.status, 200);
  const std::string off =
      R"({"api_key_configured":false,"configured":false,"enabled":false,"secret_key_configured":false})";
  EXPECT_EQ(synced.body.dump(), off);
  EXPECT_EQ(page_->invoke("get_ocr_runtime_public_config").body.dump(), off);
  // Polled, since the event may reach the page after the command's reply. One event is expected
  // from five syncs, as only the last succeeded.
  EXPECT_TRUE(test::eventually([&] { return page_->event_count("ocr-config-ready") == 1; }));
}

TEST_F(BridgeCloudTest, ExpiredTokenWithThePageAnsweringAndSilent) {
  fake_.set_reply(kOcrPath, CloudFake::json(200, R"({"baiduApiKey":"AK","baiduSecretKey":"SK","enabled":true})"));
  // The session still holds "t1", so the first request is refused and the page is asked for a new
  // token.
  fake_.require_token("t2");
  page_->answer_refresh_with("t2");
  auto r = page_->invoke("sync_ocr_runtime_config_from_cloud");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.dump(), R"({"api_key_configured":true,"configured":true,"enabled":true,"secret_key_configured":true})");
  // One refused request plus one repetition with the new token.
  EXPECT_EQ(fake_.count(kOcrPath), 2u);
  EXPECT_EQ(fake_.received().back().authorization, "Bearer t2");
  EXPECT_EQ(page_->event_count("token-refresh-needed"), 1u);
  // The reply tells the page only whether keys are set; the key itself must not appear in it.
  EXPECT_EQ(r.body.dump().find("AK"), std::string::npos);

  fake_.require_token("t3");
  // With no answer from the page, the call ends after the fixture's shortened answer timeout. The
  // request count goes from 2 to 3, the one refused attempt.
  page_->answer_refresh_with(std::nullopt);
  r = page_->invoke("sync_ocr_runtime_config_from_cloud");
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body, "token refresh timeout, please check network connection or re-login");
  EXPECT_EQ(fake_.count(kOcrPath), 3u) << "no repetition without an answer";
  EXPECT_EQ(page_->invoke("get_ocr_runtime_public_config").body["configured"], true) << "the earlier record stays";

  // Lifts the token check, so the AI sync passes with the "t2" left in the session. The empty
  // embedding key does not make this sync fail.
  fake_.require_token(std::nullopt);
  fake_.set_reply("/api/client/ai/runtime-config",
                  CloudFake::json(200, R"({"llmApiKey":"L","llmBaseUrl":"b","llmModel":"m","embeddingApiKey":"",)"
                                       R"("embeddingBaseUrl":"eb","embeddingModel":"em","topK":8})"));
  auto ai = page_->invoke("sync_ai_runtime_config_from_cloud");
  EXPECT_EQ(ai.status, 200) << ai.body;
  EXPECT_EQ(ai.body["llm_api_key_configured"], true);
  EXPECT_TRUE(test::eventually([&] { return page_->event_count("ai-config-ready") == 1; }));
}

TEST_F(BridgeCloudTest, InvoiceDownloadByLinkThroughTheHandshake) {
  // The fetch reply holds only a link, which points back at the fake, so a download takes two
  // steps: ask for the link, then get the PDF from it. The token check refuses the first fetch,
  // and the handshake has to finish before the link is known.
  fake_.set_reply("/api/client/invoice/fetch",
                  CloudFake::json(200, R"({"success":true,"fileName":"inv.pdf","downloadUrl":")" + fake_.base_url() +
                                           R"(/files/inv.pdf"})"));
  fake_.set_reply("/files/inv.pdf", CloudFake::pdf("%PDF-1.7 body"));
  fake_.require_token("fresh");
  page_->answer_refresh_with("fresh");
  const auto out = dir_.path() / "downloads";
  auto r = cloud_invoice_fetch::cloud_download_invoice(page_->app(), out, "https://nnfp.jss.com.cn/abc", "nuonuo",
                                                       cloud_invoice_fetch::CloudMailRef{"m1", "hotel_invoice"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_name, "inv.pdf");
  EXPECT_EQ(test::read_text(r->file_path), "%PDF-1.7 body");
  EXPECT_EQ(fake_.count("/api/client/invoice/fetch"), 2u);
  EXPECT_EQ(page_->event_count("token-refresh-needed"), 1u);
  // Requests are listed in order of arrival, so the first two are the refused fetch and its
  // repetition; the PDF request comes after them.
  const auto all = fake_.received();
  EXPECT_EQ(all[0].body, all[1].body) << "the repetition sends the same request";

  // A refusal that is no expired token is returned at once.
  fake_.set_reply("/api/client/invoice/fetch",
                  CloudFake::json(401, R"({"error":{"code":"LINK_EXPIRED","message":"x"}})"));
  // With the token check off, the 401 below comes from the prepared reply and its LINK_EXPIRED
  // code, not from a stale token.
  fake_.require_token(std::nullopt);
  r = cloud_invoice_fetch::cloud_download_invoice(page_->app(), out, "https://nnfp.jss.com.cn/abc", "nuonuo",
                                                  cloud_invoice_fetch::CloudMailRef{"m1", "hotel_invoice"});
  EXPECT_EQ(r.error(), "INVOICE_FETCH_FAILED: 发票链接已失效，请重新获取邮件");
  // Still the single event of the first download: status 401 alone must not start a handshake.
  EXPECT_EQ(page_->event_count("token-refresh-needed"), 1u);
}

TEST_F(BridgeCloudTest, ServerListOverTheBridge) {
  const nlohmann::json account = {{"id", "a"}, {"name", "n"}, {"server_type", "imap"}, {"server_address", "h"},
                                  {"port", 993}, {"username", "u"}, {"password", "pw"}, {"use_ssl", true},
                                  {"auto_check", false}, {"check_interval", 0}, {"is_default", false}};
  EXPECT_EQ(page_->invoke("save_servers", {{"servers", {account}}}).status, 200);
  auto loaded = page_->invoke("load_servers");
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body[0]["password"], "pw");
  // The password comes back readable through load_servers, yet must not stand as a plain JSON
  // value in the file.
  EXPECT_EQ(test::read_text(data_dir() / "servers.json").find("\"pw\""), std::string::npos);
}

}  // namespace
}  // namespace kvr
