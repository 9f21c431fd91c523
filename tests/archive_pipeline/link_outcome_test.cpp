// Each link's outcome is kept with its mail: a link that gave its file or
// failed for good is never requested again, a failure that may pass is
// retried within bounds (one skip run a day, given up after 5 tries over 7
// days), a host that does not answer is waited for once per run, and a cloud
// login that is missing or expired leaves the invoice to a later run. Real
// Dovecot, the link and cloud fakes on loopback, the clock set by the test.
#include "archive_run_fixture.h"

#include "cloud_ocr_config/cloud_ocr_config.h"
#include "cloud_session/token_refresh.h"
#include "db/migration_steps.h"
#include "link_downloader/platform_hosts.h"
#include "support/mail_link_fake.h"
#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFrom = "开票平台 <noreply@fapiao.example>";

TestMail link_mail(const std::vector<std::string>& urls, std::vector<std::pair<std::string, std::string>> files = {}) {
  std::string html = "<p>";
  for (const auto& u : urls) html += "<a href=\"" + u + "\">下载发票</a> ";
  return {"您的电子发票已开具", kFrom, html + "</p>", std::move(files)};
}

class LinkOutcomeTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    ArchiveRunTest::SetUp();
    util::Clock::set(util::Clock::now());
  }
  static nlohmann::json month(bool skip) {
    return {{"timeRange", "month"}, {"downloadAttachments", true}, {"skipArchived", skip}};
  }
  // One run that must succeed; its answer.
  nlohmann::json ok_run(bool skip) {
    auto answer = run(month(skip));
    EXPECT_TRUE(answer.is_array() && answer[0]["success"].get<bool>()) << answer.dump();
    return answer;
  }
  std::size_t asked(const MailLinkFake& links, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& p : links.paths()) n += p.starts_with(prefix);
    return n;
  }
  std::size_t files() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(data_dir_ / "attachments")) n += e.is_regular_file();
    return n;
  }
  // An invoice rendered anew at every request: A's, or B's for invoice-b.
  static std::string rendered_invoice(const std::string& name, int render) {
    const std::string number = name == "invoice-b.pdf" ? "26332000000077102" : "26332000000077101";
    return test_support::make_text_pdf({"电子发票（普通发票）", "发票号码: " + number, "价税合计（大写） 伍拾圆整 （小写）¥50.00"},
                                       fmt::format("20261217{:06}", render));
  }
  // A mail of `user` with link A (`a_path`) and link B (/flaky/invoice-b.pdf,
  // down), archived once by a full run: A's ticket, B failing.
  void archive_two_links(const DovecotInfo& d, MailLinkFake& links, const std::string& user,
                         const std::string& a_path) {
    links.set_flaky_down(true);
    ASSERT_TRUE(fill_mailbox(user, {link_mail({links.base() + a_path, links.base() + "/flaky/invoice-b.pdf"})},
                             util::Clock::now() - 1h));
    use_servers({archive_account(d, user)});
    ok_run(false);
    ASSERT_EQ(live("archive_tickets"), 1);
  }
  std::size_t messages_with(std::size_t from, std::string_view part) {
    std::size_t n = 0;
    auto events = app_->events();
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].first == "scan-log" && events[i].second["message"].get<std::string>().find(part) != std::string::npos)
        ++n;
    return n;
  }
};

// Link A answers with new bytes at every request (an invoice rendered on
// demand), link B is down: A is requested once in all, however often the
// mail comes back for B; once B answers its file and ticket are added once,
// and then no run, skip or full, requests anything.
TEST_F(LinkOutcomeTest, ALinkThatGaveItsFileIsNeverRequestedAgain) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  links.set_flaky_down(true);
  ASSERT_TRUE(fill_mailbox("linkkept", {link_mail({links.base() + "/varying/invoice-a.pdf",
                                                   links.base() + "/flaky/invoice-b.pdf"})},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "linkkept")});

  ok_run(false);
  EXPECT_EQ(asked(links, "/varying/"), 1u);
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(live("archive_tickets"), 1);
  for (int day = 1; day <= 3; ++day) {
    SCOPED_TRACE(day);
    util::Clock::advance(24h);
    const std::size_t b = asked(links, "/flaky/");
    auto answer = ok_run(true);
    EXPECT_EQ(answer[0]["ticket_email_count"], 1) << "the mail comes back for B";
    EXPECT_GT(asked(links, "/flaky/"), b);
    EXPECT_EQ(asked(links, "/varying/"), 1u);
    EXPECT_EQ(files(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 1);
  }
  links.set_flaky_down(false);
  util::Clock::advance(24h);
  ok_run(true);
  EXPECT_EQ(files(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 1"), 1);

  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(1h);
    const std::size_t before = links.paths().size();
    ok_run(skip);
    EXPECT_EQ(links.paths().size(), before) << "nothing is requested again";
    EXPECT_EQ(files(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  }
}

// With skip runs around the clock a link that stays down is requested by one
// run a day and given up at its 8th try, on day 7 (at least 5 tries, at
// least 7 days), with one warning; a full run still tries it, and a later
// 404 ends that too.
TEST_F(LinkOutcomeTest, RetriesOfALinkThatMayPassAreBounded) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  links.set_flaky_down(true);
  const std::string dead = links.base() + "/flaky/invoice-dead.pdf";
  ASSERT_TRUE(fill_mailbox("linkbound", {link_mail({dead}), {"12306火车票电子发票", "12306 <service@12306.cn>",
                                                             std::nullopt, {{"火车票.pdf", MailLinkFake::pdf_body("t")}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "linkbound")});
  const std::string given_up = "⚠ 链接多次重试仍无法下载，跳过已归档邮件的归档不再尝试，完整归档时会再次尝试: " + dead;

  ok_run(false);
  // Skip runs just before and at each day's due moment stand
  // for hourly ones: between them the mail is left out.
  std::vector<int> hours;
  for (int day = 1; day <= 9; ++day)
    for (int h : {day * 24 - 1, day * 24}) hours.push_back(h);
  std::vector<int> tried_at_hours;
  int at = 0;
  for (int hour : hours) {
    util::Clock::advance(std::chrono::hours(hour - at));
    at = hour;
    const std::size_t before = asked(links, "/flaky/");
    auto answer = run(month(true));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    if (asked(links, "/flaky/") > before) {
      tried_at_hours.push_back(hour);
      EXPECT_EQ(answer[0]["ticket_email_count"], 1) << "only the mail of the link is fetched";
    } else {
      EXPECT_EQ(answer[0]["ticket_email_count"], 0) << hour;
    }
  }
  EXPECT_EQ(tried_at_hours, (std::vector<int>{24, 48, 72, 96, 120, 144, 168}))
      << "with the first run's try, 8 tries, none after day 7";
  EXPECT_EQ(messages_with(0, given_up), 1u);

  const std::size_t before = asked(links, "/flaky/");
  ok_run(false);
  EXPECT_GT(asked(links, "/flaky/"), before) << "a full run tries it";
  EXPECT_EQ(messages_with(0, given_up), 1u);

  // A later 404: final, whatever run comes next.
  links.set_flaky_gone(true);
  ok_run(false);
  const std::size_t after_404 = asked(links, "/flaky/");
  util::Clock::advance(24h);
  ok_run(false);
  util::Clock::advance(24h);
  ok_run(true);
  EXPECT_EQ(asked(links, "/flaky/"), after_404);
}

// The clock stood 10 days ahead when a link first failed, then was set
// right. The next skip run counts that try as made now, once: the link is
// due a day later (not in 10 days), tried daily, and given up on day 7 from
// then (at least 5 tries, at least 7 days), with one warning.
TEST_F(LinkOutcomeTest, ALinkTriedUnderAClockSetAheadCountsFromTheRightTime) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  links.set_flaky_down(true);
  const std::string dead = links.base() + "/flaky/invoice-ahead.pdf";
  const auto right = util::Clock::now();
  ASSERT_TRUE(fill_mailbox("linkahead", {link_mail({dead})}, right - 1h));
  use_servers({archive_account(d, "linkahead")});
  const std::string given_up = "⚠ 链接多次重试仍无法下载，跳过已归档邮件的归档不再尝试，完整归档时会再次尝试: " + dead;

  util::Clock::set(right + 10 * 24h);
  ok_run(false);
  ASSERT_GT(asked(links, "/flaky/"), 0u);
  std::vector<int> tried_at_hours;
  for (int hour : {0, 23, 24, 47, 48, 72, 96, 120, 144, 167, 168, 192}) {
    util::Clock::set(right + std::chrono::hours(hour));
    const std::size_t before = asked(links, "/flaky/");
    ok_run(true);
    if (asked(links, "/flaky/") > before) tried_at_hours.push_back(hour);
  }
  EXPECT_EQ(tried_at_hours, (std::vector<int>{24, 48, 72, 96, 120, 144, 168}));
  EXPECT_EQ(messages_with(0, given_up), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE last_tried_at > " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     (right + 192h).time_since_epoch()).count())),
            0);
}

// A mail that comes back at every run for another part (its invoice's OCR
// failed in a way that may pass) does not take its failed link along: the
// link waits its own day between tries.
TEST_F(LinkOutcomeTest, AMailBackForAnotherPartLeavesItsLinkToItsOwnDay) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  links.set_flaky_down(true);
  const std::string dead = links.base() + "/flaky/invoice-own-day.pdf";
  const TestMail mail{"酒店电子发票通知", "酒店 <fp@hotel.example>", "<p><a href=\"" + dead + "\">下载发票</a></p>",
                      {{"酒店发票.pdf", fixture_pdf("invoice_hotel_stsong.pdf")}}};
  const auto start = util::Clock::now();
  ASSERT_TRUE(fill_mailbox("linkownday", {mail}, start - 1h));
  use_servers({archive_account(d, "linkownday")});
  for (const char* r : {"vat_invoice", "general_basic", "accurate_basic"}) ocr_.set_reply(r, {503, "Service Unavailable"});
  ok_run(false);
  const std::size_t first_try = asked(links, "/flaky/");
  ASSERT_GT(first_try, 0u);
  for (int hour : {1, 2, 23}) {
    SCOPED_TRACE(hour);
    util::Clock::set(start + std::chrono::hours(hour));
    auto answer = ok_run(true);
    EXPECT_EQ(answer[0]["ticket_email_count"], 1) << "the mail comes back for its invoice";
    EXPECT_EQ(asked(links, "/flaky/"), first_try) << "the link is not due yet";
  }
  util::Clock::set(start + 24h);
  ok_run(true);
  EXPECT_GT(asked(links, "/flaky/"), first_try) << "a day after its try, the link is tried again";
}

// After links that gave no file the scan log says what became of each mail:
// one comes back for a link that may pass, the other is done with a link
// that has no invoice; neither is called a mail without attachments or links.
TEST_F(LinkOutcomeTest, TheScanLogSaysWhatBecameOfAMailWhoseLinksGaveNoFile) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  ASSERT_TRUE(fill_mailbox("linklog", {link_mail({links.base() + "/unavailable/invoice-later.pdf"}),
                                       link_mail({links.base() + "/gone/invoice-none.pdf"})},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "linklog")});
  ok_run(false);
  EXPECT_EQ(messages_with(0, "  发现 1 个下载链接"), 2u);
  EXPECT_EQ(messages_with(0, "邮件没有附件或下载链接"), 0u);
  EXPECT_EQ(messages_with(0, "  ⚠ 邮件的下载链接本次未取得票据文件，下次归档时将重新下载此邮件"), 1u);
  EXPECT_EQ(messages_with(0, "  ⚠ 邮件的下载链接未取得票据文件"), 1u);
}

// A retried link that now answers 404 is final: neither the next skip run
// nor a full run requests it, and its mail is complete.
TEST_F(LinkOutcomeTest, ALater404EndsTheRetries) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  links.set_flaky_down(true);
  ASSERT_TRUE(fill_mailbox("link404", {link_mail({links.base() + "/flaky/invoice-404.pdf"})}, util::Clock::now() - 1h));
  use_servers({archive_account(d, "link404")});
  ok_run(false);
  util::Clock::advance(24h);
  ok_run(true);
  links.set_flaky_gone(true);
  util::Clock::advance(24h);
  auto answer = ok_run(true);
  EXPECT_EQ(answer[0]["ticket_email_count"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 1"), 1);
  const std::size_t n = asked(links, "/flaky/");
  for (bool skip : {true, false}) {
    util::Clock::advance(24h);
    ok_run(skip);
  }
  EXPECT_EQ(asked(links, "/flaky/"), n);
}

// A loopback host that takes connections and never answers.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        ++accepted_;
        held_.push_back(c);
      }
    });
  }
  ~SilentHost() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Two mails whose links go to a host that times out: the run waits for it
// once, the other link counts as the same failure, and both mails come back.
TEST_F(LinkOutcomeTest, AHostThatTimedOutIsNotWaitedForAgainInTheRun) {
  KVR_NEED_DOVECOT(d);
  SilentHost silent;
  ASSERT_TRUE(fill_mailbox("linkhost", {link_mail({silent.base() + "/a/invoice-1.pdf"}),
                                        link_mail({silent.base() + "/b/invoice-2.pdf"})},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "linkhost")});
  ok_run(false);
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_EQ(messages_with(0, "    ✗ 链接的服务器本次归档无法连接，不再等待: " + silent.base() + "/"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 0"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'retry' AND failed_tries = 1"), 2);
}

// A cloud link refused for want of a login (the token rejected and the page
// not answering the refresh, or no session at all) may pass: the scan log
// says once that the login is needed, the run's other cloud link is not
// tried, and the next skip run with a working login archives both invoices
// once; the run after that fetches nothing.
TEST_F(LinkOutcomeTest, AMissingCloudLoginLeavesTheInvoicesToALaterRun) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  const auto hosts = link_downloader::default_platform_hosts();
  auto h = hosts;
  h.nuonuo_service = {links.base().substr(7) + "/nuonuo/"};
  link_downloader::set_platform_hosts(h);
  cloud_session::CloudTimings t;
  t.answer_timeout = 300ms;
  t.settle_pause = 1ms;
  t.invoice_request = 3000ms;
  cloud_session::set_cloud_timings(t);
  struct Restore {
    link_downloader::PlatformHosts hosts;
    ~Restore() {
      link_downloader::set_platform_hosts(hosts);
      cloud_session::set_cloud_timings({});
    }
  } restore{hosts};
  ASSERT_TRUE(cloud_ocr_config::sync_ocr_runtime_config(app_));
  const std::string session = cloud_session_json(cloud_.base_url(), "tok");

  struct Case {
    const char* mailbox;
    bool no_session;  // else the token is rejected and the page stays silent
  } cases[] = {{"cloudexpired", false}, {"cloudnone", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox);
    ASSERT_TRUE(fill_mailbox(c.mailbox, {link_mail({links.base() + "/nuonuo/one"}), link_mail({links.base() + "/nuonuo/two"})},
                             util::Clock::now() - 1h));
    use_servers({archive_account(d, c.mailbox)});
    cloud_.set_reply("/api/client/invoice/fetch", CloudFake::pdf("%PDF-1.4\n%" + std::string(c.mailbox) + "\n%%EOF\n"));
    if (c.no_session)
      fs::remove(data_dir_ / "cloud-session.json");
    else
      cloud_.queue_reply("/api/client/invoice/fetch",
                         CloudFake::json(401, R"({"error":{"message":"Access token has expired"}})"));
    const std::int64_t tickets = live("archive_tickets");
    const std::size_t fetches = cloud_.count("/api/client/invoice/fetch");
    const std::size_t mark = app_->events().size();
    ok_run(false);
    EXPECT_EQ(cloud_.count("/api/client/invoice/fetch") - fetches, c.no_session ? 0u : 1u);
    EXPECT_EQ(messages_with(mark, "云端账户未登录或登录已过期"), 1u);
    EXPECT_EQ(messages_with(mark, "链接没有可下载的发票"), 0u);
    EXPECT_EQ(live("archive_tickets"), tickets);

    std::ofstream(data_dir_ / "cloud-session.json") << session;
    // Two invoices of their own: one file twice would be one ticket.
    for (const char* which : {"one", "two"})
      cloud_.queue_reply("/api/client/invoice/fetch",
                         CloudFake::pdf("%PDF-1.4\n%" + std::string(c.mailbox) + "-" + which + "\n%%EOF\n"));
    auto again = ok_run(true);
    EXPECT_EQ(again[0]["ticket_email_count"], 2);
    EXPECT_EQ(live("archive_tickets"), tickets + 2);
    auto nothing = ok_run(true);
    EXPECT_EQ(nothing[0]["ticket_email_count"], 0);
    EXPECT_EQ(live("archive_tickets"), tickets + 2);
  }
}

// A mail stored before outcomes were kept, complete then, whose link gave a
// ticket: a full run after the upgrade does not request the link and adds
// no ticket; a mail of that time left incomplete has its link tried once
// more, and not again after that.
TEST_F(LinkOutcomeTest, AnUpgradedMailWhoseLinkWasArchivedDoesNotRequestItAgain) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  links.set_flaky_down(true);
  ASSERT_TRUE(fill_mailbox("linkupgrade", {link_mail({links.base() + "/varying/invoice-old.pdf"},
                                                     {{"行程单.pdf", MailLinkFake::pdf_body("itinerary")}}),
                                           link_mail({links.base() + "/flaky/invoice-late.pdf"})},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "linkupgrade")});
  ok_run(false);
  ASSERT_EQ(asked(links, "/varying/"), 1u);
  ASSERT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  // The data as the previous version left it: no outcomes kept.
  exec("DROP TABLE archive_email_links; ALTER TABLE archive_emails DROP COLUMN links_retry_at");
  {
    auto g = manager_->connection().lock();
    ASSERT_TRUE(db::add_archive_email_link_outcomes(*g));
  }
  links.set_flaky_down(false);
  ok_run(false);
  EXPECT_EQ(asked(links, "/varying/"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 3) << "only the late invoice is added";
  const std::size_t n = links.paths().size();
  ok_run(false);
  EXPECT_EQ(links.paths().size(), n);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 3);
}

// A link that gave nothing but was kept as `saved` without a file (as the
// previous version wrote it for an upgraded mail's link that was failing),
// its mail taken as complete: the upgrade makes it a try that may pass, due
// at once, so the next skip run asks it, once its host answers its invoice
// is archived once, and the runs after that ask nothing. A link saved with
// its file is not asked again.
TEST_F(LinkOutcomeTest, ALinkKeptAsSavedWithoutItsFileIsAskedAgainAfterTheUpgrade) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  archive_two_links(d, links, "linknofile", "/varying/invoice-a.pdf");
  ASSERT_FALSE(HasFatalFailure());
  // What the previous version left: B saved with no file, the mail complete.
  exec("UPDATE archive_email_links SET outcome = 'saved', local_path = NULL, failure_text = NULL, failed_tries = 0, "
       "first_failed_at = NULL, last_tried_at = NULL WHERE link_url LIKE '%/flaky/%'");
  exec("UPDATE archive_emails SET is_complete = 1, links_retry_at = NULL");
  exec("DELETE FROM data_migrations WHERE version >= 57");
  reopen_migrated();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'saved' AND local_path IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'saved'"), 1) << "A keeps its file";

  links.set_flaky_down(false);
  const std::size_t b = asked(links, "/flaky/");
  auto answer = ok_run(true);
  EXPECT_EQ(answer[0]["ticket_email_count"], 1);
  EXPECT_EQ(asked(links, "/flaky/"), b + 1);
  EXPECT_EQ(asked(links, "/varying/"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  EXPECT_EQ(files(), 2u);
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(24h);
    const std::size_t n = links.paths().size();
    ok_run(skip);
    EXPECT_EQ(links.paths().size(), n);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  }
}

// A ticket of the mail whose file cannot be read (gone from the folder, no
// typed row) may hold the invoice a later link gives: that link's file
// waits, the scan log says why, nothing is archived as new and no copy is
// left; once the ticket's file is back, the link's invoice is archived once.
TEST_F(LinkOutcomeTest, AnInvoiceThatCannotBeToldFromAnUnreadableTicketFileWaits) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  links.set_renderer(rendered_invoice);
  archive_two_links(d, links, "linkunread", "/rendered/invoice-a.pdf");
  ASSERT_FALSE(HasFatalFailure());
  for (const char* table : {"hotel_invoices", "ride_hailing_invoices", "dining_invoices", "train_tickets"})
    exec(std::string("DELETE FROM ") + table);
  const auto a = text("SELECT local_path FROM archive_tickets");
  ASSERT_TRUE(a);
  const fs::path aside = tmp_.path() / "aside.pdf";
  fs::rename(*a, aside);

  links.set_flaky_down(false);
  util::Clock::advance(24h);
  const std::size_t b = asked(links, "/flaky/");
  const std::size_t mark = app_->events().size();
  ok_run(true);
  EXPECT_EQ(asked(links, "/flaky/"), b + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 1) << "not archived as new";
  EXPECT_EQ(files(), 0u) << "no copy left";
  EXPECT_EQ(messages_with(mark, "无法核对新文件是否为本邮件已有的发票"), 1u);
  EXPECT_EQ(text("SELECT outcome FROM archive_email_links WHERE link_url LIKE '%/flaky/%'"), "retry");

  fs::rename(aside, *a);
  util::Clock::advance(24h);
  ok_run(true);
  EXPECT_EQ(asked(links, "/flaky/"), b + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  EXPECT_EQ(files(), 2u);
  util::Clock::advance(24h);
  const std::size_t n = links.paths().size();
  ok_run(true);
  EXPECT_EQ(links.paths().size(), n);
}

// A mail of two links archived before outcomes and completeness were kept
// (taken as complete by the upgrade): A gave its invoice and its page
// renders it anew per request, B was failing. Which link gave the mail's
// link file cannot be told, so neither is taken as done without its file:
// A is asked once and its file is A's ticket's (no ticket, no copy added,
// its outcome names the ticket's file); B keeps its failure, is asked when
// due and archived once when its host answers; then nothing is asked.
TEST_F(LinkOutcomeTest, AnUpgradedMailOfTwoLinksTakesNoLinkAsDoneWithoutItsFile) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  links.set_renderer(rendered_invoice);
  archive_two_links(d, links, "linkbefore2", "/rendered/invoice-a.pdf");
  ASSERT_FALSE(HasFatalFailure());
  const auto a_file = text("SELECT local_path FROM archive_tickets");
  exec("DROP TABLE archive_email_links");
  exec("ALTER TABLE archive_emails DROP COLUMN links_retry_at");
  exec("ALTER TABLE archive_emails DROP COLUMN is_complete");
  exec("DELETE FROM data_migrations WHERE version >= 49");
  reopen_migrated();
  ASSERT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'before'"), 1) << "taken as complete";

  const std::size_t a = asked(links, "/rendered/");
  ok_run(false);
  EXPECT_EQ(asked(links, "/rendered/"), a + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 1);
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'saved' AND local_path IS NULL"), 0);
  EXPECT_EQ(text("SELECT local_path FROM archive_email_links WHERE link_url LIKE '%/rendered/%'"), a_file);
  EXPECT_EQ(text("SELECT outcome FROM archive_email_links WHERE link_url LIKE '%/flaky/%'"), "retry");

  links.set_flaky_down(false);
  util::Clock::advance(24h);
  ok_run(true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  EXPECT_EQ(files(), 2u);
  for (bool skip : {true, false}) {
    util::Clock::advance(24h);
    const std::size_t n = links.paths().size();
    ok_run(skip);
    EXPECT_EQ(links.paths().size(), n);
  }
  EXPECT_EQ(asked(links, "/rendered/"), a + 1);
}

}  // namespace
}  // namespace kvr::test
