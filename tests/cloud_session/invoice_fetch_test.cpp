/*
 * Drives the invoice fetch against a fake cloud and checks what comes back, what was sent and what
 * was logged. A test scripts the reply for a path, runs a fetch or download call, then reads the
 * result, the recorded requests, the log text or the stored file. The first fixture test passes
 * credentials by hand, while the later ones take them from a session that has to be written before
 * the call. Link normalisation, the idempotency key and file name parsing are checked directly,
 * with no server.
 */
#include "cloud_invoice_fetch/cloud_invoice_fetch.h"
#include "cloud_test_fixture.h"

namespace kvr::cloud_invoice_fetch {
namespace {

using test::CloudFake;
using test::CloudTest;

constexpr const char* kFetchPath = "/api/client/invoice/fetch";
// The three lines hold 9 + 20 + 6 = 35 bytes, the size the "35|" results below expect, so a change
// to this text changes those rows too.
const std::string kPdf = "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n";

// The link is 8 + 15 + 2 = 25 characters long, which is the url_len the log check expects.
InvoiceFetchRequest request(std::optional<std::string> platform = "nuonuo") {
  return {"mail-1", "https://nnfp.jss.com.cn/x", "https://nnfp.jss.com.cn/x", "hotel_invoice", std::move(platform)};
}

TEST_F(CloudTest, InvoiceFetchReplies) {
  // The base ends in a slash and kFetchPath begins with one, so the call has to cope with both
  // when it joins them.
  const cloud_session::CloudFullCredentials c{fake_.base_url() + "/", "tok", "acct"};
  // Replies are held per path: these two stay in place while the loop below replaces the reply of
  // kFetchPath for each case.
  fake_.set_reply("/files/a.pdf", CloudFake::pdf(kPdf));
  fake_.set_reply("/files/missing.pdf", CloudFake::json(404, ""));
  auto json = CloudFake::json;
  CloudFake::Reply upper = CloudFake::pdf(kPdf);
  // Differs from the accepted PDF reply in letter case alone, and the row that uses it expects a
  // refusal: the content type is compared case-sensitively.
  upper.content_type = "APPLICATION/PDF";
  struct Case {
    CloudFake::Reply reply;
    std::string result;  // "<bytes>|<name or -> " or the error
  };
  // A PDF reply is the invoice itself, even with 0 bytes. A JSON reply needs success and a
  // non-empty downloadUrl, and the bytes then come from a second request: the /files/a.pdf row
  // yields 35 bytes under the fileName "n.pdf". With both filename* and filename present the plain
  // one gives the name; filename* alone gives none. For LINK_EXPIRED the result starts with a
  // fixed text, not with the server's "gone".
  const std::vector<Case> cases = {
      {CloudFake::pdf(kPdf, R"(attachment; filename*=UTF-8''x.pdf; filename="inv 1.pdf")"), "35|inv 1.pdf"},
      {CloudFake::pdf(kPdf, R"(attachment; filename="票据.pdf")"), "35|-"},  // not visible ASCII: no header
      {CloudFake::pdf(kPdf, "attachment; filename*=UTF-8''x.pdf"), "35|-"},
      {CloudFake::pdf(""), "0|-"},
      {upper, "invoice fetch: unexpected success response format"},
      {json(200, R"({"success":true,"fileName":"n.pdf","downloadUrl":")" + fake_.base_url() + R"(/files/a.pdf"})"),
       "35|n.pdf"},
      {json(200, R"({"success":true,"downloadUrl":""})"), "invoice fetch: unexpected success response format"},
      {json(200, R"({"downloadUrl":"x"})"), "invoice fetch: unexpected success response format"},
      {json(200, ""), "invoice fetch: unexpected success response format"},
      {json(200, R"({"success":true,"downloadUrl":")" + fake_.base_url() + R"(/files/missing.pdf"})"),
       "download pdf url HTTP 404"},
      {json(200, R"({"success":true,"downloadUrl":"http://203.0.113.9/a.pdf"})"), "download pdf url failed: URL not allowed"},
      {json(200, R"({"success":true,"downloadUrl":"file:///etc/passwd"})"), "download pdf url failed: URL not allowed"},
      {json(429, "not json"), "INVOICE_FETCH_FAILED: 操作过于频繁，请稍后再试"},
      {json(400, R"({"error":{"code":"LINK_EXPIRED","message":"gone"}})"), "INVOICE_FETCH_FAILED: 发票链接已失效，请重新获取邮件"},
  };
  for (const auto& cs : cases) {
    fake_.set_reply(kFetchPath, cs.reply);
    auto r = fetch_invoice_from_cloud(c, request());
    // A missing name prints as "-", whereas an empty one would leave nothing after the bar, so the
    // two stay distinguishable.
    const std::string got = r ? std::to_string(r->content.size()) + "|" + r->file_name.value_or("-") : r.error();
    // Only the start is compared, so an error may carry further detail after the expected text.
    EXPECT_TRUE(got.starts_with(cs.result)) << cs.reply.body << " -> " << got;
  }
  for (const auto& rec : fake_.received()) {
    if (rec.path.starts_with("/files/")) EXPECT_EQ(rec.authorization, "") << "no token to a download URL";
  }
  // Requests are recorded in order, so the front one is the POST of the first case.
  const auto post = fake_.received().front();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.authorization, "Bearer tok");
  EXPECT_EQ(post.content_type, "application/json");
  // The key is computed again from account, mail id and link: equal inputs have to give an equal
  // key. The JSON keys are expected in alphabetical order.
  EXPECT_EQ(post.body, R"({"idempotencyKey":")" + idempotency_key("acct", "mail-1", "https://nnfp.jss.com.cn/x") +
                           R"(","platform":"nuonuo","ticketType":"hotel_invoice","url":"https://nnfp.jss.com.cn/x"})");
  // Without a platform the key is left out of the body altogether, not sent as null.
  EXPECT_EQ(fetch_request_body(c, request(std::nullopt)).find("platform"), std::string::npos);
  EXPECT_NE(log_text().find("[CloudInvoiceFetch] POST fetch platform=Some(\"nuonuo\") ticketType=hotel_invoice emailId=mail-1 url_len=25"),
            std::string::npos);
  EXPECT_NE(log_text().find("[WARN] [CloudInvoiceFetch] failed: INVOICE_FETCH_FAILED: "), std::string::npos);
}

// A refusal that a login or a refresh cures may pass, and says whether the
// login is missing (no session, the refresh not answered) or was refused;
// the link's own final refusals stay final.
TEST_F(CloudTest, LoginFailuresMayPassAndTheLinksOwnRefusalsStayFinal) {
  auto json = CloudFake::json;
  struct Case {
    const char* what;
    bool session;
    std::optional<std::string> page_token;  // the page answers the refresh with it
    CloudFake::Reply reply;
    CloudLogin login;
    bool may_pass;
  };
  // The error code outweighs the status: a 401 with LINK_EXPIRED is final and no login matter,
  // while a 401 for an expired token asks the page for a new one. No answer counts as Missing;
  // "t2" answered but met with the same 401 counts as Refused. QUEUE_FULL may pass without any
  // login trouble.
  const std::vector<Case> cases = {
      {"no session", false, std::nullopt, CloudFake::pdf(kPdf), CloudLogin::Missing, true},
      {"token expired, page silent", true, std::nullopt, json(401, R"({"error":{"message":"Access token has expired"}})"),
       CloudLogin::Missing, true},
      {"token refused after the refresh", true, "t2", json(401, R"({"error":{"message":"Access token has expired"}})"),
       CloudLogin::Refused, true},
      {"authorisation code", true, std::nullopt, json(403, R"({"error":{"code":"UNAUTHORIZED","message":"请登录"}})"),
       CloudLogin::Refused, true},
      {"the link expired", true, std::nullopt, json(401, R"({"error":{"code":"LINK_EXPIRED","message":"x"}})"),
       CloudLogin::None, false},
      {"the link not allowed", true, std::nullopt, json(400, R"({"error":{"code":"URL_NOT_ALLOWED"}})"),
       CloudLogin::None, false},
      {"busy", true, std::nullopt, json(503, R"({"error":{"code":"QUEUE_FULL"}})"), CloudLogin::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A page of its own: a wait left unanswered keeps its listener.
    app_ = std::make_shared<test::FakeApp>();
    // Earlier rows may have written a session, and the "no session" row must not find one.
    std::filesystem::remove(data_dir() / "cloud-session.json");
    if (c.session) write_session_for("t1");
    // Set up before the fetch, because the refresh is asked for and answered while that call is
    // still running.
    if (c.page_token) page_answers_with(*c.page_token);
    fake_.set_reply(kFetchPath, c.reply);
    auto r = fetch_invoice_for_link(app_, "https://nnfp.jss.com.cn/x", "hotel_invoice", "mail-1", "nuonuo");
    // Even the first row fails, although a good PDF is scripted: without a session the fetch does
    // not succeed.
    ASSERT_FALSE(r);
    // Both values describe the latest fetch, so they are read before the next row starts another.
    EXPECT_EQ(last_fetch_login_failure(), c.login) << r.error();
    EXPECT_EQ(last_fetch_failure_may_pass(), c.may_pass) << r.error();
    for (auto& t : pages_) t.join();
    pages_.clear();
  }
}

TEST(InvoiceLinks, NormalisationKeyAndDisposition) {
  const std::string key = idempotency_key("a", "m", "https://x.example/p");
  // The prefix "link-fetch-" takes 11 characters, which leaves 48 for the part derived from the
  // inputs.
  EXPECT_EQ(key.size(), 59u);
  EXPECT_TRUE(key.starts_with("link-fetch-"));
  struct Case {
    std::string link, normalized;
  };
  // Outer blanks, the fragment and trailing slashes go, and the host turns to lower case, while
  // the path's case and the query stay. Text that is no URL keeps even its final slash.
  const std::vector<Case> cases = {
      {"  https://NNFP.Example.COM/Inv?id=1#frag \n", "https://nnfp.example.com/Inv?id=1"},
      {"https://x.example/a//", "https://x.example/a"},
      {"not a url/", "not a url/"},
      {"https://x.example", "https://x.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_invoice_link(c.link), c.normalized) << c.link;
  EXPECT_EQ(idempotency_key("a", "m", normalize_invoice_link("https://X.example/p#a")),
            idempotency_key("a", "m", normalize_invoice_link(" https://x.example/p/ ")));

  EXPECT_EQ(content_disposition_file_name("attachment; filename=\"a.pdf\""), "a.pdf");
  EXPECT_EQ(content_disposition_file_name("attachment; FILENAME=a.pdf"), std::nullopt);
  // An empty quoted name is an empty string, not a missing one; the download test below depends on
  // a name for that case.
  EXPECT_EQ(content_disposition_file_name("attachment; filename=\"\""), "");
  EXPECT_EQ(content_disposition_file_name("inline"), std::nullopt);
}

TEST_F(CloudTest, DownloadStoresThePdfInTheOutputDirectory) {
  // The test does not create this folder before the first download, so the call has to.
  const auto out = dir_.path() / "out" / "nested";
  const test::CloudFake::Reply named = CloudFake::pdf(kPdf, "attachment; filename=\"../../etc/evil.pdf\"");
  std::optional<CloudMailRef> mail = CloudMailRef{"mail-9", "flight_itinerary"};
  EXPECT_EQ(cloud_download_invoice(nullptr, out, "https://x.example/a", "nuonuo", mail).error(),
            "Cloud 发票下载需要应用上下文");
  EXPECT_EQ(cloud_download_invoice(app_, out, "https://x.example/a", "nuonuo", std::nullopt).error(),
            "Cloud 发票下载需要邮件元数据");
  // Both refusals come before any request is sent.
  EXPECT_EQ(fake_.received().size(), 0u);

  write_session(test::cloud_session_json(fake_.base_url(), "tok", "acct"));
  fake_.set_reply(kFetchPath, named);
  auto r = cloud_download_invoice(app_, out, "https://x.example/a", "baiwang", mail);
  ASSERT_TRUE(r) << r.error();
  // The folders in the proposed name are dropped: "../../etc/evil.pdf" is stored as "evil.pdf"
  // directly in the output directory.
  EXPECT_EQ(r->file_name, "evil.pdf");
  EXPECT_EQ(r->file_path.parent_path(), out);
  EXPECT_EQ(r->file_size, kPdf.size());
  EXPECT_EQ(test::read_text(r->file_path), kPdf);
  EXPECT_NE(fake_.received().back().body.find(R"("ticketType":"flight_itinerary")"), std::string::npos);

  // An empty proposed name: a name from the link, ending in .pdf; a file of
  // that name stays as it was (it may be a ticket's), and so does a folder.
  fake_.set_reply(kFetchPath, CloudFake::pdf("", "attachment; filename=\"\""));
  test::write_text(out / "invoice.pdf", "old");
  r = cloud_download_invoice(app_, out, "https://x.example/path/invoice.html?x=1", "nuonuo", mail);
  ASSERT_TRUE(r) << r.error();
  // The link's last segment "invoice.html", without its query, becomes "invoice.pdf". This is the
  // reported name only: file_path has to point elsewhere, as the old file keeps its content.
  EXPECT_EQ(r->file_name, "invoice.pdf");
  EXPECT_EQ(r->file_size, 0u);
  EXPECT_EQ(test::read_text(r->file_path), "");
  EXPECT_EQ(test::read_text(out / "invoice.pdf"), "old");

  // The folder has a child, so a plain remove could not clear it out of the way either.
  std::filesystem::create_directories(out / "dir.pdf" / "x");
  fake_.set_reply(kFetchPath, CloudFake::pdf(kPdf, "attachment; filename=dir.pdf"));
  r = cloud_download_invoice(app_, out, "https://x.example/a", "nuonuo", mail);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_text(r->file_path), kPdf);
  EXPECT_TRUE(std::filesystem::is_directory(out / "dir.pdf" / "x"));
}

}  // namespace
}  // namespace kvr::cloud_invoice_fetch
