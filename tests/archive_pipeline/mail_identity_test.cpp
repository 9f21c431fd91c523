// Mails named for good in whole archive runs against the loopback Dovecot: a
// changed inbox (a mail deleted, a new one received), two accounts whose
// mails meet under one generated name, a mail with a ZIP and a link, and a
// database whose rows name mails by their old sequence numbers.
#include "archive_run_fixture.h"

#include "support/mail_archives.h"
#include "support/mail_link_fake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

TestMail train_mail(const std::string& tag) {
  return {"12306火车票电子发票 " + tag, "12306 <service@12306.cn>", std::nullopt,
          {{"火车票.pdf", MailLinkFake::pdf_body("train-" + tag)}}};
}

class MailIdentityTest : public ArchiveRunTest {
 protected:
  // Per live mail row (by subject): the bytes of each live ticket's file,
  // sorted; "<missing>" for a file that is gone.
  std::map<std::string, std::vector<std::string>> ticket_files() {
    std::map<std::string, std::vector<std::string>> out;
    auto g = manager_->connection().lock();
    auto st = g->prepare(
        "SELECT e.email_subject, t.local_path FROM archive_tickets t JOIN archive_emails e "
        "ON e.email_record_id = t.email_record_id WHERE t.deleted_at IS NULL AND e.deleted_at IS NULL");
    EXPECT_TRUE(st);
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      const std::string path = st->column_text(1).value_or("");
      std::error_code ec;
      out[st->column_text(0).value_or("")].push_back(std::filesystem::exists(path, ec) ? read_text(path) : "<missing>");
    }
    for (auto& [subject, files] : out) std::sort(files.begin(), files.end());
    return out;
  }
  std::int64_t mail_rows(const std::string& subject_part) {
    return count("SELECT COUNT(*) FROM archive_emails WHERE deleted_at IS NULL AND email_subject LIKE '%" +
                 subject_part + "%'");
  }
  static std::vector<std::string> own(const std::string& tag) { return {MailLinkFake::pdf_body("train-" + tag)}; }
};

// Archive S1 and S2, delete S1, receive S3: a run that skips archived mails
// still archives S3, and a run that skips none puts every mail's file back
// where its own ticket keeps it. No mail loses its row, its ticket or its
// file, none is held twice.
TEST_F(MailIdentityTest, AChangedInboxKeepsEveryMailsTicketsAndArchivesTheNewOne) {
  KVR_NEED_DOVECOT(d);
  const auto when = util::Clock::now() - 1h;
  ASSERT_TRUE(fill_mailbox("archive10", {train_mail("S1"), train_mail("S2")}, when));
  use_servers({archive_account(d, "archive10")});
  auto answer = run(mail_options(false));
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(ticket_files().size(), 2u);

  ASSERT_TRUE(remove_from_mailbox("archive10", 0));
  ASSERT_TRUE(deliver_to_mailbox("archive10", train_mail("S3"), when));
  const std::map<std::string, std::vector<std::string>> every = {
      {"12306火车票电子发票 S1", own("S1")}, {"12306火车票电子发票 S2", own("S2")}, {"12306火车票电子发票 S3", own("S3")}};
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipArchived" : "archive again");
    answer = run(mail_options(skip));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    EXPECT_EQ(ticket_files(), every);
    for (const char* tag : {"S1", "S2", "S3"}) EXPECT_EQ(mail_rows(tag), 1) << tag;
  }
}

// Two accounts whose mails have equal ids, dates and labels: on a day the
// first is unreachable, the second's file takes a free name instead of the
// first one's file, and each ticket keeps its own file.
TEST_F(MailIdentityTest, TwoAccountsWithEqualIdsNeverReplaceEachOthersFiles) {
  KVR_NEED_DOVECOT(d);
  ASSERT_TRUE(fill_mailbox("archive11", {train_mail("A")}, util::Clock::now() - 1h));
  auto first = archive_account(d, "archive11");
  auto second = first;
  second.id = "srv-second";
  second.name = "第二个账户";
  use_servers({first});
  ASSERT_TRUE(run(mail_options()).is_array());
  const auto kept = text("SELECT local_path FROM archive_tickets");
  ASSERT_TRUE(kept);

  auto unreachable = first;
  unreachable.port = 9;
  use_servers({unreachable, second});
  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_TRUE(answer[1]["success"].get<bool>()) << answer.dump();
  EXPECT_EQ(count("SELECT COUNT(DISTINCT local_path) FROM archive_tickets WHERE deleted_at IS NULL"), 2);
  EXPECT_EQ(text("SELECT t.local_path FROM archive_tickets t JOIN archive_emails e USING (email_record_id) "
                 "WHERE e.server_id = 'srv-archive11'"),
            kept);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::exists(*kept, ec));
}

// A hotel mail with a ZIP (an invoice inside) and a download link: the
// link's file never takes the name of the file unpacked from the ZIP; each
// keeps its own ticket.
TEST_F(MailIdentityTest, AMailWithAZipAndALinkKeepsBothInvoices) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  TestMail hotel{"酒店电子发票通知", "酒店 <fp@hotel.example>",
                 "<p>请下载发票：<a href=\"" + links.base() + "/invoice/linked.pdf\">下载PDF</a></p>",
                 {{"L02.zip", make_raw_zip({{"invoice_L02.pdf", MailLinkFake::pdf_body("zipped"), 0}})}},
                 "application/zip"};
  ASSERT_TRUE(fill_mailbox("archive12", {hotel}, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archive12")});
  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_EQ(ticket_files(), (std::map<std::string, std::vector<std::string>>{
                                {"酒店电子发票通知", {MailLinkFake::pdf_body("linked.pdf"), MailLinkFake::pdf_body("zipped")}}}));
}

// A database archived by an earlier version names mails by their sequence
// numbers. Archived again, each such row is recognised once by its mail and
// takes the mail's id: no mail is archived again as new or loses its
// tickets, and an old number is never taken for the UID of the same value.
TEST_F(MailIdentityTest, AnOldFormDatabaseIsRecognisedAndNothingIsDoubled) {
  KVR_NEED_DOVECOT(d);
  const auto when = util::Clock::now() - 1h;
  ASSERT_TRUE(fill_mailbox("archive13", {train_mail("S1"), train_mail("S2")}, when));
  use_servers({archive_account(d, "archive13")});
  ASSERT_TRUE(run(mail_options()).is_array());
  // The rows as the earlier version wrote them: S1 was number 1, S2 number 2.
  exec("UPDATE archive_emails SET email_uid = CASE WHEN email_subject LIKE '%S1' THEN '1' ELSE '2' END");
  // Their files under the names of that form: "<date>-<label>-<number>-<sequence>".
  {
    std::vector<std::pair<std::string, std::string>> moves;
    {
      auto g = manager_->connection().lock();
      auto st = g->prepare(
          "SELECT t.local_path, e.email_uid FROM archive_tickets t JOIN archive_emails e "
          "ON e.email_record_id = t.email_record_id WHERE t.deleted_at IS NULL");
      ASSERT_TRUE(st);
      while (true) {
        auto row = st->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        const std::string path = st->column_text(0).value_or("");
        const std::string old_form =
            std::regex_replace(path, std::regex("-u[0-9]+v[0-9]+-"), "-" + st->column_text(1).value_or("") + "-");
        ASSERT_NE(old_form, path);
        moves.emplace_back(path, old_form);
      }
    }
    for (const auto& [from, to] : moves) {
      std::filesystem::rename(from, to);
      exec("UPDATE archive_tickets SET local_path = '" + to + "' WHERE local_path = '" + from + "'");
    }
  }
  const auto tickets_before = ticket_files();
  // S1 leaves the inbox: S2 is now number 1, and the UID of S3 is 2.
  ASSERT_TRUE(remove_from_mailbox("archive13", 0));
  ASSERT_TRUE(deliver_to_mailbox("archive13", train_mail("S3"), when));
  ASSERT_TRUE(run(mail_options(true)).is_array());
  auto after = ticket_files();
  EXPECT_EQ(after["12306火车票电子发票 S1"], own("S1"));
  EXPECT_EQ(after["12306火车票电子发票 S2"], own("S2"));
  EXPECT_EQ(after["12306火车票电子发票 S3"], own("S3"));
  for (const char* tag : {"S1", "S2", "S3"}) EXPECT_EQ(mail_rows(tag), 1) << tag;
  EXPECT_EQ(text("SELECT email_uid FROM archive_emails WHERE email_subject LIKE '%S1'"), "1")
      << "a mail no longer listed keeps its row as it was";
  EXPECT_NE(text("SELECT email_uid FROM archive_emails WHERE email_subject LIKE '%S2'"), "2");
  // Archived again without skipping: still one row per mail, every ticket kept.
  ASSERT_TRUE(run(mail_options(false)).is_array());
  for (const char* tag : {"S1", "S2", "S3"}) EXPECT_EQ(mail_rows(tag), 1) << tag;
  // Each mail's ticket is the one it had, its file where the mail saves it
  // now: none is added beside it.
  auto again = ticket_files();
  EXPECT_EQ(again, after);
  for (const auto& [subject, files] : tickets_before)
    for (const auto& f : files) EXPECT_NE(std::count(again[subject].begin(), again[subject].end(), f), 0) << subject;
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL AND local_path GLOB '*-2-0.pdf'"), 0)
      << "the old name went with the file";
}

}  // namespace
}  // namespace kvr::test
