// A data folder written before mails kept their completeness mark, upgraded
// by the real migration runner, then archived again against the loopback
// Dovecot: what the user deleted before the upgrade stays deleted.
#include "archive_run_fixture.h"

#include "db/migrations.h"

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
    db::testing::replace_database_manager(nullptr);
    manager_.reset();
    auto m = db::testing::open_migrated(tmp_.path() / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    db::testing::replace_database_manager(manager_);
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

}  // namespace
}  // namespace kvr::test
