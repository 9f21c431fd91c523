// Whether a mail is archived whole decides whether a skip run leaves it out:
// a full disk (a real small file system under the attachments folder) fails
// the run with its cause and leaves every ticket mail to the next run, and a
// link that may still give its invoice keeps only its own mail coming back.
#include "archive_run_fixture.h"

#include "db/migrations.h"
#include "support/mail_link_fake.h"
#include "support/pdf_content_fixture.h"
#include "support/small_file_system.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MailCompletenessTest : public ArchiveRunTest {
 protected:
  std::set<std::string> messages_since(std::size_t mark, const std::string& last) {
    std::set<std::string> out;
    for (const auto& l : scan_logs_until(last, mark)) out.insert(l["message"].get<std::string>());
    return out;
  }
  std::int64_t complete_mails() { return count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 1"); }
  // A full run of `servers` servers whose first one fails with a cause that
  // holds `part`: that cause ("" when the answer is not of that form).
  std::string first_server_fails_with(std::size_t servers, std::string_view part) {
    auto answer = run(mail_options(false));
    if (!answer.is_array() || answer.size() != servers) {
      ADD_FAILURE() << answer.dump();
      return "";
    }
    EXPECT_FALSE(answer[0]["success"].get<bool>()) << answer.dump();
    const std::string cause = answer[0]["error_message"].is_string() ? answer[0]["error_message"].get<std::string>() : "";
    EXPECT_NE(cause.find(part), std::string::npos) << answer.dump();
    for (std::size_t i = 1; i < servers; ++i) EXPECT_TRUE(answer[i]["success"].get<bool>()) << answer.dump();
    return cause;
  }
  static std::size_t requests_to(const std::vector<std::string>& paths, std::size_t from, const std::string& prefix) {
    std::size_t n = 0;
    for (std::size_t i = from; i < paths.size(); ++i) n += paths[i].starts_with(prefix);
    return n;
  }
};

std::vector<TestMail> tickets_and_a_note() {
  std::vector<TestMail> mails;
  mails.push_back({"酒店电子发票通知", "酒店 <fp@hotel.example>", std::nullopt,
                   {{"酒店发票.pdf", fixture_pdf("invoice_hotel_stsong.pdf")}}});
  mails.push_back({"酒店水单 Hilton folio", "前台 <folio@hilton.example>", std::nullopt,
                   {{"水单.pdf", fixture_pdf("folio_hilton_stsong.pdf")}}});
  mails.push_back({"12306火车票电子发票", "12306 <service@12306.cn>", std::nullopt,
                   {{"火车票.pdf", MailLinkFake::pdf_body("train")}}});
  mails.push_back({"机票出票成功通知 CA1501", "国航 <ticket@airchina.com>", std::nullopt,
                   {{"机票行程单.pdf", fixture_pdf("flight_itinerary_stsong.pdf")}}});
  mails.push_back({"下周会议通知", "同事 <colleague@example.com>", std::nullopt, {}});
  return mails;
}

// A run on a full disk fails with the disk's error and leaves no file cut
// short, no empty file, no private copy and no record "running"; once there
// is room a skip run archives every ticket once under its own name, and the
// skip run after that fetches nothing.
TEST_F(MailCompletenessTest, AFullDiskFailsTheRunAndTheNextRunArchivesEveryTicketOnce) {
  KVR_NEED_DOVECOT(d);
  const fs::path attachments = data_dir_ / "attachments";
  KVR_NEED_SMALL_FILE_SYSTEM(small, attachments, 2 * 1024 * 1024);
  ASSERT_TRUE(fill_mailbox("archdisk", tickets_and_a_note(), util::Clock::now() - 1h));
  use_servers({archive_account(d, "archdisk")});
  ASSERT_TRUE(small.fill(0));

  const std::string cause = first_server_fails_with(1, "No space left on device (os error 28)");
  EXPECT_EQ(text("SELECT status FROM archive_records"), "failed");
  EXPECT_EQ(text("SELECT error_message FROM archive_records"), cause);
  EXPECT_EQ(text("SELECT server_status FROM archive_details"), "failed");
  EXPECT_EQ(live("archive_tickets"), 0);
  EXPECT_EQ(complete_mails(), 1) << "only the note, which yields no ticket";
  for (const auto& e : fs::directory_iterator(attachments))
    EXPECT_EQ(e.path().filename(), "filler") << "nothing but the filler: " << e.path();

  small.free_space();
  const std::size_t mark = app_->events().size();
  auto again = run(mail_options(true));
  ASSERT_TRUE(again.is_array()) << again.dump();
  EXPECT_TRUE(again[0]["success"].get<bool>()) << again.dump();
  EXPECT_EQ(again[0]["ticket_email_count"], 4);
  const auto logs = messages_since(mark, "📥 本次归档新增了 4 张票据，将进行 embedding 同步");
  EXPECT_TRUE(logs.contains("找到 1 封已归档邮件将跳过"));
  EXPECT_EQ(live("archive_tickets"), 4);
  EXPECT_EQ(complete_mails(), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_records WHERE status = 'running'"), 0);
  // Each ticket keeps its own generated name, none a "-N" form beside an
  // empty file, and the folder holds the tickets' files and nothing else.
  std::set<std::string> kept;
  auto paths = text("SELECT group_concat(local_path, char(10)) FROM archive_tickets WHERE deleted_at IS NULL");
  ASSERT_TRUE(paths);
  std::stringstream lines(*paths);
  for (std::string p; std::getline(lines, p);) {
    EXPECT_EQ(fs::path(p).filename().string().find("-0-"), std::string::npos) << p;
    EXPECT_GT(fs::file_size(p), 0u) << p;
    kept.insert(fs::path(p).filename().string());
  }
  std::set<std::string> present;
  for (const auto& e : fs::directory_iterator(attachments)) present.insert(e.path().filename().string());
  EXPECT_EQ(present, kept);

  const std::size_t mark2 = app_->events().size();
  auto nothing = run(mail_options(true));
  ASSERT_TRUE(nothing.is_array()) << nothing.dump();
  EXPECT_EQ(nothing[0]["ticket_email_count"], 0);
  EXPECT_TRUE(messages_since(mark2, "📭 本次归档无新增票据，跳过 embedding 同步").contains("找到 5 封已归档邮件将跳过"));
  EXPECT_EQ(live("archive_tickets"), 4);
}

// A database on a full disk fails the run with the database's cause: no
// mail's files are saved that no row could name.
TEST_F(MailCompletenessTest, AFullDatabaseDiskFailsTheRunWithItsCause) {
  KVR_NEED_DOVECOT(d);
  const fs::path folder = tmp_.path() / "full";
  KVR_NEED_SMALL_FILE_SYSTEM(small, folder, 1024 * 1024);
  auto full = db::testing::open_migrated(folder / "kvr.db");
  ASSERT_TRUE(full) << full.error();
  manager_ = *full;
  db::testing::replace_database_manager(manager_);
  ASSERT_TRUE(fill_mailbox("archfull", tickets_and_a_note(), util::Clock::now() - 1h));
  use_servers({archive_account(d, "archfull")});
  ASSERT_TRUE(small.fill(0));

  first_server_fails_with(1, "database or disk is full");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir_ / "attachments", ec))
    ADD_FAILURE() << "a file no row names: " << e.path();
  small.free_space();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_records WHERE status = 'running'"), 0);
}

// A link that may come back (HTTP 503) keeps its own mail coming back and
// nothing else, and the run succeeds with a warning naming it; an XML link
// beside a saved PDF and a link that is gone (410) keep nothing missing. The
// mail fetched again gets only its missing invoice: the attachment read
// before is not read again. A day passes between the runs: a skip run tries
// such a link again only a day after its last try.
TEST_F(MailCompletenessTest, OnlyTheMailOfALinkThatMayComeBackIsFetchedAgain) {
  KVR_NEED_DOVECOT(d);
  util::Clock::set(util::Clock::now());
  MailLinkFake links;
  links.set_flaky_down(true);
  const std::string xml = links.base() + "/unavailable/invoice.xml";
  const std::string flaky = links.base() + "/flaky/invoice-hotel.pdf";
  const std::string gone = links.base() + "/gone/invoice-old.pdf";
  const std::string from = "开票平台 <noreply@fapiao.example>";
  std::vector<TestMail> mails;
  mails.push_back({"您的电子发票已开具", from, "<p><a href=\"" + xml + "\">下载XML</a></p>",
                   {{"发票.pdf", MailLinkFake::pdf_body("with-xml")}}});
  mails.push_back({"您的电子发票已开具", from, "<p><a href=\"" + flaky + "\">下载发票</a></p>",
                   {{"行程单.pdf", MailLinkFake::pdf_body("beside-flaky")}}});
  mails.push_back({"您的电子发票已开具", from, "<p><a href=\"" + gone + "\">下载发票</a></p>", {}});
  mails.push_back({"12306火车票电子发票", "12306 <service@12306.cn>", std::nullopt,
                   {{"火车票.pdf", MailLinkFake::pdf_body("train")}}});
  ASSERT_TRUE(fill_mailbox("archretry", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archretry")});

  auto first = run(mail_options(false));
  ASSERT_TRUE(first.is_array()) << first.dump();
  EXPECT_TRUE(first[0]["success"].get<bool>()) << first.dump();
  EXPECT_TRUE(first[0]["error_message"].is_null()) << first.dump();
  EXPECT_EQ(text("SELECT status FROM archive_records"), "completed");
  auto logs = messages_since(0, "📥 本次归档新增了 3 张票据，将进行 embedding 同步");
  EXPECT_TRUE(logs.contains("    ⚠ 链接暂时无法下载，下次归档时将重新下载此邮件: " + flaky));
  EXPECT_TRUE(logs.contains("    链接下载失败，该发票已由本邮件的其他附件或链接取得，不再重试: " + xml));
  EXPECT_TRUE(logs.contains("    链接没有可下载的发票，不再重试: " + gone));
  for (const auto& m : logs)
    EXPECT_FALSE(m.starts_with("    ⚠ 链接暂时无法下载") && m != "    ⚠ 链接暂时无法下载，下次归档时将重新下载此邮件: " + flaky)
        << m;
  EXPECT_EQ(complete_mails(), 3);

  struct Pass {
    const char* what;
    bool down;
    std::size_t archived;     // mails the skip run leaves out
    std::size_t flaky_asked;  // requests to the link that may come back
    std::int64_t tickets;
    const char* last;       // the run's last scan-log line
    const char* extracted;  // its extraction line, if any
  } passes[] = {
      {"the link still down", true, 3, 2, 3, "📭 本次归档无新增票据，跳过 embedding 同步", nullptr},
      {"the link back", false, 3, 1, 4, "📥 本次归档新增了 1 张票据，将进行 embedding 同步",
       "[服务器 1/1] 开始提取 1 个PDF文件内容..."},
      {"everything archived", false, 4, 0, 4, "📭 本次归档无新增票据，跳过 embedding 同步", nullptr},
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.what);
    util::Clock::advance(24h);
    links.set_flaky_down(pass.down);
    const std::size_t mark = app_->events().size();
    const std::size_t asked = links.paths().size();
    auto answer = run(mail_options(true));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    const auto paths = links.paths();
    EXPECT_EQ(requests_to(paths, asked, "/flaky/"), pass.flaky_asked);
    EXPECT_EQ(requests_to(paths, asked, "/"), pass.flaky_asked) << "no other link is asked again";
    EXPECT_EQ(answer[0]["ticket_email_count"], 4 - pass.archived);
    const auto lines = messages_since(mark, pass.last);
    EXPECT_TRUE(lines.contains(fmt::format("找到 {} 封已归档邮件将跳过", pass.archived)));
    std::size_t extractions = 0;
    for (const auto& m : lines) extractions += m.find("个PDF文件内容...") != std::string::npos;
    EXPECT_EQ(extractions, pass.extracted ? 1u : 0u);
    if (pass.extracted) EXPECT_TRUE(lines.contains(pass.extracted));
    EXPECT_EQ(live("archive_tickets"), pass.tickets);
  }
  EXPECT_EQ(complete_mails(), 4);
  // The invoice that came back is archived once.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT email_record_id) FROM archive_tickets WHERE deleted_at IS NULL"), 3);
}

// A ticket's own row (invoice, folio, train, flight, dining) that the
// database cannot write fails the server with the database's cause and
// leaves only that ticket's mail to the next run, which stores the row once;
// a second server that wrote everything makes the run "partial". The
// triggers stand for a disk that is full while those rows are written.
TEST_F(MailCompletenessTest, ATicketRowNotWrittenFailsTheServerAndIsStoredOnceByTheNextRun) {
  KVR_NEED_DOVECOT(d);
  auto mails = tickets_and_a_note();
  mails.push_back({"餐饮发票", "餐厅 <fp@restaurant.example>", std::nullopt,
                   {{"餐饮发票.pdf", MailLinkFake::pdf_body("dining")}}});
  ASSERT_TRUE(fill_mailbox("archrows", mails, util::Clock::now() - 1h));
  ASSERT_TRUE(fill_mailbox("archnote", {mails[4]}, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archrows"), archive_account(d, "archnote")});
  const std::vector<std::string> rows = {"hotel_invoices", "hotel_folios", "train_tickets", "flight_tickets",
                                         "dining_invoices"};
  for (const auto& t : rows)
    for (const char* op : {"INSERT", "UPDATE"})
      exec(fmt::format("CREATE TRIGGER full_{0}_{1} BEFORE {1} ON {0} BEGIN "
                       "SELECT RAISE(ABORT, 'database or disk is full'); END",
                       t, op));

  first_server_fails_with(2, "database or disk is full");
  EXPECT_EQ(text("SELECT status FROM archive_records"), "partial");
  EXPECT_EQ(complete_mails(), 2) << "the two notes";
  for (const auto& t : rows) EXPECT_EQ(live(t), 0) << t;

  for (const auto& t : rows)
    for (const char* op : {"INSERT", "UPDATE"}) exec(fmt::format("DROP TRIGGER full_{}_{}", t, op));
  auto again = run(mail_options(true));
  ASSERT_TRUE(again.is_array()) << again.dump();
  EXPECT_TRUE(again[0]["success"].get<bool>()) << again.dump();
  EXPECT_EQ(again[0]["ticket_email_count"], 5);
  EXPECT_EQ(again[1]["ticket_email_count"], 0);
  for (const auto& t : rows) EXPECT_EQ(live(t), 1) << t;
  EXPECT_EQ(live("archive_tickets"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 5) << "no ticket twice";
  EXPECT_EQ(complete_mails(), 7);
  std::set<std::string> present;
  for (const auto& e : fs::directory_iterator(data_dir_ / "attachments")) present.insert(e.path().filename().string());
  EXPECT_EQ(present.size(), 5u) << "no file twice";

  auto nothing = run(mail_options(true));
  ASSERT_TRUE(nothing.is_array()) << nothing.dump();
  EXPECT_EQ(nothing[0]["ticket_email_count"], 0);
}

// A ticket the OCR service could not read because it failed (HTTP 5xx)
// leaves its mail to the next run, which reads it once the service answers;
// a final answer of the service (an error of the document) does not. The
// run succeeds either way: nothing local failed.
TEST_F(MailCompletenessTest, AnOcrFailureThatMayPassLeavesItsMailToTheNextRun) {
  KVR_NEED_DOVECOT(d);
  struct Case {
    const char* mailbox;
    OcrFake::Reply reply;
    std::int64_t fetched_again;  // ticket mails the skip run fetches
    const char* number;          // the last digits of its invoice's number
  } cases[] = {
      {"archocr5xx", {503, "Service Unavailable"}, 1, "0501"},
      {"archocrfinal", {200, R"({"error_code":216201,"error_msg":"image format error"})"}, 0, "0502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox);
    // Each case an invoice of its own: the same one again would be the
    // first case's copy, never read.
    TestMail mail = tickets_and_a_note()[0];
    mail.attachments[0].second =
        test_support::make_text_pdf({"电子发票（普通发票）", std::string("发票号码: 2444000000000000") + c.number,
                                     "开票日期: 2026年11月02日", "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"});
    ASSERT_TRUE(fill_mailbox(c.mailbox, {mail}, util::Clock::now() - 1h));
    use_servers({archive_account(d, c.mailbox)});
    for (const char* r : {"vat_invoice", "general_basic", "accurate_basic"}) ocr_.set_reply(r, c.reply);
    auto first = run(mail_options(false));
    ASSERT_TRUE(first.is_array()) << first.dump();
    EXPECT_TRUE(first[0]["success"].get<bool>()) << first.dump();
    EXPECT_EQ(text("SELECT ocr_status FROM archive_tickets ORDER BY rowid DESC LIMIT 1"), "failed");

    for (const char* r : {"vat_invoice", "general_basic", "accurate_basic"})
      ocr_.set_reply(r, {200, OcrFake::sample_body(r)});
    auto again = run(mail_options(true));
    ASSERT_TRUE(again.is_array()) << again.dump();
    EXPECT_TRUE(again[0]["success"].get<bool>()) << again.dump();
    EXPECT_EQ(again[0]["ticket_email_count"], c.fetched_again);
  }
  EXPECT_EQ(live("hotel_invoices"), 1) << "the invoice read again is stored once";
}

}  // namespace
}  // namespace kvr::test
