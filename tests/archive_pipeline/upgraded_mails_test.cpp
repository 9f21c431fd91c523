// A data folder written before mails kept their completeness mark, upgraded
// by the real migration runner, then archived again against the loopback
// Dovecot: what the user deleted before the upgrade stays deleted.
#include "archive_run_fixture.h"

#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

TestMail train_mail(const std::string& tag, std::vector<std::string> files) {
  TestMail m{"12306火车票电子发票 " + tag, "12306 <service@12306.cn>", std::nullopt, {}};
  for (const auto& f : files) m.attachments.push_back({f + ".pdf", MailLinkFake::pdf_body("train-" + tag + f)});
  return m;
}

struct UpgradeCase {
  const char* name;
  // The mail whose only ticket was deleted was marked incomplete by the
  // earlier form of the upgrade (a database upgraded before this change).
  bool marked_by_earlier_rule;
  int fetched_first;  // ticket mails the first skip run fetches
};

class UpgradedMailsTest : public ArchiveRunTest, public ::testing::WithParamInterface<UpgradeCase> {
 protected:
  // The database as the layout before the mark left it, opened again by
  // the program's own migration runner.
  void upgrade_from_the_earlier_layout() {
    exec("ALTER TABLE archive_emails DROP COLUMN is_complete");
    exec("ALTER TABLE archive_emails DROP COLUMN content_digest");
    exec("DELETE FROM data_migrations WHERE version >= 49");
    reopen_migrated();
  }
};

// Three mails, three tickets deleted through the ticket command before the
// upgrade: the only ticket of one mail, one of two of another, and (the
// control) none of the third. After the upgrade no skip run brings a deleted
// ticket back or adds one, and the mail whose only ticket is gone is fetched
// at most once.
TEST_P(UpgradedMailsTest, TicketsDeletedBeforeTheUpgradeStayDeleted) {
  const UpgradeCase& c = GetParam();
  KVR_NEED_DOVECOT(d);
  const std::string user = std::string("archupgrade") + (c.marked_by_earlier_rule ? "b" : "a");
  ASSERT_TRUE(fill_mailbox(user,
                           {train_mail("only", {"a"}), train_mail("one-of-two", {"b", "c"}), train_mail("kept", {"d"})},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, user)});
  ASSERT_TRUE(run(mail_options()).is_array());
  ASSERT_EQ(live("archive_tickets"), 4);
  // The first ticket of each of the first two mails.
  for (const char* subject : {"12306火车票电子发票 only", "12306火车票电子发票 one-of-two"}) {
    auto id = text(fmt::format("SELECT t.ticket_record_id FROM archive_tickets t JOIN archive_emails e "
                               "USING (email_record_id) WHERE e.email_subject = '{}' ORDER BY t.local_path LIMIT 1",
                               subject));
    ASSERT_TRUE(id) << subject;
    ASSERT_EQ(call_text("db_delete_ticket", {{"ticketRecordId", *id}}), "null") << subject;
  }
  ASSERT_EQ(live("train_tickets"), 2);

  upgrade_from_the_earlier_layout();
  if (c.marked_by_earlier_rule)
    exec("UPDATE archive_emails SET is_complete = 0 WHERE email_subject = '12306火车票电子发票 only'");

  for (int fetched : {c.fetched_first, 0}) {
    SCOPED_TRACE(fetched);
    auto answer = run(mail_options(true));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    EXPECT_EQ(answer[0]["ticket_email_count"], fetched) << answer.dump();
    EXPECT_EQ(live("archive_tickets"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 4) << "no row added";
    EXPECT_EQ(live("train_tickets"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 1"), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, UpgradedMailsTest,
                         ::testing::Values(UpgradeCase{"UpgradedNow", false, 0},
                                           UpgradeCase{"MarkedByTheEarlierRule", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link-only mail archived by the layout before link outcomes were kept
// (completeness and digests kept already), with two links: A gave its
// invoice, and its page renders the invoice anew at every request (another
// creation date and identifier); B answered 503, so the mail stayed
// incomplete. After the upgrade the first skip run asks A at most once, and
// what A gives is the invoice of the mail's ticket: no ticket is added and,
// where the user had deleted A's ticket, none comes back; no copy is left.
// B's ticket is added once when B answers, and the runs after that ask
// nothing.
class UpgradedLinkMailTest : public ArchiveRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpgradedLinkMailTest, AGoodLinkOfAnUpgradedMailAddsNoSecondTicket) {
  const bool deleted = GetParam();
  KVR_NEED_DOVECOT(d);
  util::Clock::set(util::Clock::now());
  MailLinkFake links;
  links.set_renderer([](const std::string& name, int render) {
    // A's invoice, or B's where B's page answers.
    const std::string number = name == "invoice-b.pdf" ? "26332000000077102" : "26332000000077101";
    return test_support::make_text_pdf({"电子发票（普通发票）", "发票号码: " + number, "开票日期: 2026年11月02日",
                                        "销售方名称: 杭州湖滨测试酒店有限公司", "合计 ¥1207.55 ¥72.45",
                                        "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"},
                                       fmt::format("20261217{:06}", render));
  });
  links.set_flaky_down(true);
  const std::string user = deleted ? "archuplinkdel" : "archuplink";
  ASSERT_TRUE(fill_mailbox(user,
                           {{"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                             "<p><a href=\"" + links.base() + "/rendered/invoice-a.pdf\">下载发票</a> <a href=\"" +
                                 links.base() + "/flaky/invoice-b.pdf\">下载发票</a></p>",
                             {}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, user)});
  const auto asked = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& p : links.paths()) n += p.starts_with(prefix);
    return n;
  };
  const auto files = [&] { return folder_files(data_dir_ / "attachments").size(); };
  auto first = run(mail_options());
  ASSERT_TRUE(first.is_array() && first[0]["success"].get<bool>()) << first.dump();
  ASSERT_EQ(live("archive_tickets"), 1);
  ASSERT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 0"), 1);
  if (deleted) {
    auto id = text("SELECT ticket_record_id FROM archive_tickets");
    ASSERT_TRUE(id);
    ASSERT_EQ(call_text("db_delete_ticket", {{"ticketRecordId", *id}}), "null");
  }
  // The layout before outcomes were kept.
  exec("DROP TABLE archive_email_links");
  exec("ALTER TABLE archive_emails DROP COLUMN links_retry_at");
  exec("DELETE FROM data_migrations WHERE version >= 51");
  reopen_migrated();
  const std::int64_t live_a = deleted ? 0 : 1;

  const std::size_t a_before = asked("/rendered/");
  auto upgraded = run(mail_options(true));
  ASSERT_TRUE(upgraded.is_array()) << upgraded.dump();
  EXPECT_TRUE(upgraded[0]["success"].get<bool>()) << upgraded.dump();
  EXPECT_LE(asked("/rendered/") - a_before, 1u) << "A is asked at most once";
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 1) << "no ticket added";
  EXPECT_EQ(live("archive_tickets"), live_a) << "none brought back";
  EXPECT_EQ(files(), 1u) << "no copy of A's invoice left";

  links.set_flaky_down(false);
  util::Clock::advance(24h);
  const std::size_t a_then = asked("/rendered/");
  auto answered = run(mail_options(true));
  ASSERT_TRUE(answered.is_array() && answered[0]["success"].get<bool>()) << answered.dump();
  EXPECT_EQ(asked("/rendered/"), a_then);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2) << "B's ticket added once";
  EXPECT_EQ(live("archive_tickets"), live_a + 1);
  EXPECT_EQ(files(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 1"), 1);

  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(24h);
    const std::size_t n = links.paths().size();
    auto again = run(mail_options(skip));
    ASSERT_TRUE(again.is_array() && again[0]["success"].get<bool>()) << again.dump();
    EXPECT_EQ(links.paths().size(), n) << "nothing is asked again";
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
    EXPECT_EQ(live("archive_tickets"), live_a + 1);
    EXPECT_EQ(files(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(TicketOfA, UpgradedLinkMailTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "DeletedByTheUser" : "Live"); });

}  // namespace
}  // namespace kvr::test
