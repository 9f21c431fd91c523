/*
 * Tests the cloud session from its file up to the refresh handshake. Credentials are read from
 * cloud-session.json, error texts are sorted into expired token or not, and failed replies are
 * turned into messages for the user. The handshake joins these: a request that fails with an
 * expired token emits "token-refresh-needed", waits for "token-refreshed", reads the file again
 * and runs once more. The tests therefore write the session before each call and let a page thread
 * rewrite it while the call waits.
 */
#include "cloud_session/cloud_errors.h"
#include "cloud_session/cloud_session.h"
#include "cloud_session/token_refresh.h"
#include "cloud_test_fixture.h"

#include <atomic>

namespace kvr::cloud_session {
namespace {

using test::CloudTest;

TEST_F(CloudTest, SessionFileReadingAndCredentials) {
  // Must run before the first write_session, while there is no file at all.
  EXPECT_EQ(cloud_session_api_credentials().error(), "cloud session not found");
  struct Case {
    std::string file;
    std::string api;   // base_url|token, or the error
    std::string full;  // base_url|token|account, or the error
  };
  const std::string base_missing =
      "cloudApiBaseUrl not found in cloud-session.json, please ensure the app has connected to the cloud";
  const std::vector<Case> cases = {
      {"", "parse session: EOF while parsing a value at line 1 column 0", ""},
      {R"("text")", "parse session: invalid type: string \"text\", expected struct CloudSessionFile", ""},
      {R"({"cloudApiBaseUrl":null})", base_missing, base_missing},
      {R"({"cloudApiBaseUrl":"   ","accessToken":"t"})", base_missing, base_missing},
      {R"({"cloudApiBaseUrl":"https://c.example///","accessToken":" t ","accountId":"a","x":{"y":1}})",
       "https://c.example| t ", "https://c.example| t |a"},
      {R"({"cloudApiBaseUrl":"https://c.example/ ","accessToken":"t"})", "https://c.example/ |t",
       "missing accountId in cloud session"},
      {R"({"cloudApiBaseUrl":"https://c.example","accessToken":"　 "})", "missing accessToken in cloud session",
       "missing accessToken in cloud session"},
      {R"({"cloudApiBaseUrl":"https://c.example","accessToken":987654321})",
       "parse session: invalid type: integer, expected a string", ""},
      {R"({"cloudApiBaseUrl":"a","cloudApiBaseUrl":"b"})", "parse session: duplicate field `cloudApiBaseUrl`", ""},
  };
  for (const auto& c : cases) {
    write_session(c.file);
    auto api = cloud_session_api_credentials();
    const std::string got = api ? api->base_url + "|" + api->access_token : api.error();
    // Only the start is compared, as a parse error may go on with details such as the position.
    EXPECT_TRUE(got.starts_with(c.api)) << c.file << " -> " << got;
    EXPECT_EQ(got.find("987654321"), std::string::npos) << "a token is never quoted";
    // An empty `full` means the file does not parse, so the full credentials are not checked.
    if (!c.full.empty()) {
      auto full = cloud_session_full_credentials();
      EXPECT_EQ(full ? full->base_url + "|" + full->access_token + "|" + full->account_id : full.error(), c.full);
    }
  }
}

TEST(TokenExpiry, Markers) {
  // Markers are found anywhere in the text and are case-sensitive: "TOKEN_EXPIRED" matches,
  // "token_expired" does not.
  for (const char* yes : {"HTTP 401", "code TOKEN_EXPIRED", "id 14017", "Access token has expired", "INVALID_TOKEN"})
    EXPECT_TRUE(is_token_expired_error(yes)) << yes;
  for (const char* no : {"token_expired", "HTTP 500", "", "access token has expired"})
    EXPECT_FALSE(is_token_expired_error(no)) << no;
}

TEST(CloudErrorMessages, InvoiceFetchUserMessages) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
  };
  // A known code comes first: RATE_LIMITED on a 500 gives the rate limit text, not "slow down".
  // Next comes a message that is not blank, unchanged, so " kept " keeps its spaces. The status
  // decides last. Codes must match exactly: "LINK_EXPIRED " with its trailing space is unknown, so
  // 408 gives the timeout text. A body that is not JSON or a code that is no string also falls
  // back to the status.
  const std::vector<Case> cases = {
      {500, "", "发票下载失败（HTTP 500）"},
      {503, R"({"error":{}})", "服务繁忙，请稍后重试"},
      {500, R"({"error":{"code":"RATE_LIMITED","message":"slow down"}})", "操作过于频繁，请稍后再试"},
      {500, R"({"error":{"code":"OTHER","message":"own words"}})", "own words"},
      {418, R"({"error":{"code":"OTHER","message":" 　 "}})", "发票下载失败（HTTP 418）"},
      {400, R"({"error":{"message":" kept "}})", " kept "},
      {502, R"({"error":{"code":"QUEUE_FULL"}})", "服务繁忙，请稍后重试"},
      {401, R"({"error":null})", "发票下载失败（HTTP 401）"},
      {401, "<html>login</html>", "发票下载失败（HTTP 401）"},
      {429, R"({"error":{"code":"rate_limited","message":null}})", "操作过于频繁，请稍后再试"},
      {408, R"({"error":{"code":"LINK_EXPIRED ","message":""}})", "下载发票超时，请稍后重试"},
      {502, R"({"error":{"code":"X"},"error":{}})", "第三方发票平台暂时无法访问，请稍后重试"},
      {500, R"({"error":{"code":5}})", "发票下载失败（HTTP 500）"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_error_user_message(c.status, c.body), c.message) << c.body;
  // An error object without a message gives an empty string, while a null message or a missing
  // error object gives nothing, so callers can tell the cases apart.
  EXPECT_EQ(config_error_message(R"({"error":{"code":"X"}})"), "");
  EXPECT_EQ(config_error_message(R"({"error":{"message":null}})"), std::nullopt);
  EXPECT_EQ(config_error_message(R"({"message":"top"})"), std::nullopt);
}

// A request that counts its runs and fails with an expired token while the
// session holds "old".
struct CountingRequest {
  // A pointer, so copies of the request share one count; atomic because two threads may run it at
  // once.
  std::atomic<int>* runs;
  std::expected<std::string, std::string> operator()(const CloudApiCredentials& c) const {
    ++*runs;
    // This text holds two expiry markers, so the failure starts the handshake. Any token other
    // than "old" succeeds and is returned, which shows which token the last run used.
    if (c.access_token == "old") return std::unexpected(std::string("HTTP 401 TOKEN_EXPIRED"));
    return c.access_token;
  }
};

TEST_F(CloudTest, HandshakeAnsweredRepeatsOnceWithTheNewToken) {
  write_session_for("old");
  std::atomic<int> runs{0};
  // Started before the call, because the call blocks until it is answered; the page thread waits
  // for the listener before it writes and emits.
  page_answers_with("new");
  auto r = call_with_token_refresh<std::string>(app_, CountingRequest{&runs});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "new");
  // One run with "old", one with "new".
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(event_count("token-refresh-needed"), 1u);
  EXPECT_EQ(app_->events()[0].second, nullptr);
  const std::string log = log_text();
  EXPECT_NE(log.find("[INFO] [CloudSession] token expired, notifying frontend to refresh: HTTP 401 TOKEN_EXPIRED"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] [CloudSession] frontend token refresh completed"), std::string::npos);
}

TEST_F(CloudTest, HandshakeEdgeCases) {
  std::atomic<int> runs{0};
  // No token at the start: no request, no event.
  write_session(R"({"cloudApiBaseUrl":"https://c.example"})");
  EXPECT_EQ(call_with_token_refresh<std::string>(app_, CountingRequest{&runs}).error(),
            "missing accessToken in cloud session");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(event_count("token-refresh-needed"), 0u);

  // The page stays silent: the timeout text, a WARN line, no repetition.
  write_session_for("old");
  EXPECT_EQ(call_with_token_refresh<std::string>(app_, CountingRequest{&runs}).error(),
            "token refresh timeout, please check network connection or re-login");
  EXPECT_EQ(runs, 1);
  EXPECT_NE(log_text().find("[WARN] [CloudSession] waiting for frontend token refresh timed out"), std::string::npos);
  // The late answer finds the stale listener and changes nothing.
  app_->page_emit("token-refreshed");
  // A listener left over here would also spoil the next step: its page thread waits for one
  // listener, so it could answer before the new call listens.
  EXPECT_EQ(app_->listener_count(), 0u);

  // The page answers but leaves the old token: one repetition, its error returned.
  runs = 0;
  page_answers_with("old");
  EXPECT_EQ(call_with_token_refresh<std::string>(app_, CountingRequest{&runs}).error(), "HTTP 401 TOKEN_EXPIRED");
  EXPECT_EQ(runs, 2);

  // The page answers and the file lost its token.
  pages_.emplace_back([this] {
    if (!test::eventually([&] { return app_->listener_count() >= 1; })) return;
    write_session(R"({"cloudApiBaseUrl":"https://c.example"})");
    app_->page_emit("token-refreshed");
  });
  write_session_for("old");
  // The credentials are read again after the answer, so the error names the missing token, not the
  // expired one.
  EXPECT_EQ(call_with_token_refresh<std::string>(app_, CountingRequest{&runs}).error(),
            "missing accessToken in cloud session");
}

TEST_F(CloudTest, OneAnswerReleasesEveryWait) {
  write_session_for("old");
  std::atomic<int> runs{0};
  // The page waits for both listeners before its single answer; answering after the first could
  // leave the second call waiting until its timeout.
  page_answers_with("new", 2);
  std::expected<std::string, std::string> a, b;
  std::thread ta([&] { a = call_with_token_refresh<std::string>(app_, CountingRequest{&runs}); });
  std::thread tb([&] { b = call_with_token_refresh<std::string>(app_, CountingRequest{&runs}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.value_or(a.error()), "new");
  EXPECT_EQ(b.value_or(b.error()), "new");
  // Two calls with two runs each; every call asks the page for itself, hence two events for one
  // answer.
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(event_count("token-refresh-needed"), 2u);
}

}  // namespace
}  // namespace kvr::cloud_session
