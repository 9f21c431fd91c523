// The cloud strategy as the program wires it at start-up: Nuonuo and Baiwang
// pages without a file go to the cloud service, which answers the PDF.
#include "cloud_session/token_refresh.h"
#include "lib/command_registry.h"
#include "lib/data_dir.h"
#include "lib/test_support.h"
#include "link_downloader/platform_hosts.h"
#include "smart_downloader/smart_downloader.h"
#include "support/cloud_fake.h"
#include "support/mail_link_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvr::smart_downloader {
namespace {

namespace fs = std::filesystem;
using test::CloudFake;

const std::string kPdf = "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n";

TEST(CloudStrategy, StartUpWiringSavesTheCloudPdfUnderTheMailName) {
  test::TempDir data;
  // The data directory is redirected before the session file is written, so the stored session is
  // found in the temporary tree and not in the user's own.
  test::EnvOverride xdg("XDG_DATA_HOME", data.path().string());
  test::TempDir target;
  CloudFake cloud;
  test::MailLinkFake links;
  const fs::path session_dir = data.path() / std::string(lib::kAppIdentifier);
  fs::create_directories(session_dir);
  test::write_text(session_dir / "cloud-session.json", test::cloud_session_json(cloud.base_url(), "tok"));
  // The fake asks for the same token that the session file holds, so an answer shows that the
  // token was read from disk and sent.
  cloud.require_token("tok");

  cloud_session::CloudTimings timings;
  timings.answer_timeout = std::chrono::milliseconds(600);
  timings.invoice_request = std::chrono::milliseconds(2000);
  cloud_session::set_cloud_timings(timings);
  const auto hosts = link_downloader::default_platform_hosts();
  auto h = hosts;
  const std::string fake_host = links.base().substr(7);  // host:port
  h.nuonuo_service = {fake_host + "/nuonuo/", "nuonuo-second.example"};
  h.baiwang_short = fake_host + "/bwshort/";
  h.baiwang_preview = fake_host + "/bwpreview/";
  link_downloader::set_platform_hosts(h);
  // The hosts, the timings and the invoice fetcher are set for the whole process. Restoring them
  // in a destructor also covers an ASSERT that leaves the test early, and it happens before the
  // fakes declared above are destroyed.
  struct Restore {
    link_downloader::PlatformHosts hosts;
    ~Restore() {
      set_cloud_invoice_fetcher(nullptr);
      link_downloader::set_platform_hosts(hosts);
      cloud_session::set_cloud_timings({});
    }
  } restore{hosts};

  lib::CommandRegistry registry;
  // The test sets no fetcher itself, so the cloud path works just through what this registration
  // installs.
  lib::register_all_commands(registry);
  const SmartDownloader d{std::make_shared<test::FakeApp>(), target.path()};

  struct Case {
    std::string url;
    email::EmailType type;
    std::string platform, ticket_type, file_name;
  };
  const std::vector<Case> cases = {
      {links.base() + "/nuonuo/x", email::EmailType::FlightTicket, "nuonuo", "flight_itinerary",
       "20250307-机票-47-2.pdf"},
      {links.base() + "/bwpreview/p", email::EmailType::RideHailing, "baiwang", "ride_hailing_invoice",
       "20250307-网约车-47-2.pdf"},
  };
  // The saved name is built from the mail: date, ticket type, mail id and index, as in
  // "20250307-机票-47-2.pdf". The service offers "inv.pdf" instead.
  for (const auto& c : cases) {
    // Forgetting earlier requests lets the check below count exactly one request for each case.
    cloud.clear_received();
    cloud.set_reply("/api/client/invoice/fetch", CloudFake::pdf(kPdf, R"(attachment; filename="inv.pdf")"));
    // The time is one second before midnight at +08:00. The file name must carry the 7th, the day
    // written in the mail.
    const MailMetadata mail{"2025-03-07T23:59:59+08:00", "47", 2, c.type};
    auto r = smart_download_invoice_link(d, c.url, mail);
    ASSERT_TRUE(r.success) << c.url << ": " << r.error_message.value_or("");
    EXPECT_EQ(r.strategy, DownloadStrategy::DynamicRender);
    EXPECT_EQ(r.file_name, c.file_name);
    EXPECT_EQ(r.file_path, target.path() / c.file_name);
    EXPECT_EQ(r.file_size, kPdf.size());
    EXPECT_EQ(test::read_text(r.file_path), kPdf);
    EXPECT_FALSE(fs::exists(target.path() / "inv.pdf")) << "the cloud's name is replaced by the mail's";

    const auto asked = cloud.received();
    ASSERT_EQ(asked.size(), 1u) << c.url;
    const auto body = nlohmann::json::parse(asked[0].body);
    EXPECT_EQ(body["ticketType"], c.ticket_type);
    EXPECT_EQ(body["platform"], c.platform);
    EXPECT_EQ(body["url"], c.url);
  }

  // A refusal of the service reaches the mail's result without its prefix,
  // and tells whether a later run may get the invoice: a busy or failing
  // service may answer then, a dead link never does.
  struct Refusal {
    CloudFake::Reply reply;
    std::string message;
    FailureCause cause;
  };
  // The error code outranks the status: LINK_EXPIRED is final with 400 and with 502 alike, and
  // PLATFORM_FETCH_FAILED may pass although its status is 400. Without a code the status decides,
  // and a body that is not JSON, such as "busy", is tolerated. The service's own message is shown
  // for the 500 reply.
  const std::vector<Refusal> refusals = {
      {CloudFake::json(400, R"({"error":{"code":"LINK_EXPIRED","message":"gone"}})"), "发票链接已失效，请重新获取邮件",
       FailureCause::Final},
      {CloudFake::json(502, R"({"error":{"code":"LINK_EXPIRED","message":"gone"}})"), "发票链接已失效，请重新获取邮件",
       FailureCause::Final},
      {CloudFake::json(400, R"({"error":{"code":"RULE_NOT_FOUND"}})"), "当前票据类型暂不支持", FailureCause::Final},
      {CloudFake::json(503, "busy"), "服务繁忙，请稍后重试", FailureCause::MayPass},
      {CloudFake::json(500, R"({"error":{"message":"内部错误"}})"), "内部错误", FailureCause::MayPass},
      {CloudFake::json(429, "{}"), "操作过于频繁，请稍后再试", FailureCause::MayPass},
      {CloudFake::json(400, R"({"error":{"code":"PLATFORM_FETCH_FAILED"}})"), "第三方发票平台暂时无法访问，请稍后重试",
       FailureCause::MayPass},
  };
  for (const auto& c : refusals) {
    cloud.set_reply("/api/client/invoice/fetch", c.reply);
    // The empty date does not matter here, since a refused link produces no file to name.
    auto refused = smart_download_invoice_link(d, links.base() + "/nuonuo/y", MailMetadata{"", "48", 1, {}});
    EXPECT_FALSE(refused.success) << c.reply.body;
    EXPECT_EQ(refused.error_message, c.message) << c.reply.body;
    EXPECT_EQ(refused.cause, c.cause) << c.reply.status << " " << c.reply.body;
  }
}

}  // namespace
}  // namespace kvr::smart_downloader
