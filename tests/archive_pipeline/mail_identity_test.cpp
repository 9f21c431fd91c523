// Mails named for good in whole archive runs against the loopback Dovecot: a
// changed inbox (a mail deleted, a new one received), two accounts whose
// mails meet under one generated name, a mail with a ZIP and a link, and a
// database whose rows name mails by their old sequence numbers.
#include "archive_run_fixture.h"

#include "email/mail_identity.h"
#include "pdf_extractor/pdf_text.h"
#include "util/codec.h"
#include "support/mail_archives.h"
#include "support/mail_counting_proxy.h"
#include "support/mail_link_fake.h"
#include "support/pdf_content_fixture.h"
#include "support/small_file_system.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

TestMail train_mail(const std::string& tag) {
  return {"12306火车票电子发票 " + tag, "12306 <service@12306.cn>", std::nullopt,
          {{"火车票.pdf", MailLinkFake::pdf_body("train-" + tag)}}};
}

class MailIdentityTest : public ArchiveRunTest {
 protected:
  // Each live ticket of a live mail row: that row's `column` and the bytes
  // of the ticket's file ("<missing>" for a file that is gone).
  std::vector<std::pair<std::string, std::string>> live_ticket_bytes(const std::string& column) {
    std::vector<std::pair<std::string, std::string>> out;
    auto g = manager_->connection().lock();
    auto st = g->prepare("SELECT e." + column +
                         ", t.local_path FROM archive_tickets t JOIN archive_emails e "
                         "ON e.email_record_id = t.email_record_id WHERE t.deleted_at IS NULL AND e.deleted_at IS NULL");
    EXPECT_TRUE(st);
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      const std::string path = st->column_text(1).value_or("");
      std::error_code ec;
      out.emplace_back(st->column_text(0).value_or(""), std::filesystem::exists(path, ec) ? read_text(path) : "<missing>");
    }
    return out;
  }
  // Per live mail row (by subject): the bytes of each live ticket's file, sorted.
  std::map<std::string, std::vector<std::string>> ticket_files() {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [subject, bytes] : live_ticket_bytes("email_subject")) out[subject].push_back(std::move(bytes));
    for (auto& [subject, files] : out) std::sort(files.begin(), files.end());
    return out;
  }
  std::int64_t mail_rows(const std::string& subject_part) {
    return count("SELECT COUNT(*) FROM archive_emails WHERE deleted_at IS NULL AND email_subject LIKE '%" +
                 subject_part + "%'");
  }
  static std::vector<std::string> own(const std::string& tag) { return {MailLinkFake::pdf_body("train-" + tag)}; }

  // The archive as an earlier version left it: each live mail row holds
  // `earlier(its id)`, and every file of the folder named by such a mail's
  // present id (its tickets' files and the ones no ticket keeps) carries the
  // earlier id instead, its tickets' paths and names following (a row whose
  // id `earlier` gives back stays as it is).
  void to_earlier_form(const std::function<std::string(const email::MailUid&)>& earlier) {
    std::map<std::string, std::string> moved;  // present id -> earlier id
    {
      auto g = manager_->connection().lock();
      auto st = g->prepare("SELECT email_uid FROM archive_emails WHERE deleted_at IS NULL");
      ASSERT_TRUE(st);
      while (true) {
        auto row = st->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        const std::string uid = st->column_text(0).value_or("");
        const auto id = email::parse_mail_id(uid);
        ASSERT_TRUE(id) << uid;
        if (earlier(*id) != uid) moved[uid] = earlier(*id);
      }
    }
    auto g = manager_->connection().lock();
    for (const auto& [uid, old] : moved)
      ASSERT_TRUE(g->execute("UPDATE archive_emails SET email_uid = ?2 WHERE email_uid = ?1", uid, old));
    const std::regex id_piece("-(u[0-9]+v[0-9]+)-");
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(data_dir_ / "attachments")) files.push_back(e.path());
    for (const auto& file : files) {
      const std::string name = file.filename().string();
      std::smatch m;
      if (!std::regex_search(name, m, id_piece) || !moved.contains(m[1].str())) continue;
      const std::string to_name = m.prefix().str() + "-" + moved[m[1].str()] + "-" + m.suffix().str();
      const auto to = file.parent_path() / to_name;
      std::filesystem::rename(file, to);
      ASSERT_TRUE(g->execute("UPDATE archive_tickets SET local_path = ?2, ticket_name = ?3 WHERE local_path = ?1",
                             file.string(), to.string(), to_name));
    }
  }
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
// first one's file, and the first ticket keeps its own file. The same
// document in both, the second mail holds its copy of the first ticket.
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
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(text("SELECT t.local_path FROM archive_tickets t JOIN archive_emails e USING (email_record_id) "
                 "WHERE e.server_id = 'srv-archive11'"),
            kept);
  const auto copy = text("SELECT c.local_path FROM archive_ticket_copies c JOIN archive_emails e USING (email_record_id) "
                         "WHERE e.server_id = 'srv-second'");
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, kept);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::exists(*kept, ec));
  EXPECT_TRUE(std::filesystem::exists(*copy, ec));
  EXPECT_EQ(read_text(*copy), read_text(*kept));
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
  to_earlier_form([](const email::MailUid& id) { return std::to_string(id.uid); });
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
  const auto s2_ticket = [&](const char* column) {
    return text(std::string("SELECT t.") + column +
                " FROM archive_tickets t JOIN archive_emails e USING (email_record_id) "
                "WHERE e.email_subject LIKE '%S2' AND t.deleted_at IS NULL")
        .value_or("");
  };
  EXPECT_EQ(s2_ticket("ticket_name"), std::filesystem::path(s2_ticket("local_path")).filename().string())
      << "the ticket's generated name follows its file";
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

// Three UIDVALIDITY changes in a row. Each time every mail row takes its
// mail's present id and all of the mail's files follow, those no ticket
// keeps among them, whichever run comes first: no run adds a row, a ticket
// or a file, and a run that skips archived mails asks for no link again.
TEST_F(MailIdentityTest, AnIdChangeCarriesEveryFileOfTheMailAlong) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  ASSERT_TRUE(fill_mailbox("archidchange", mails_with_files_no_ticket_keeps(links.base()), util::Clock::now() - 1h));
  use_servers({archive_account(d, "archidchange")});
  ASSERT_TRUE(run(mail_options()).is_array());
  const auto attachments = data_dir_ / "attachments";
  const auto first = folder_files(attachments);
  const auto tickets = live("archive_tickets"), mails = live("archive_emails");
  ASSERT_EQ(tickets, 4);
  for (int change = 1; change <= 3; ++change) {
    to_earlier_form([](const email::MailUid& id) { return email::mail_id_text({id.uid, id.validity - 1}); });
    ASSERT_NE(folder_files(attachments), first);
    for (bool skip : {change % 2 == 1, change % 2 == 0}) {
      SCOPED_TRACE(fmt::format("change {}, {}", change, skip ? "skipArchived" : "archive again"));
      const auto asked = links.paths().size();
      auto answer = run(mail_options(skip));
      ASSERT_TRUE(answer.is_array()) << answer.dump();
      EXPECT_EQ(folder_files(attachments), first);
      EXPECT_EQ(live("archive_tickets"), tickets);
      EXPECT_EQ(live("archive_emails"), mails);
      if (skip) EXPECT_EQ(links.paths().size(), asked);
    }
  }
}

// Tickets the user deleted through the ticket command: a mail whose link
// stays down (fetched again by every skip run) and a mail that is complete.
// Neither ticket comes back through skip runs, full runs or an id change:
// no row is restored or added, the hotel invoice and the train ticket stay
// gone, and each deleted row's file goes along with its stored path.
TEST_F(MailIdentityTest, ATicketTheUserDeletedStaysDeleted) {
  KVR_NEED_DOVECOT(d);
  // A day passes before each run: a skip run tries the link that is down
  // only a day after its last try.
  util::Clock::set(util::Clock::now());
  MailLinkFake links;
  links.set_flaky_down(true);
  const std::string flaky = links.base() + "/flaky/invoice-extra.pdf";
  std::vector<TestMail> mails = {
      {"酒店电子发票通知", "酒店 <fp@hotel.example>", "<p><a href=\"" + flaky + "\">下载发票</a></p>",
       {{"酒店发票.pdf", fixture_pdf("invoice_hotel_stsong.pdf")}}},
      train_mail("deleted"), train_mail("kept")};
  ASSERT_TRUE(fill_mailbox("archdeleted", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archdeleted")});
  ASSERT_TRUE(run(mail_options()).is_array());
  ASSERT_EQ(live("archive_tickets"), 3);
  ASSERT_EQ(live("hotel_invoices"), 1);
  for (const char* subject : {"酒店电子发票通知", "12306火车票电子发票 deleted"}) {
    auto id = text(fmt::format("SELECT t.ticket_record_id FROM archive_tickets t JOIN archive_emails e "
                               "USING (email_record_id) WHERE e.email_subject = '{}'",
                               subject));
    ASSERT_TRUE(id) << subject;
    ASSERT_EQ(call_text("db_delete_ticket", {{"ticketRecordId", *id}}), "null") << subject;
  }
  // The stays and ride trips that hold anything, as the deletes left them
  // (the run's clean-up may drop the stay left empty): no run brings the
  // deleted invoice back into one or its totals.
  const auto groups = [&] {
    return text("SELECT group_concat(line, char(10)) FROM (SELECT 'stay ' || stay_id || ' ' || IFNULL(hotel_name_cn, '') "
                "|| ' ' || IFNULL(stay_start_date, '') || ' ' || IFNULL(stay_end_date, '') || ' ' || "
                "IFNULL(related_invoice_ids, '') || ' ' || IFNULL(related_folio_ids, '') AS line FROM hotel_stays "
                "WHERE deleted_at IS NULL AND IFNULL(related_invoice_ids, '') || IFNULL(related_folio_ids, '') "
                "NOT IN ('', '[]', '[][]') UNION ALL SELECT 'trip ' || trip_id || ' ' || IFNULL(total_amount, '') || "
                "' ' || IFNULL(related_invoice_ids, '') || ' ' || IFNULL(related_itinerary_ids, '') FROM "
                "ride_hailing_trips WHERE deleted_at IS NULL AND IFNULL(related_invoice_ids, '') || "
                "IFNULL(related_itinerary_ids, '') NOT IN ('', '[]', '[][]') ORDER BY 1)")
        .value_or("");
  };
  const std::string groups_after_deletes = groups();
  const auto rows_kept = [&] {
    EXPECT_EQ(groups(), groups_after_deletes);
    EXPECT_EQ(live("archive_tickets"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 3) << "no row added";
    EXPECT_EQ(live("hotel_invoices"), 0);
    EXPECT_EQ(live("train_tickets"), 1);
    // Every row's file is where its row says, and the folder holds no copy.
    std::set<std::string> named, present;
    auto paths = text("SELECT group_concat(local_path, char(10)) FROM archive_tickets");
    ASSERT_TRUE(paths);
    std::stringstream lines(*paths);
    for (std::string p; std::getline(lines, p);) {
      EXPECT_TRUE(std::filesystem::exists(p)) << p;
      named.insert(std::filesystem::path(p).filename().string());
    }
    for (const auto& e : std::filesystem::directory_iterator(data_dir_ / "attachments"))
      present.insert(e.path().filename().string());
    EXPECT_EQ(present, named);
  };
  const auto flaky_asked = [&] {
    const auto paths = links.paths();
    return std::count(paths.begin(), paths.end(), "/flaky/invoice-extra.pdf");
  };
  for (int change = 0; change <= 1; ++change) {
    if (change) to_earlier_form([](const email::MailUid& id) { return email::mail_id_text({id.uid, id.validity - 1}); });
    for (bool skip : {true, true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", change ? "after an id change" : "same ids", skip ? "skipArchived" : "full"));
      util::Clock::advance(24h);
      const auto asked = flaky_asked();
      auto answer = run(mail_options(skip));
      ASSERT_TRUE(answer.is_array()) << answer.dump();
      EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
      EXPECT_GT(flaky_asked(), asked) << "the mail with the link down was fetched again";
      rows_kept();
    }
  }
  // The deleted invoice's file under another name: the mail saves the same
  // bytes under its generated name again, and they still bring no ticket.
  auto invoice = text("SELECT local_path FROM archive_tickets WHERE ticket_type = '酒店发票'");
  ASSERT_TRUE(invoice);
  const auto moved = std::filesystem::path(*invoice).parent_path() / "moved.pdf";
  std::filesystem::rename(*invoice, moved);
  exec(fmt::format("UPDATE archive_tickets SET local_path = '{}' WHERE local_path = '{}'", moved.string(), *invoice));
  ASSERT_TRUE(run(mail_options()).is_array());
  EXPECT_TRUE(std::filesystem::exists(*invoice)) << "saved again";
  EXPECT_EQ(live("archive_tickets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 3);
  EXPECT_EQ(live("hotel_invoices"), 0);
}

// A link-only mail archived by the version before completeness marks,
// digests and link outcomes (its row under the old sequence number), with
// two links: A gave its invoice (its page renders it anew per request), B
// was failing then. The id check downloads both to compare: A's file is the
// row's invoice by its text, B fails again. B keeps that failure's outcome,
// a try that may pass (never `saved`, which names a file), so the mail
// comes back once B is due and B's invoice is archived once when its host
// answers; A is not asked again, nor is anything after that. Where B's page
// is gone for good (404), B is final and the mail stays complete.
class FailedComparisonTest : public MailIdentityTest, public testing::WithParamInterface<bool> {};

TEST_P(FailedComparisonTest, ALinkWhoseComparisonFailsKeepsItsFailureAndIsAskedWhenDue) {
  KVR_NEED_DOVECOT(d);
  const bool gone = GetParam();
  {
    util::Clock::set(util::Clock::now());
    MailLinkFake links;
    links.set_renderer([](const std::string& name, int render) {
      // A's invoice, or B's where B's page answers.
      const std::string number = name == "invoice-b.pdf" ? "26332000000077102" : "26332000000077101";
      return test_support::make_text_pdf({"电子发票（普通发票）", "发票号码: " + number, "合计 ¥1207.55 ¥72.45",
                                          "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"},
                                         fmt::format("20261217{:06}", render));
    });
    links.set_flaky_down(true);
    const std::string user = gone ? "archlinkfailx" : "archlinkfail";
    ASSERT_TRUE(fill_mailbox(user,
                             {{"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                               "<p><a href=\"" + links.base() + "/rendered/invoice-a.pdf\">下载发票</a> <a href=\"" +
                                   links.base() + "/flaky/invoice-b.pdf\">下载发票</a></p>",
                               {}}},
                             util::Clock::now() - 1h));
    use_servers({archive_account(d, user)});
    ASSERT_TRUE(run(mail_options()).is_array());
    ASSERT_EQ(live("archive_tickets"), 1);
    // As that version left it: no digest, marks or outcomes, the old number.
    exec("UPDATE archive_emails SET content_digest = NULL");
    to_earlier_form([](const email::MailUid& id) { return std::to_string(id.uid); });
    exec("DROP TABLE archive_email_links");
    for (const char* column : {"links_retry_at", "is_complete", "content_digest"})
      exec(std::string("ALTER TABLE archive_emails DROP COLUMN ") + column);
    exec("DELETE FROM data_migrations WHERE version >= 48");
    reopen_migrated();
    ASSERT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 1"), 1) << "taken as complete";
    if (gone) links.set_flaky_gone(true);

    const auto asked = [&](const std::string& prefix) {
      std::size_t n = 0;
      for (const auto& p : links.paths()) n += p.starts_with(prefix);
      return n;
    };
    const std::size_t a_before = asked("/rendered/");
    auto checked = run(mail_options(true));
    ASSERT_TRUE(checked.is_array() && checked[0]["success"].get<bool>()) << checked.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE email_uid LIKE 'u%'"), 1) << "the row took its id";
    EXPECT_EQ(text("SELECT outcome FROM archive_email_links WHERE link_url LIKE '%/flaky/%'"), gone ? "final" : "retry");
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'saved' AND local_path IS NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 1);
    const std::size_t a_checked = asked("/rendered/");
    EXPECT_LE(a_checked - a_before, 1u);

    links.set_flaky_down(false);
    links.set_flaky_gone(false);
    util::Clock::advance(24h);
    const std::size_t b_before = asked("/flaky/");
    auto due = run(mail_options(true));
    ASSERT_TRUE(due.is_array() && due[0]["success"].get<bool>()) << due.dump();
    EXPECT_EQ(asked("/flaky/") - b_before, gone ? 0u : 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), gone ? 1 : 2);
    EXPECT_EQ(live("archive_tickets"), gone ? 1 : 2);
    for (bool skip : {true, false}) {
      SCOPED_TRACE(skip ? "skip run" : "full run");
      util::Clock::advance(24h);
      const std::size_t n = links.paths().size();
      ASSERT_TRUE(run(mail_options(skip)).is_array());
      EXPECT_EQ(links.paths().size(), n) << "nothing is asked again";
      EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), gone ? 1 : 2);
    }
    EXPECT_EQ(asked("/rendered/"), a_checked);
  }
}

INSTANTIATE_TEST_SUITE_P(LinkB, FailedComparisonTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "GoneForGood" : "DownForAWhile"); });

// An id change the database cannot write (a full disk) fails the server
// with its cause and changes nothing: the rows keep their ids, the files
// their names, and the mails are not archived beside their rows. The next
// run makes the change, and every file follows once.
TEST_F(MailIdentityTest, AnIdChangeThatCannotBeWrittenFailsTheServerAndIsMadeByTheNextRun) {
  KVR_NEED_DOVECOT(d);
  ASSERT_TRUE(fill_mailbox("archidfull", {train_mail("F1"), train_mail("F2")}, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archidfull")});
  ASSERT_TRUE(run(mail_options()).is_array());
  const auto attachments = data_dir_ / "attachments";
  const auto archived = folder_files(attachments);
  to_earlier_form([](const email::MailUid& id) { return email::mail_id_text({id.uid, id.validity - 1}); });
  const auto earlier = folder_files(attachments);
  const auto earlier_uids = text("SELECT group_concat(email_uid) FROM archive_emails");
  exec("CREATE TRIGGER full_uid BEFORE UPDATE OF email_uid ON archive_emails BEGIN "
       "SELECT RAISE(ABORT, 'database or disk is full'); END");
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipArchived" : "full");
    auto answer = run(mail_options(skip));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_FALSE(answer[0]["success"].get<bool>()) << answer.dump();
    EXPECT_NE(answer[0]["error_message"].dump().find("database or disk is full"), std::string::npos) << answer.dump();
    EXPECT_EQ(text("SELECT status FROM archive_records ORDER BY rowid DESC LIMIT 1"), "failed");
    EXPECT_EQ(text("SELECT group_concat(email_uid) FROM archive_emails"), earlier_uids);
    EXPECT_EQ(folder_files(attachments), earlier);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  }
  exec("DROP TRIGGER full_uid");
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipArchived, room again" : "full, room again");
    auto answer = run(mail_options(skip));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    EXPECT_EQ(folder_files(attachments), archived);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
    EXPECT_EQ(live("archive_emails"), 2);
  }
}

// Two mails an automatic sender sent in one second: the same subject and
// sender, one hotel folio each.
TestMail twin_folio_mail(const std::string& folio, const std::string& room, const std::string& amount) {
  return {"酒店电子水单", "前台 <folio@hotel.example>", std::nullopt,
          {{"水单.pdf", test_support::make_text_pdf({"酒店名称: 杭州湖滨测试酒店", "水单号: " + folio,
                                                     "客人姓名: 张三", "房号: " + room, "入住日期: 2026-11-02",
                                                     "离店日期: 2026-11-04", "总金额: " + amount})}}};
}

class TwinMailsTest : public MailIdentityTest {
 protected:
  // What must survive, per folio: its mail row's id, its ticket, the file's
  // path and bytes; and every stay with the folios it holds.
  std::vector<std::string> archive_state() {
    std::vector<std::string> out;
    auto g = manager_->connection().lock();
    for (const char* sql :
         {"SELECT f.folio_number || ' ' || e.email_uid || ' ' || t.ticket_record_id || ' ' || t.ticket_name || ' ' || "
          "t.local_path FROM hotel_folios f JOIN archive_tickets t USING (ticket_record_id) JOIN archive_emails e "
          "USING (email_record_id) WHERE f.deleted_at IS NULL AND t.deleted_at IS NULL AND e.deleted_at IS NULL",
          "SELECT 'ticket ' || ticket_record_id || ' ' || local_path FROM archive_tickets WHERE deleted_at IS NULL",
          "SELECT 'mail ' || email_uid FROM archive_emails WHERE deleted_at IS NULL",
          "SELECT 'stay ' || stay_id || ' ' || IFNULL(related_folio_ids, '') FROM hotel_stays "
          "WHERE deleted_at IS NULL"}) {
      auto st = g->prepare(sql);
      EXPECT_TRUE(st) << sql;
      while (st) {
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back(st->column_text(0).value_or(""));
      }
    }
    for (const auto& e : std::filesystem::directory_iterator(data_dir_ / "attachments"))
      out.push_back(fmt::format("file {} {:x}", e.path().filename().string(),
                                std::hash<std::string>{}(read_text(e.path()))));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The twins archived once into a fresh mailbox of `user`.
  void archive_twins(const DovecotInfo& d, const std::string& user) {
    ASSERT_TRUE(fill_mailbox(user, {twin_folio_mail("77600001", "1208", "880.00"),
                                    twin_folio_mail("77600002", "1209", "660.00")},
                             sent_));
    use_servers({archive_account(d, user)});
    ASSERT_TRUE(run(mail_options()).is_array());
    ASSERT_EQ(count("SELECT COUNT(DISTINCT folio_number) FROM hotel_folios WHERE deleted_at IS NULL AND folio_number "
                    "IN ('77600001', '77600002')"),
              2);
  }

  // Twins whose folios come packed in a ZIP beside an OFD copy: the rows'
  // files are the unpacked folios, which the mails' ZIPs hold, so after the
  // id change each row takes its own mail's id, and no run adds a row, a
  // ticket or a file.
  void packed_twins_keep_their_rows(const DovecotInfo& d, const std::string& user) {
    archive_packed_twins(d, user);
    if (!HasFatalFailure()) expect_packed_twins_kept();
  }
  void archive_packed_twins(const DovecotInfo& d, const std::string& user);
  void expect_packed_twins_kept();
  std::optional<std::string> mail_ids() {
    return text("SELECT group_concat(email_uid, ' ') FROM (SELECT email_uid FROM archive_emails ORDER BY 1)");
  }
  std::map<std::string, std::string> packed_first_;
  std::optional<std::string> packed_present_;

  const util::Clock::time_point sent_ = util::Clock::now() - 1h;
};

// The three twins: mails of one received second, subject and sender whose
// folios differ.
const std::vector<TestMail>& twins() {
  static const std::vector<TestMail> mails = {twin_folio_mail("77600001", "1208", "880.00"),
                                              twin_folio_mail("77600002", "1209", "660.00"),
                                              twin_folio_mail("77600003", "1210", "440.00")};
  return mails;
}
std::string folio_of(std::size_t twin) { return fmt::format("7760000{}", twin + 1); }

void TwinMailsTest::archive_packed_twins(const DovecotInfo& d, const std::string& user) {
  std::vector<TestMail> mails;
  for (std::size_t t : {0, 1}) {
    const std::string& folio = twins()[t].attachments.front().second;
    mails.push_back({twins()[t].subject, twins()[t].from, std::nullopt,
                     {{"水单.zip", make_raw_zip({{"水单.pdf", folio, 0x0800}, {"水单.ofd", "OFD " + folio_of(t), 0x0800}})}},
                     "application/zip"});
  }
  ASSERT_TRUE(fill_mailbox(user, mails, sent_));
  use_servers({archive_account(d, user)});
  ASSERT_TRUE(run(mail_options()).is_array());
  packed_first_ = folder_files(data_dir_ / "attachments");
  ASSERT_EQ(packed_first_.size(), 2u);
  ASSERT_EQ(live("archive_tickets"), 2);
  packed_present_ = mail_ids();
  to_earlier_form([](const email::MailUid& id) { return email::mail_id_text({id.uid, id.validity - 1}); });
}

void TwinMailsTest::expect_packed_twins_kept() {
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipArchived" : "archive again");
    ASSERT_TRUE(run(mail_options(skip)).is_array());
    EXPECT_EQ(mail_ids(), packed_present_);
    EXPECT_EQ(folder_files(data_dir_ / "attachments"), packed_first_);
    EXPECT_EQ(live("archive_tickets"), 2);
    EXPECT_EQ(live("archive_emails"), 2);
  }
}

struct TwinCase {
  const char* name;
  const char* user;
  bool sequence_numbers;                 // the earlier version's ids, else UIDs of an earlier UIDVALIDITY
  std::vector<std::size_t> archived;     // the twins archived, in mailbox order
  std::optional<std::size_t> deleted;    // the position among them that leaves the inbox
  std::optional<std::size_t> arriving;   // the twin received after the id change
  bool skip_first;                       // the first run skips archived mails, the second does not
  bool rendered = false;                 // link-only twins: each link renders its invoice anew per request
  // Rendered twins: how the invoice prints its total (the colon form; or as
  // the platforms print it, full-width brackets with the amount in words, or
  // ASCII brackets without a colon), whether the cloud OCR is configured,
  // and the twin (by its position among those archived) whose ticket the
  // user deleted before the upgrade.
  enum class Total { Colon, FullWidth, AsciiNoColon } total = Total::Colon;
  bool ocr = true;
  std::optional<std::size_t> user_deleted = std::nullopt;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class EarlierTwinsTest : public TwinMailsTest, public testing::WithParamInterface<TwinCase> {
 protected:
  // Every folio archived or listed is on exactly one live ticket, whose file
  // holds the folio's own bytes and whose mail row holds the listed mail's
  // present id (an unlisted mail's row keeps its earlier id). Every mail has
  // one row and its file (a mail repeating another's bytes keeps its copy
  // beside it without a ticket), and there is no other copy.
  // `others`: the files of mails beside the twins, one ticket and row each.
  void expect_each_folio_once(const std::vector<std::size_t>& mails, const std::set<std::size_t>& listed,
                              const std::map<std::string, std::string>& earlier_ids, std::uint32_t validity,
                              const std::vector<std::string>& others = {}) {
    const std::set<std::size_t> folios(mails.begin(), mails.end());
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> held;  // folio -> (file, mail id)
    {
      auto g = manager_->connection().lock();
      auto st = g->prepare(
          "SELECT f.folio_number, t.local_path, e.email_uid FROM hotel_folios f JOIN archive_tickets t "
          "USING (ticket_record_id) JOIN archive_emails e USING (email_record_id) WHERE f.deleted_at IS NULL "
          "AND t.deleted_at IS NULL AND e.deleted_at IS NULL");
      ASSERT_TRUE(st);
      while (true) {
        auto row = st->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        held[st->column_text(0).value_or("")].emplace_back(st->column_text(1).value_or(""),
                                                            st->column_text(2).value_or(""));
      }
    }
    for (std::size_t t : folios) {
      const std::string folio = folio_of(t);
      SCOPED_TRACE(folio);
      ASSERT_EQ(held[folio].size(), 1u);
      const auto& [file, uid] = held[folio].front();
      EXPECT_EQ(read_text(file), twins()[t].attachments.front().second);
      if (listed.contains(t)) {
        const auto id = email::parse_mail_id(uid);
        EXPECT_TRUE(id && id->validity == validity) << uid;
      } else {
        EXPECT_EQ(uid, earlier_ids.at(folio));
      }
    }
    std::multiset<std::string> files, expected_files;
    for (const auto& [name, bytes] : folder_files(data_dir_ / "attachments")) files.insert(bytes);
    for (std::size_t t : mails) expected_files.insert(twins()[t].attachments.front().second);
    expected_files.insert(others.begin(), others.end());
    EXPECT_EQ(files, expected_files);
    EXPECT_EQ(live("archive_emails"), static_cast<std::int64_t>(mails.size() + others.size()));
    EXPECT_EQ(live("archive_tickets"), static_cast<std::int64_t>(folios.size() + others.size()));
  }

  // The case's mailbox archived once, its rows then taken to the earlier
  // id form, and the inbox changed as the case says.
  struct Prepared {
    std::vector<std::size_t> mails;  // every mail there has been, by its twin
    std::set<std::size_t> listed;
    std::map<std::string, std::string> earlier_ids;  // folio -> its row's id
    std::uint32_t validity = 0;
  };
  Prepared prepare(const DovecotInfo& d, const TwinCase& c, const std::string& user) {
    Prepared p;
    std::vector<TestMail> first;
    for (std::size_t t : c.archived) first.push_back(twins()[t]);
    EXPECT_TRUE(fill_mailbox(user, first, sent_));
    use_servers({archive_account(d, user)});
    EXPECT_TRUE(run(mail_options()).is_array());
    const auto validity = email::parse_mail_id(text("SELECT email_uid FROM archive_emails LIMIT 1").value_or(""));
    EXPECT_TRUE(validity);
    if (!validity) return p;
    p.validity = validity->validity;
    to_earlier_form([&](const email::MailUid& id) {
      return c.sequence_numbers ? std::to_string(id.uid) : email::mail_id_text({id.uid, id.validity - 1});
    });
    for (std::size_t t : c.archived)
      p.earlier_ids[folio_of(t)] =
          text("SELECT e.email_uid FROM hotel_folios f JOIN archive_tickets t USING (ticket_record_id) "
               "JOIN archive_emails e USING (email_record_id) WHERE f.folio_number = '" +
               folio_of(t) + "'")
              .value_or("");
    p.mails = c.archived;
    p.listed = std::set<std::size_t>(c.archived.begin(), c.archived.end());
    if (c.deleted) {
      EXPECT_TRUE(remove_from_mailbox(user, *c.deleted));
      p.listed.erase(c.archived[*c.deleted]);
    }
    if (c.arriving) {
      EXPECT_TRUE(deliver_to_mailbox(user, twins()[*c.arriving], sent_));
      p.listed.insert(*c.arriving);
      p.mails.push_back(*c.arriving);
    }
    return p;
  }
};

// Twins archived under an earlier id form, then the inbox changes. A row
// takes a listed mail's id only where its file is that mail's; a mail no
// row takes is archived as new, one repeating an archived mail's bytes
// adds no second ticket. Whichever run comes first, no file loses its bytes, no
// folio leaves its ticket, every listed mail is archived once.
TEST_P(EarlierTwinsTest, EachTwinKeepsItsFolioAndEveryListedTwinIsArchivedOnce) {
  KVR_NEED_DOVECOT(d);
  const TwinCase& c = GetParam();
  const auto p = prepare(d, c, c.user);
  ASSERT_FALSE(HasFailure());
  for (bool skip : {c.skip_first, !c.skip_first}) {
    SCOPED_TRACE(skip ? "skipArchived" : "archive again");
    auto answer = run(mail_options(skip));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    expect_each_folio_once(p.mails, p.listed, p.earlier_ids, p.validity);
  }
}

// The same cases where, in the first run, every fetch of a twin for its
// check fails (the server refuses the connection): nothing is known of the
// twins, so no row takes an id and no twin is archived as new, each is named
// in a warning, and a mail of its own beside them is archived as usual. The
// runs after it check again and end as above.
TEST_P(EarlierTwinsTest, ACheckThatFailsHoldsTheTwinsBackUntilARunCanMakeIt) {
  KVR_NEED_DOVECOT(d);
  const TwinCase& c = GetParam();
  const std::string user = std::string(c.user) + "f";
  auto p = prepare(d, c, user);
  ASSERT_FALSE(HasFailure());
  const TestMail other = train_mail("T1");
  ASSERT_TRUE(deliver_to_mailbox(user, other, sent_));
  const auto before = archive_state();

  // The run's connection test and search pass; the candidates' fetches,
  // one dialogue each, are refused; the other mail's fetch passes.
  CountingProxy proxy(d.imaps_port);
  auto account = archive_account(d, user);
  account.port = proxy.port();
  use_servers({account});
  const int candidates = static_cast<int>(c.archived.size() - (c.deleted ? 1 : 0) + (c.arriving ? 1 : 0));
  proxy.refuse([candidates](int n) { return n >= 3 && n < 3 + candidates; });
  const auto logs_from = app_->events().size();
  auto answer = run(mail_options(c.skip_first));
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
  EXPECT_EQ(proxy.connections(), 3 + candidates) << "the other mail is fetched once, on its own dialogue";
  auto after = archive_state();
  std::vector<std::string> added, gone;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  EXPECT_TRUE(gone.empty()) << fmt::format("{}", fmt::join(gone, "\n"));
  // Only the other mail came in: its row, ticket and file.
  EXPECT_EQ(added.size(), 3u) << fmt::format("{}", fmt::join(added, "\n"));
  EXPECT_EQ(mail_rows("T1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets t JOIN archive_emails e USING (email_record_id) "
                  "WHERE e.email_subject LIKE '%T1' AND t.deleted_at IS NULL"),
            1);
  std::set<std::string> named;
  for (const auto& log : scan_logs_until(fmt::format("[服务器 1/1] [{}] 归档任务完成", account.name), logs_from)) {
    const std::string message = log["message"].get<std::string>();
    if (log["log_type"] != "warning" || message.find("未能与早先归档的记录核对") == std::string::npos) continue;
    std::smatch id;
    if (std::regex_search(message, id, std::regex("邮件 (u[0-9]+v[0-9]+)"))) named.insert(id[1].str());
  }
  EXPECT_EQ(static_cast<int>(named.size()), candidates) << "each twin checked in vain is named";

  use_servers({archive_account(d, user)});
  for (bool skip : {c.skip_first, !c.skip_first}) {
    SCOPED_TRACE(skip ? "skipArchived" : "archive again");
    answer = run(mail_options(skip));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    expect_each_folio_once(p.mails, p.listed, p.earlier_ids, p.validity, {other.attachments.front().second});
  }
}

INSTANTIATE_TEST_SUITE_P(
    EarlierForms, EarlierTwinsTest,
    testing::Values(
        TwinCase{"SequenceNumbersSecondDeleted", "archtwins1", true, {0, 1}, 1, std::nullopt, true},
        TwinCase{"SequenceNumbersFirstDeleted", "archtwins2", true, {0, 1}, 0, std::nullopt, true},
        TwinCase{"EarlierValiditySecondDeleted", "archtwins3", false, {0, 1}, 1, std::nullopt, true},
        TwinCase{"EarlierValidityFirstDeleted", "archtwins4", false, {0, 1}, 0, std::nullopt, true},
        TwinCase{"RowsMailDeletedTwinArrivesSkipping", "archtwins6", false, {0}, 0, 1, true},
        TwinCase{"RowsMailDeletedTwinArrivesArchivingAgain", "archtwins7", true, {0}, 0, 1, false},
        TwinCase{"BothListedSkipping", "archtwins8", true, {0, 1}, std::nullopt, std::nullopt, true},
        TwinCase{"BothListedArchivingAgain", "archtwins9", false, {0, 1}, std::nullopt, std::nullopt, false},
        TwinCase{"OneDeletedThirdArrivesSkipping", "archtwins10", false, {0, 1}, 1, 2, true},
        TwinCase{"OneDeletedThirdArrivesArchivingAgain", "archtwins11", true, {0, 1}, 0, 2, false},
        TwinCase{"ThirdArrivesBothListedSkipping", "archtwins12", true, {0, 1}, std::nullopt, 2, true},
        TwinCase{"ThirdArrivesBothListedArchivingAgain", "archtwins13", false, {0, 1}, std::nullopt, 2, false},
        // The same bytes again (a copy moved in from another folder): one of
        // the two takes the row, the other is archived with no second ticket.
        TwinCase{"SameBytesArriveSkipping", "archtwins14", false, {0}, std::nullopt, 0, true},
        TwinCase{"SameBytesArriveArchivingAgain", "archtwins15", true, {0}, std::nullopt, 0, false}),
    [](const testing::TestParamInfo<TwinCase>& i) { return std::string(i.param.name); });

// T1's row already holds T1's present id, T2's row an earlier one; T2 leaves
// the inbox and a third twin arrives. The mail T1 is its own row's; T2's row
// is never handed to the newcomer, whose folio is not T2's: the newcomer is
// archived as a mail of its own and everything archived stays as it was.
TEST_F(TwinMailsTest, ARowOfAnEarlierIdIsNotHandedToATwinOfAMailHeldByItsOwnRow) {
  KVR_NEED_DOVECOT(d);
  archive_twins(d, "archtwins5");
  to_earlier_form([](const email::MailUid& id) { return id.uid == 2 ? "2" : email::mail_id_text(id); });
  const auto before = archive_state();
  ASSERT_TRUE(remove_from_mailbox("archtwins5", 1));
  ASSERT_TRUE(deliver_to_mailbox("archtwins5", twins()[2], sent_));
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipArchived" : "archive again");
    auto answer = run(mail_options(skip));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    const auto after = archive_state();
    std::vector<std::string> gone;  // the stay takes the newcomer's folio too
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::erase_if(gone, [](const std::string& line) { return line.starts_with("stay "); });
    EXPECT_TRUE(gone.empty()) << fmt::format("{}", fmt::join(gone, "\n"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios f JOIN archive_tickets t USING (ticket_record_id) "
                    "WHERE f.folio_number = '77600003' AND f.deleted_at IS NULL AND t.deleted_at IS NULL"),
              1);
    EXPECT_EQ(live("archive_tickets"), 3);
  }
}

// Twins whose folios come packed in a ZIP: compared by what the ZIPs unpack to.
TEST_F(TwinMailsTest, PackedTwinsAreComparedByWhatTheirArchivesUnpackTo) {
  KVR_NEED_DOVECOT(d);
  packed_twins_keep_their_rows(d, "archziptwins");
}

// The same where the system's temporary folder is missing: the archives are
// unpacked for comparing in the data folder's own unpacking place, so the
// check is made as ever and no mail is archived again beside its row.
TEST_F(TwinMailsTest, PackedTwinsAreComparedWithoutTheSystemTemporaryFolder) {
  KVR_NEED_DOVECOT(d);
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> kept = was ? std::optional<std::string>(was) : std::nullopt;
  ASSERT_EQ(::setenv("TMPDIR", (data_dir_ / "no-such-folder").c_str(), 1), 0);
  packed_twins_keep_their_rows(d, "archziptmp");
  if (kept)
    ::setenv("TMPDIR", kept->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(data_dir_ / "attachments"))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left.size(), 2u) << fmt::format("{}", fmt::join(left, " ")) << ": nothing unpacked for comparing stays";
}

// The same where the system's temporary folder is full: nothing of the
// check is written there, so it is made as ever and nothing is doubled.
TEST_F(TwinMailsTest, PackedTwinsAreComparedWhileTheSystemTemporaryFolderIsFull) {
  KVR_NEED_DOVECOT(d);
  KVR_NEED_SMALL_FILE_SYSTEM(small, data_dir_.parent_path() / "full-tmp", 256 * 1024);
  ASSERT_TRUE(small.fill(0));
  struct TemporaryFolder {
    std::optional<std::string> kept;
    explicit TemporaryFolder(const std::filesystem::path& to) {
      if (const char* was = std::getenv("TMPDIR")) kept = was;
      ::setenv("TMPDIR", to.c_str(), 1);
    }
    ~TemporaryFolder() {
      if (kept)
        ::setenv("TMPDIR", kept->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
  } full(data_dir_.parent_path() / "full-tmp");
  packed_twins_keep_their_rows(d, "archziptmpfull");
}

// The same where the unpacking place in the attachments folder cannot be
// written (the disk is full): the check cannot be made, so the rows keep
// their ids and the twins wait, each named with the cause; once space is
// back the next run takes them as above.
TEST_F(TwinMailsTest, PackedTwinsWaitForARunThatCanUnpackThem) {
  KVR_NEED_DOVECOT(d);
  KVR_NEED_SMALL_FILE_SYSTEM(small, data_dir_ / "attachments", 1024 * 1024);
  archive_packed_twins(d, "archzipfull");
  ASSERT_FALSE(HasFatalFailure());
  const auto earlier = mail_ids();
  ASSERT_TRUE(small.fill(0));
  const auto logs_from = app_->events().size();
  auto answer = run(mail_options(true));
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_EQ(mail_ids(), earlier);
  EXPECT_EQ(live("archive_tickets"), 2);
  EXPECT_EQ(live("archive_emails"), 2);
  std::size_t named = 0;
  for (const auto& log : scan_logs_until(fmt::format("[服务器 1/1] [{}] 归档任务完成", "归档邮箱-archzipfull"), logs_from)) {
    const std::string message = log["message"].get<std::string>();
    if (log["log_type"] == "warning" && message.find("未能与早先归档的记录核对") != std::string::npos &&
        message.find("No space left on device") != std::string::npos)
      ++named;
  }
  EXPECT_EQ(named, 2u) << "each twin is named with the cause";
  small.free_space();
  expect_packed_twins_kept();
}

// Link-only twins: the platform's mails of one second, each with a link to
// its own invoice. Their rows' files came from links no attachment holds, so
// the digest kept with each row tells them apart: after the id change T1's
// row takes T1's id, T2's row (T2 deleted) keeps its own, the newcomer is
// archived, and a run that skips archived mails asks for no link again.
TEST_F(TwinMailsTest, LinkOnlyTwinsAreToldApartByTheDigestKeptWithTheirRows) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  const auto linked = [&](const std::string& tag) {
    return TestMail{"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                    "<p><a href=\"" + links.base() + "/invoice/" + tag + ".pdf\">下载PDF</a></p>", {}};
  };
  ASSERT_TRUE(fill_mailbox("archlinktwins", {linked("L1"), linked("L2")}, sent_));
  use_servers({archive_account(d, "archlinktwins")});
  ASSERT_TRUE(run(mail_options()).is_array());
  ASSERT_EQ(live("archive_tickets"), 2);
  to_earlier_form([](const email::MailUid& id) { return email::mail_id_text({id.uid, id.validity - 1}); });
  const auto l2_row = text("SELECT email_uid FROM archive_emails WHERE email_uid LIKE 'u2v%'");
  ASSERT_TRUE(remove_from_mailbox("archlinktwins", 1));
  ASSERT_TRUE(deliver_to_mailbox("archlinktwins", linked("L3"), sent_));
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipArchived" : "archive again");
    const auto asked = links.paths();
    ASSERT_TRUE(run(mail_options(skip)).is_array());
    std::multiset<std::string> held;
    auto rows = text("SELECT group_concat(local_path, char(10)) FROM archive_tickets WHERE deleted_at IS NULL");
    ASSERT_TRUE(rows);
    std::stringstream paths(*rows);
    for (std::string p; std::getline(paths, p);) held.insert(read_text(p));
    EXPECT_EQ(held, (std::multiset<std::string>{MailLinkFake::pdf_body("L1.pdf"), MailLinkFake::pdf_body("L2.pdf"),
                                                MailLinkFake::pdf_body("L3.pdf")}));
    EXPECT_EQ(folder_files(data_dir_ / "attachments").size(), 3u);
    EXPECT_EQ(live("archive_emails"), 3);
    EXPECT_EQ(text("SELECT email_uid FROM archive_emails WHERE email_uid LIKE 'u2v%'"), l2_row);
    if (skip) {
      const auto now = links.paths();
      EXPECT_EQ(std::count(now.begin(), now.end(), "/invoice/L1.pdf"),
                std::count(asked.begin(), asked.end(), "/invoice/L1.pdf"));
    }
  }
}

// Link-only twins archived by the two versions before digests were kept:
// rows under old sequence numbers, or under UIDs of an earlier UIDVALIDITY,
// with no digest. Only what the mails' links give can tell them apart: each
// row takes its own mail's id, a twin whose invoice no row keeps is archived
// as new, and every invoice stays on exactly one live ticket. Where the
// platform renders each invoice anew per request (another creation date and
// file identifier, the same invoice), the bytes never meet again: the
// invoice the file holds, as the rows' typed invoices store it, tells.
class EarlierLinkTwinsTest : public TwinMailsTest, public testing::WithParamInterface<TwinCase> {
 protected:
  void SetUp() override {
    TwinMailsTest::SetUp();
    if (!GetParam().ocr)
      cloud_.set_reply("/api/client/ocr/runtime-config",
                       CloudFake::json(200, R"({"baiduApiKey":"","baiduSecretKey":"","enabled":true})"));
    links_.set_renderer([total = GetParam().total](const std::string& name, int render) {
      return test_support::make_text_pdf(invoice_lines(static_cast<std::size_t>(name.at(1) - '1'), total),
                                         fmt::format("20261217{:06}", render));
    });
    // The recogniser reads the invoice the file holds, as the real one does.
    ocr_.set_responder("vat_invoice", [](const OcrFake::Request& r) -> std::optional<OcrFake::Reply> {
      auto bytes = util::base64_decode(r.field("pdf_file"));
      if (!bytes) return std::nullopt;
      const auto twin = twin_in(*bytes);
      if (!twin) return std::nullopt;
      return OcrFake::Reply{
          200,
          fmt::format(R"j({{"words_result":{{"InvoiceTypeOrg":"电子发票(普通发票)","InvoiceNum":"{}",)j"
                      R"j("InvoiceDate":"2026年11月02日","SellerName":"杭州湖滨测试酒店有限公司",)j"
                      R"j("AmountInFiguers":"{}","TotalAmount":"{}","CommodityName":[{{"row":"1","word":"*住宿服务*住宿费"}}],)j"
                      R"j("CommodityAmount":[{{"row":"1","word":"{}"}}]}},"words_result_num":8,"log_id":1}})j",
                      invoice_number(*twin), amounts()[*twin].first, amounts()[*twin].second,
                      amounts()[*twin].second),
          {}};
    });
  }

  static std::string invoice_number(std::size_t twin) { return fmt::format("2633200000000007710{}", twin + 1); }
  static const std::vector<std::pair<std::string, std::string>>& amounts() {  // with tax, without
    static const std::vector<std::pair<std::string, std::string>> a = {
        {"880.00", "830.19"}, {"660.00", "622.64"}, {"880.00", "830.19"}};
    return a;
  }
  static std::vector<std::string> invoice_lines(std::size_t twin, TwinCase::Total total = TwinCase::Total::Colon) {
    std::vector<std::string> lines = {"电子发票（普通发票）", "发票号码: " + invoice_number(twin), "开票日期: 2026年11月02日",
                                      "购买方名称: 张三", "销售方名称: 杭州湖滨测试酒店有限公司",
                                      "项目名称 *住宿服务*住宿费 金额 " + amounts()[twin].second};
    switch (total) {
      case TwinCase::Total::Colon: lines.push_back("价税合计(小写): ¥" + amounts()[twin].first); break;
      case TwinCase::Total::FullWidth:
        lines.push_back("合计 ¥" + amounts()[twin].second);
        lines.push_back("价税合计（大写） 捌佰捌拾圆整 （小写）¥" + amounts()[twin].first);
        break;
      case TwinCase::Total::AsciiNoColon:
        lines.push_back("合计 ¥" + amounts()[twin].second);
        lines.push_back("价税合计(大写) 捌佰捌拾圆整 (小写)¥" + amounts()[twin].first);
        break;
    }
    return lines;
  }
  // The twin whose invoice number a rendered file's text gives.
  static std::optional<std::size_t> twin_in(const std::string& bytes) {
    auto text = pdf_extractor::pdf_plain_text(bytes);
    if (!text) return std::nullopt;
    for (std::size_t t = 0; t < 3; ++t)
      if (text->find(invoice_number(t)) != std::string::npos) return t;
    return std::nullopt;
  }
  // The invoice a file holds: its bytes, or the twin its rendered text names.
  std::string invoice_in(const std::string& bytes) const {
    if (!GetParam().rendered) return bytes;
    const auto twin = twin_in(bytes);
    return twin ? invoice_number(*twin) : "<unreadable>";
  }
  std::string invoice_of(std::size_t twin) const {
    return GetParam().rendered ? invoice_number(twin) : MailLinkFake::pdf_body(fmt::format("L{}.pdf", twin + 1));
  }
  TestMail linked(std::size_t twin) const {
    const std::string path = GetParam().rendered ? fmt::format("/rendered/L{}.pdf", twin + 1)
                                                 : fmt::format("/invoice/L{}.pdf", twin + 1);
    return TestMail{"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                    fmt::format("<p><a href=\"{}{}\">下载PDF</a></p>", links_.base(), path), {}};
  }
  // The mail row id of each live ticket, by the invoice its file holds.
  std::multimap<std::string, std::string> live_invoices() {
    std::multimap<std::string, std::string> out;
    for (auto& [uid, bytes] : live_ticket_bytes("email_uid")) out.emplace(invoice_in(bytes), std::move(uid));
    return out;
  }
  // The invoices the deleted tickets' files hold.
  std::multiset<std::string> deleted_invoices() {
    std::multiset<std::string> out;
    auto paths = text("SELECT group_concat(local_path, char(10)) FROM archive_tickets WHERE deleted_at IS NOT NULL");
    std::stringstream lines(paths.value_or(""));
    for (std::string p; std::getline(lines, p);)
      out.insert(std::filesystem::exists(p) ? invoice_in(read_text(p)) : "<missing>");
    return out;
  }

  MailLinkFake links_;
};

TEST_P(EarlierLinkTwinsTest, EachRowTakesItsOwnMailAndEveryInvoiceIsOnOneTicket) {
  KVR_NEED_DOVECOT(d);
  const TwinCase& c = GetParam();
  std::vector<TestMail> first;
  for (std::size_t t : c.archived) first.push_back(linked(t));
  ASSERT_TRUE(fill_mailbox(c.user, first, sent_));
  use_servers({archive_account(d, c.user)});
  ASSERT_TRUE(run(mail_options()).is_array());
  ASSERT_EQ(live("archive_tickets"), static_cast<std::int64_t>(c.archived.size()));
  const auto validity = email::parse_mail_id(text("SELECT email_uid FROM archive_emails LIMIT 1").value_or(""));
  ASSERT_TRUE(validity);
  std::optional<std::string> deleted_invoice;  // the invoice whose ticket the user deleted
  if (c.user_deleted) {
    deleted_invoice = invoice_of(c.archived[*c.user_deleted]);
    std::optional<std::string> id;
    for (auto& [row_id, bytes] : live_ticket_bytes("email_record_id"))
      if (invoice_in(bytes) == *deleted_invoice)
        id = text("SELECT ticket_record_id FROM archive_tickets WHERE email_record_id = '" + row_id + "'");
    ASSERT_TRUE(id);
    ASSERT_EQ(call_text("db_delete_ticket", {{"ticketRecordId", *id}}), "null");
  }
  // As those versions left them: no digest, the earlier id form.
  ASSERT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE content_digest IS NOT NULL"),
            static_cast<std::int64_t>(c.archived.size()));
  {
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->execute("UPDATE archive_emails SET content_digest = NULL"));
  }
  to_earlier_form([&](const email::MailUid& id) {
    return c.sequence_numbers ? std::to_string(id.uid) : email::mail_id_text({id.uid, id.validity - 1});
  });
  std::map<std::string, std::string> earlier_ids;  // invoice -> its row's id
  for (const auto& [invoice, uid] : live_invoices()) earlier_ids[invoice] = uid;
  ASSERT_EQ(earlier_ids.size(), c.archived.size() - (c.user_deleted ? 1 : 0));
  std::vector<std::size_t> mails = c.archived;
  std::set<std::size_t> listed(c.archived.begin(), c.archived.end());
  if (c.deleted) {
    ASSERT_TRUE(remove_from_mailbox(c.user, *c.deleted));
    listed.erase(c.archived[*c.deleted]);
  }
  if (c.arriving) {
    ASSERT_TRUE(deliver_to_mailbox(c.user, linked(*c.arriving), sent_));
    listed.insert(*c.arriving);
    mails.push_back(*c.arriving);
  }
  bool first_run = true;
  for (bool skip : {c.skip_first, !c.skip_first}) {
    SCOPED_TRACE(skip ? "skipArchived" : "archive again");
    const auto asked = links_.paths().size();
    auto answer = run(mail_options(skip));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    // A row that took its mail keeps the link compared for it as the link's
    // outcome, a mail archived as new its own: the next run asks for none.
    if (!std::exchange(first_run, false)) EXPECT_EQ(links_.paths().size(), asked) << "no link is asked again";
    const auto held = live_invoices();
    if (deleted_invoice) {
      EXPECT_EQ(held.count(*deleted_invoice), 0u) << "the deleted invoice stays deleted";
      EXPECT_EQ(deleted_invoices(), std::multiset<std::string>{*deleted_invoice});
      EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), static_cast<std::int64_t>(mails.size()));
    }
    for (std::size_t t : mails) {
      SCOPED_TRACE(fmt::format("twin {}", t + 1));
      if (deleted_invoice && invoice_of(t) == *deleted_invoice) continue;
      const auto [from, to] = held.equal_range(invoice_of(t));
      ASSERT_EQ(std::distance(from, to), 1) << "its invoice on exactly one live ticket";
      if (listed.contains(t)) {
        const auto id = email::parse_mail_id(from->second);
        EXPECT_TRUE(id && id->validity == validity->validity) << from->second;
      } else {
        EXPECT_EQ(from->second, earlier_ids.at(invoice_of(t))) << "a mail no longer listed keeps its row as it was";
      }
    }
    EXPECT_EQ(held.size(), mails.size() - (deleted_invoice ? 1 : 0));
    EXPECT_EQ(live("archive_emails"), static_cast<std::int64_t>(mails.size()));
    EXPECT_EQ(folder_files(data_dir_ / "attachments").size(), mails.size());
  }
}

// Link-only twins under their old sequence numbers, no digest, no cloud OCR
// (no typed rows), one row's ticket file gone from the folder: what a twin's
// link gives names an invoice that row's file may hold, so the twins wait
// with a warning naming the file, no row takes an id and nothing is archived
// as new. Once the file is back the next run tells them apart.
class UnreadableTwinRowTest : public EarlierLinkTwinsTest {};

TEST_P(UnreadableTwinRowTest, ATwinThatCannotBeToldFromAnUnreadableRowWaits) {
  KVR_NEED_DOVECOT(d);
  const TwinCase& c = GetParam();
  ASSERT_TRUE(fill_mailbox(c.user, {linked(0), linked(1)}, sent_));
  const auto account = archive_account(d, c.user);
  use_servers({account});
  ASSERT_TRUE(run(mail_options()).is_array());
  ASSERT_EQ(live("archive_tickets"), 2);
  exec("UPDATE archive_emails SET content_digest = NULL");
  to_earlier_form([](const email::MailUid& id) { return std::to_string(id.uid); });
  const auto second = text("SELECT t.local_path FROM archive_tickets t JOIN archive_emails e USING (email_record_id) "
                           "WHERE e.email_uid = '2'");
  ASSERT_TRUE(second);
  const auto aside = tmp_.path() / "aside.pdf";
  std::filesystem::rename(*second, aside);

  const auto logs_from = app_->events().size();
  auto waiting = run(mail_options(true));
  ASSERT_TRUE(waiting.is_array() && waiting[0]["success"].get<bool>()) << waiting.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE email_uid LIKE 'u%'"), 0) << "no row took an id";
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  std::size_t named = 0;
  for (const auto& log : scan_logs_until(fmt::format("[服务器 1/1] [{}] 归档任务完成", account.name), logs_from)) {
    const std::string message = log["message"].get<std::string>();
    named += log["log_type"] == "warning" && message.find("未能与早先归档的记录核对") != std::string::npos &&
             message.find(*second) != std::string::npos;
  }
  EXPECT_GE(named, 1u) << "the waiting twins are named with the file";

  std::filesystem::rename(aside, *second);
  auto told = run(mail_options(true));
  ASSERT_TRUE(told.is_array() && told[0]["success"].get<bool>()) << told.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE email_uid LIKE 'u%'"), 2);
  const auto held = live_invoices();
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(held.count(invoice_of(0)), 1u);
  EXPECT_EQ(held.count(invoice_of(1)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Unreadable, UnreadableTwinRowTest,
                         testing::Values(TwinCase{"SequenceNumbersBothListedNoOcr", "archtwinunread", true, {0, 1},
                                                  std::nullopt, std::nullopt, true, true, TwinCase::Total::FullWidth,
                                                  false}),
                         [](const testing::TestParamInfo<TwinCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    EarlierForms, EarlierLinkTwinsTest,
    testing::Values(
        TwinCase{"SequenceNumbersRowsMailDeletedTwinArrives", "archlinktw1", true, {0}, 0, 1, true},
        TwinCase{"EarlierValidityRowsMailDeletedTwinArrives", "archlinktw2", false, {0}, 0, 1, false},
        TwinCase{"SequenceNumbersBothListed", "archlinktw3", true, {0, 1}, std::nullopt, std::nullopt, false},
        TwinCase{"EarlierValidityBothListed", "archlinktw4", false, {0, 1}, std::nullopt, std::nullopt, true},
        TwinCase{"SequenceNumbersOneDeletedThirdArrives", "archlinktw5", true, {0, 1}, 0, 2, true},
        TwinCase{"EarlierValidityOneDeletedThirdArrives", "archlinktw6", false, {0, 1}, 1, 2, false},
        TwinCase{"SequenceNumbersThirdArrivesBothListed", "archlinktw7", true, {0, 1}, std::nullopt, 2, false},
        TwinCase{"EarlierValidityThirdArrivesBothListed", "archlinktw8", false, {0, 1}, std::nullopt, 2, true},
        TwinCase{"RenderedSequenceNumbersRowsMailDeletedTwinArrives", "archrendtw1", true, {0}, 0, 1, true, true},
        TwinCase{"RenderedEarlierValidityRowsMailDeletedTwinArrives", "archrendtw2", false, {0}, 0, 1, false, true},
        TwinCase{"RenderedSequenceNumbersBothListed", "archrendtw3", true, {0, 1}, std::nullopt, std::nullopt, false,
                 true},
        TwinCase{"RenderedEarlierValidityBothListed", "archrendtw4", false, {0, 1}, std::nullopt, std::nullopt, true,
                 true},
        TwinCase{"RenderedSequenceNumbersOneDeletedThirdArrives", "archrendtw5", true, {0, 1}, 0, 2, true, true},
        TwinCase{"RenderedEarlierValidityOneDeletedThirdArrives", "archrendtw6", false, {0, 1}, 1, 2, false, true},
        TwinCase{"RenderedSequenceNumbersThirdArrivesBothListed", "archrendtw7", true, {0, 1}, std::nullopt, 2, false,
                 true},
        TwinCase{"RenderedEarlierValidityThirdArrivesBothListed", "archrendtw8", false, {0, 1}, std::nullopt, 2, true,
                 true},
        // As the platforms print the total, with and without the cloud OCR
        // (no typed row to compare with), and with a ticket the user deleted.
        TwinCase{"PrintedSequenceNumbersBothListedNoOcr", "archrealtw1", true, {0, 1}, std::nullopt, std::nullopt,
                 false, true, TwinCase::Total::FullWidth, false},
        TwinCase{"PrintedEarlierValidityBothListed", "archrealtw2", false, {0, 1}, std::nullopt, std::nullopt, true,
                 true, TwinCase::Total::AsciiNoColon, true},
        TwinCase{"PrintedSequenceNumbersOneDeletedThirdArrivesNoOcr", "archrealtw3", true, {0, 1}, 0, 2, true, true,
                 TwinCase::Total::AsciiNoColon, false},
        TwinCase{"PrintedEarlierValidityOneDeletedThirdArrives", "archrealtw4", false, {0, 1}, 1, 2, false, true,
                 TwinCase::Total::FullWidth, true},
        TwinCase{"PrintedSequenceNumbersThirdArrivesNoOcr", "archrealtw5", true, {0, 1}, std::nullopt, 2, false, true,
                 TwinCase::Total::FullWidth, false},
        TwinCase{"PrintedEarlierValidityTicketDeletedByTheUserNoOcr", "archrealtw6", false, {0, 1}, std::nullopt,
                 std::nullopt, true, true, TwinCase::Total::FullWidth, false, 0},
        TwinCase{"PrintedSequenceNumbersTicketDeletedByTheUserThirdArrives", "archrealtw7", true, {0, 1}, std::nullopt,
                 2, false, true, TwinCase::Total::AsciiNoColon, true, 1},
        TwinCase{"PrintedEarlierValidityTicketDeletedByTheUserBothListed", "archrealtw8", false, {0, 1}, std::nullopt,
                 std::nullopt, false, true, TwinCase::Total::AsciiNoColon, true, 0}),
    [](const testing::TestParamInfo<TwinCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kvr::test
