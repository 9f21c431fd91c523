// Pieces of a run without a mail server: the set of mails archived before,
// and the extraction stage on files of a recorded mail.
#include "archive_run_fixture.h"

#include "archive_pipeline/extraction_stage.h"
#include "archive_pipeline/plain_link_placement.h"
#include "archive_pipeline/run_state.h"
#include "archive_pipeline/ticket_paths.h"
#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "archive_record_service/archive_tickets.h"
#include "support/mail_link_fake.h"
#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

using archive_pipeline::EmailType;
using archive_pipeline::PendingFiles;
using archive_pipeline::PendingTicketFile;

class StageTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    ArchiveRunTest::SetUp();
    auto record = archive_record_service::create_archive_record("manual", "2024-03-01", "2024-03-07", std::nullopt,
                                                                std::nullopt, std::nullopt);
    ASSERT_TRUE(record);
    auto detail = archive_record_service::create_archive_detail(*record, "s", "a@example.com");
    ASSERT_TRUE(detail);
    detail_ = *detail;
    // The stage uses the OCR settings that are stored when it starts.
    ASSERT_TRUE(cloud_ocr_config::sync_ocr_runtime_config(app_));
  }

  std::string mail(const std::string& server, const std::string& uid, const std::string& received) {
    auto r = archive_record_service::upsert_archive_email(detail_, server, uid, "subject", std::nullopt, "x@example.com",
                                                          received, "火车票", 1);
    EXPECT_TRUE(r) << r.error();
    return r ? r->email_record_id : "";
  }

  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto p = tmp_.path() / "files" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  std::string detail_;
};

// A hotel invoice takes the hotel of its own mail's earliest live folio: by
// creation time, ties in the order the tickets were stored; another mail's
// folios, deleted ones and other kinds of ticket are not looked at.
TEST_F(StageTest, HotelNameHintIsTheMailsEarliestLiveFolio) {
  const std::string own = mail("A", "70", "2024-03-02 10:00:00");
  const std::string other = mail("A", "71", "2024-03-02 11:00:00");
  struct Ticket {
    const char* id;
    const std::string& mail;
    const char* type;
    const char* created;
    const char* deleted;
    const char* hotel;  // the folio's, when the ticket is a folio
  } tickets[] = {
      {"t-other", other, "酒店水单", "2024-03-01 00:00:00", nullptr, "北京别的酒店"},
      {"t-gone", own, "酒店水单", "2024-03-01 00:00:00", "2024-03-03 00:00:00", "北京删掉的酒店"},
      {"t-dining", own, "餐饮发票", "2024-03-01 00:00:00", nullptr, nullptr},
      {"t-late", own, "酒店水单", "2024-03-02 09:00:00", nullptr, "北京晚到的酒店"},
      {"t-first", own, "酒店水单", "2024-03-01 12:00:00", nullptr, "上海先存的酒店"},
      {"t-tie", own, "酒店水单", "2024-03-01 12:00:00", nullptr, "上海后存的酒店"},
      {"t-invoice", own, "酒店发票", "2024-03-02 10:00:00", nullptr, nullptr},
  };
  for (const auto& t : tickets) {
    exec(fmt::format("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, "
                     "created_at, deleted_at) VALUES ('{0}', '{1}', '{0}.pdf', '{2}', '{3}', {4})",
                     t.id, t.mail, t.type, t.created, t.deleted ? fmt::format("'{}'", t.deleted) : "NULL"));
    if (t.hotel)
      exec(fmt::format("INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name) VALUES ('f-{0}', '{0}', '{1}')",
                       t.id, t.hotel));
  }
  archive_pipeline::TicketFileContext ctx;
  ctx.ticket_type = archive_pipeline::TicketType::HotelInvoice;
  ctx.ticket_record_id = "t-invoice";
  archive_pipeline::derive_hotel_name_hint(ctx);
  EXPECT_EQ(ctx.hotel_name_hint, std::optional<std::string>("上海先存的酒店"));
}

TEST_F(StageTest, ArchivedMailsArePerServerWithBothDateFormsAndTheEndDayIncluded) {
  mail("A", "57", "2024-03-07T23:10:00+08:00");       // end day, RFC 3339
  mail("A", "58", "Thu, 7 Mar 2024 09:00:00 +0800");  // end day, RFC 5322
  mail("A", "59", "Fri, 1 Mar 2024 09:00:00 +0800 (CST)");
  mail("A", "60", "2024-02-29 10:00:00");  // before the range
  mail("A", "61", "2024-03-08T00:00:01+08:00");
  mail("A", "62", "未知日期");
  mail("B", "70", "2024-03-05T10:00:00+08:00");  // another server
  std::vector<std::pair<std::string, bool>> marks;
  for (const auto& [server, uid] : std::vector<std::pair<std::string, std::string>>{
           {"A", "57"}, {"A", "58"}, {"A", "59"}, {"A", "60"}, {"A", "61"}, {"A", "62"}, {"B", "70"}})
    marks.emplace_back(*text("SELECT email_record_id FROM archive_emails WHERE server_id = '" + server +
                             "' AND email_uid = '" + uid + "'"),
                       true);
  ASSERT_TRUE(archive_record_service::mark_archive_emails_complete(marks));
  // Completeness is the mail's own: its server's part of the run failed
  // later, and the mails it completed still count.
  ASSERT_TRUE(archive_record_service::complete_archive_detail(detail_, 7, 7, 0, 7, 7, "failed", "写入文件失败"));
  // A ticket mail whose files were never all saved (a run killed after the
  // mail rows were written, a download to try again) is not archived, even
  // where its server's part completed.
  auto record = archive_record_service::create_archive_record("manual", "2024-03-01", "2024-03-07", std::nullopt,
                                                              std::nullopt, std::nullopt);
  ASSERT_TRUE(record);
  auto killed = archive_record_service::create_archive_detail(*record, "s", "a@example.com");
  ASSERT_TRUE(killed);
  ASSERT_TRUE(archive_record_service::upsert_archive_email(*killed, "A", "63", "subject", std::nullopt, "x@example.com",
                                                           "2024-03-05T10:00:00+08:00", "火车票", 1));
  ASSERT_TRUE(archive_record_service::complete_archive_detail(*killed, 1, 1, 0, 1, 0, "completed", std::nullopt));
  // A mail that yields no ticket is complete once saved.
  ASSERT_TRUE(archive_record_service::upsert_archive_email(*killed, "A", "64", "subject", std::nullopt, "x@example.com",
                                                           "2024-03-05T10:00:00+08:00", std::nullopt, 0));
  auto uids = archive_pipeline::archived_uids_in_range("A", "2024-03-01", "2024-03-07");
  ASSERT_TRUE(uids) << uids.error();
  EXPECT_EQ(*uids, (std::unordered_set<std::string>{"57", "58", "59", "64"}));
  auto other = archive_pipeline::archived_uids_in_range("B", "2024-03-01", "2024-03-07");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (std::unordered_set<std::string>{"70"}));
}

TEST_F(StageTest, FolioThatOnlyOcrCouldReadFailsWithTheOcrError) {
  const std::string id = mail("A", "1", "2024-03-05 10:00:00");
  ocr_.set_reply("general_basic", {500, "down"});
  auto blank = file("空白水单.pdf", test_support::make_content_pdf({{"BT ET"}}));
  PendingFiles files;
  files[blank] = PendingTicketFile{id, EmailType::HotelFolio, std::nullopt};
  auto ids = archive_pipeline::process_server_ticket_files(app_, "s", std::move(files), 1, 1).ticket_ids;
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(text("SELECT ocr_status FROM archive_tickets"), "failed");
  auto error = text("SELECT ocr_error_message FROM archive_tickets").value_or("");
  EXPECT_TRUE(error.starts_with("水单内容无法识别: ")) << error;
  EXPECT_GT(error.size(), std::string("水单内容无法识别: ").size());
  EXPECT_EQ(live("hotel_folios"), 0);
}

// A second copy of a railway e-invoice in another mail (the same number,
// the same text) is the first ticket's copy: the first keeps its ticket and
// its row, so deleting the later mail's run takes nothing stored before it.
// A failing save leaves both where they were, in one transaction.
TEST_F(StageTest, SecondCopyOfATrainInvoiceIsTheFirstTicketsCopyInOneTransaction) {
  const std::string first_mail = mail("A", "1", "2024-03-05 10:00:00");
  const std::string second_mail = mail("A", "2", "2024-03-06 10:00:00");
  ocr_.set_reply("train_ticket",
                 {200, R"j({"words_result":{"ticket_num":"E12345678","invoice_num":"24312000000087654321",)j"
                       R"j("starting_station":"北京南站","destination_station":"上海虹桥站","date":"2024年03月01日",)j"
                       R"j("train_num":"G1","name":"张三","ticket_rates":"￥553.0元"},"words_result_num":8,"log_id":1})j"});
  auto run_one = [&](const std::string& mail_id, const std::string& name) {
    PendingFiles files;
    files[file(name, MailLinkFake::pdf_body(name))] = PendingTicketFile{mail_id, EmailType::TrainTicket, std::nullopt};
    return archive_pipeline::process_server_ticket_files(app_, "s", std::move(files), 1, 1).ticket_ids;
  };
  auto first = run_one(first_mail, "火车票1.pdf");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(live("train_tickets"), 1);
  const auto train_id = text("SELECT ticket_id FROM train_tickets");
  const auto first_live = [&] {
    return count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL AND ticket_record_id = '" + first[0] +
                 "'");
  };

  exec("CREATE TRIGGER refuse_copy BEFORE INSERT ON archive_ticket_copies BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = run_one(second_mail, "火车票2.pdf");
  EXPECT_EQ(first_live(), 1);
  EXPECT_EQ(text("SELECT ticket_record_id FROM train_tickets WHERE deleted_at IS NULL"), first[0]);
  EXPECT_NE(log_text().find("[火车票] 保存失败（含去重）: 保存火车票失败: refused"), std::string::npos);
  ASSERT_EQ(refused.size(), 1u) << "the save failed: its ticket stays, as any ticket whose row was refused";
  exec("DROP TRIGGER refuse_copy");
  // The refused file's ticket out of the way (both were created in the same
  // second, and the check takes the earliest).
  exec("DELETE FROM archive_tickets WHERE ticket_record_id = '" + refused[0] + "'");

  auto third = run_one(second_mail, "火车票3.pdf");
  EXPECT_TRUE(third.empty()) << "no new ticket: the file is the first ticket's copy";
  EXPECT_EQ(first_live(), 1);
  EXPECT_EQ(live("archive_tickets"), 1);
  EXPECT_EQ(text("SELECT ticket_record_id FROM train_tickets WHERE deleted_at IS NULL"), first[0]);
  EXPECT_EQ(text("SELECT ticket_id FROM train_tickets WHERE deleted_at IS NULL"), train_id);
  EXPECT_EQ(text("SELECT ticket_record_id FROM archive_ticket_copies WHERE email_record_id = '" + second_mail + "'"),
            first[0]);
  EXPECT_NE(log_text().find("保留较早入库的票据"), std::string::npos);
}

// The user deletes a ticket while a run that fetched its mail again is on
// (its file collected, not saved yet): the save finds the deleted row, so no
// ticket or typed row comes back, the file is not read again, and that part
// of the mail counts as done.
TEST_F(StageTest, ATicketDeletedBetweenCollectionAndSaveStaysDeleted) {
  const std::string id = mail("A", "1", "2024-03-05 10:00:00");
  ocr_.set_reply("train_ticket",
                 {200, R"j({"words_result":{"ticket_num":"E12345678","invoice_num":"24312000000087654321",)j"
                       R"j("starting_station":"北京南站","destination_station":"上海虹桥站","date":"2024年03月01日",)j"
                       R"j("train_num":"G1","name":"张三","ticket_rates":"￥553.0元"},"words_result_num":8,"log_id":1})j"});
  const auto pdf = file("火车票.pdf", MailLinkFake::pdf_body("train"));
  auto stage = [&] {
    PendingFiles files;
    files[pdf] = PendingTicketFile{id, EmailType::TrainTicket, std::nullopt};
    return archive_pipeline::process_server_ticket_files(app_, "s", std::move(files), 1, 1);
  };
  auto first = stage();
  ASSERT_EQ(first.ticket_ids.size(), 1u);
  ASSERT_EQ(live("train_tickets"), 1);

  auto deleted = call("db_delete_ticket", {{"ticketRecordId", first.ticket_ids[0]}});
  ASSERT_TRUE(deleted) << deleted.error();
  const std::size_t read_before = ocr_.recogniser_requests().size();
  auto second = stage();
  EXPECT_TRUE(second.ticket_ids.empty());
  EXPECT_TRUE(second.unread_mails.empty()) << "nothing of the mail is left to read";
  EXPECT_EQ(ocr_.recogniser_requests().size(), read_before) << "the deleted ticket's file is not read again";
  EXPECT_EQ(live("archive_tickets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 1) << "no new row beside the deleted one";
  EXPECT_EQ(live("train_tickets"), 0);
}

// A plain download takes its mail's name; a name the run wrote, or a file
// there that a ticket of another mail keeps, is never replaced (the download
// takes a free name); the same mail's own ticket file of an earlier run is.
TEST_F(StageTest, PlainDownloadsAreRenamedWithoutReplacingALiveTicketsFile) {
  namespace fs = std::filesystem;
  const fs::path att = tmp_.path() / "att";
  fs::create_directories(att);
  auto downloaded = [&](const std::string& name, const std::string& bytes) {
    return link_downloader::PlainDownloadResult{"http://x/" + name, name, file("day/" + name, bytes), bytes.size()};
  };
  const std::string date = "Tue, 5 Mar 2024 10:00:00 +0800";
  const fs::path want = att / "20240305-酒店发票-1234-2.pdf";
  auto own_of = [](const std::string& server) -> attachment_downloader::FileKeeperOf {
    return [server](const fs::path& p) {
      return archive_record_service::ticket_file_keeper(p.string(), server, "1234");
    };
  };

  attachment_downloader::FilesWritten run;
  auto placed = archive_pipeline::place_plain_download(att, downloaded("invoice.PDF", "one"), date, "1234",
                                                       EmailType::HotelInvoice, 2, run, own_of("s"));
  EXPECT_EQ(placed, want);
  EXPECT_EQ(read_text(want), "one");
  // A name without an extension is its own extension.
  EXPECT_EQ(archive_pipeline::place_plain_download(att, downloaded("getfile", "g"), date, "1234",
                                                   EmailType::HotelInvoice, 2, run, own_of("s")),
            att / "20240305-酒店发票-1234-2.getfile");
  // The run wrote the name: a second file of it takes a free name.
  placed = archive_pipeline::place_plain_download(att, downloaded("again.pdf", "again"), date, "1234",
                                                  EmailType::HotelInvoice, 2, run, own_of("s"));
  EXPECT_EQ(placed, att / "20240305-酒店发票-1234-2-1.pdf");
  EXPECT_EQ(read_text(want), "one");

  // In later runs the target is a live ticket's file of the mail 1234 of
  // server s: with bytes in it, it is replaced neither by a mail of another
  // server nor by the same mail; the same bytes again are taken as saved.
  const std::string mail_id = mail("s", "1234", "2024-03-05 10:00:00");
  ASSERT_TRUE(archive_record_service::save_archive_ticket(mail_id, want.filename().string(), "酒店发票", want.string()));
  attachment_downloader::FilesWritten other_run;
  placed = archive_pipeline::place_plain_download(att, downloaded("invoice.pdf", "two"), date, "1234",
                                                  EmailType::HotelInvoice, 2, other_run, own_of("t"));
  EXPECT_EQ(placed, att / "20240305-酒店发票-1234-2-2.pdf");
  EXPECT_EQ(read_text(want), "one");
  EXPECT_EQ(read_text(placed), "two");
  attachment_downloader::FilesWritten same_run;
  placed = archive_pipeline::place_plain_download(att, downloaded("invoice.pdf", "anew"), date, "1234",
                                                  EmailType::HotelInvoice, 2, same_run, own_of("s"));
  EXPECT_EQ(placed, att / "20240305-酒店发票-1234-2-3.pdf");
  EXPECT_EQ(read_text(want), "one");
  EXPECT_EQ(read_text(placed), "anew");
  attachment_downloader::FilesWritten third_run;
  EXPECT_EQ(archive_pipeline::place_plain_download(att, downloaded("invoice.pdf", "one"), date, "1234",
                                                   EmailType::HotelInvoice, 2, third_run, own_of("s")),
            want);

  // A failed move answers where the file really is.
  auto stuck = downloaded("late.pdf", "three");
  placed = archive_pipeline::place_plain_download(tmp_.path() / "missing-dir", stuck, date, "1234",
                                                  EmailType::HotelInvoice, 3, run, own_of("s"));
  EXPECT_EQ(placed, stuck.file_path);
  EXPECT_EQ(read_text(placed), "three");
}

}  // namespace
}  // namespace kvr::test
