// Virtual runs: local files imported without mail keep the types their
// names give, are copied under generated names and recorded per attachment.
#include "archive_run_fixture.h"

#include "attachment_downloader/archive_extract.h"
#include "support/mail_link_fake.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

nlohmann::json virtual_mail(const std::string& uid, const std::string& type, std::vector<std::string> names) {
  return {{"emailUid", uid},       {"subject", "手工导入 " + uid},     {"senderName", "本人"},
          {"senderAddress", "me"}, {"receivedTime", "2024-03-05 10:21:07"}, {"ticketType", type},
          {"attachmentNames", names}, {"source", "manual"}};
}

TEST_F(ArchiveRunTest, ManualImportKeepsTheTypesOfTheOriginalNames) {
  // A mail server in servers.json is never contacted in virtual mode.
  lib::EmailServer mail;
  mail.id = "never";
  mail.name = "不应连接";
  mail.server_type = "imap";
  mail.server_address = "127.0.0.1";
  mail.port = 9;
  use_servers({mail});
  const auto dir = tmp_.path() / "local";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "火车票.pdf", std::ios::binary) << MailLinkFake::pdf_body("train");
  std::ofstream(dir / "酒店水单.PDF", std::ios::binary) << fixture_pdf("folio_hilton_stsong.pdf");
  std::ofstream(dir / "发票.ofd", std::ios::binary) << "ofd";
  nlohmann::json paths = {{"火车票.pdf", (dir / "火车票.pdf").string()},
                          {"酒店水单.PDF", (dir / "酒店水单.PDF").string()},
                          {"发票.ofd", (dir / "发票.ofd").string()},
                          {"丢失.pdf", (dir / "丢失.pdf").string()}};
  nlohmann::json options = {
      {"timeRange", "auto"},
      {"downloadAttachments", true},
      {"predefinedEmails",
       {virtual_mail("v1", "other", {"火车票.pdf", "没有映射.pdf"}), virtual_mail("v2", "HOTEL_FOLIO", {"酒店水单.PDF"}),
        virtual_mail("v3", "other", {"发票.ofd", "丢失.pdf"}), virtual_mail("v4", "not a type", {})}},
      {"filePathMap", paths}};
  auto answer = run(options);
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(answer.size(), 1u);
  const auto& r = answer[0];
  EXPECT_EQ(r["server_id"], "manual_import_server");
  EXPECT_EQ(r["server_name"], "手工导入");
  EXPECT_EQ(r["total_email_count"], 4);
  EXPECT_EQ(r["ticket_email_count"], 3);
  EXPECT_EQ(r["downloaded_attachments_count"], 3);
  std::vector<std::string> outcomes;
  for (const auto& d : r["download_results"])
    outcomes.push_back(d["attachment_name"].get<std::string>() + "=" +
                       (d["success"].get<bool>() ? "ok" : d["error_message"].get<std::string>()));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"火车票.pdf=ok", "没有映射.pdf=未找到文件路径映射: 没有映射.pdf",
                                                "酒店水单.PDF=ok", "发票.ofd=ok",
                                                "丢失.pdf=文件不存在: " + (dir / "丢失.pdf").string()}));
  for (const auto& d : r["download_results"])
    if (d["success"].get<bool>()) {
      auto copy = d["extracted_files"][0].get<std::string>();
      EXPECT_TRUE(std::filesystem::path(copy).filename().string().starts_with("manual-20240305102107-")) << copy;
    }
  // The train ticket came in a mail typed "other" and is still a train
  // ticket: its original name decides, not its copy's name.
  EXPECT_EQ(text("SELECT group_concat(ticket_type, ',') FROM (SELECT ticket_type FROM archive_tickets ORDER BY 1)"),
            "火车票,酒店水单");
  EXPECT_EQ(live("train_tickets"), 1);
  EXPECT_EQ(live("hotel_folios"), 1);
  EXPECT_EQ(text("SELECT server_status FROM archive_details"), "completed");
  EXPECT_EQ(count("SELECT server_attachment_count FROM archive_details"), 3);
  EXPECT_EQ(count("SELECT server_downloaded_count FROM archive_details"), 5);
  EXPECT_EQ(text("SELECT email_address FROM archive_details"), "手工导入");
  auto logs = scan_logs_until("📥 本次归档新增了 2 张票据，将进行 embedding 同步");
  std::vector<std::string> progress;
  for (const auto& l : logs)
    if (l["message"].get<std::string>().starts_with("📎 ")) progress.push_back(l["progress"].dump());
  EXPECT_EQ(progress, (std::vector<std::string>{"76", "83", "90"}));
}

// The same folio imported twice: the second copy's folio is found redundant,
// and its ticket leaves with it, so the list shows the folio once. Copies are
// owner-only whatever the source's mode, as the mail run writes its files.
TEST_F(ArchiveRunTest, ReimportedFolioLeavesOneTicketAndCopiesAreOwnerOnly) {
  const auto dir = tmp_.path() / "local";
  std::filesystem::create_directories(dir);
  const auto source = dir / "酒店水单.pdf";
  std::ofstream(source, std::ios::binary) << fixture_pdf("folio_hilton_stsong.pdf");
  std::filesystem::permissions(source, std::filesystem::perms(0644));
  const nlohmann::json options = {{"timeRange", "auto"},
                                  {"downloadAttachments", true},
                                  {"predefinedEmails", {virtual_mail("v1", "HOTEL_FOLIO", {"酒店水单.pdf"})}},
                                  {"filePathMap", {{"酒店水单.pdf", source.string()}}}};
  std::vector<std::string> copies;
  for (int i = 0; i < 2; ++i) {
    auto answer = run(options);
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    for (const auto& d : answer[0]["download_results"]) {
      ASSERT_TRUE(d["success"].get<bool>()) << d.dump();
      copies.push_back(d["extracted_files"][0].get<std::string>());
    }
  }
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& c : copies)
    EXPECT_EQ(std::filesystem::status(c).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600))
        << c;
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  EXPECT_EQ(live("hotel_folios"), 1);
  EXPECT_EQ(live("archive_tickets"), 1);
  // The ticket left is the one whose folio is live.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets t JOIN hotel_folios f ON f.ticket_record_id = "
                  "t.ticket_record_id WHERE t.deleted_at IS NULL AND f.deleted_at IS NULL"),
            1);
}

// A file over the per-file cap (the largest ticket file read) is refused
// before anything is copied; one at the cap is copied.
TEST_F(ArchiveRunTest, ManualImportRefusesAFileOverTheCapBeforeCopyingIt) {
  constexpr std::uint64_t cap = 1000;
  attachment_downloader::set_unpack_limits({.max_file_bytes = cap});
  struct Restore {
    ~Restore() { attachment_downloader::set_unpack_limits({}); }
  } restore;
  const auto dir = tmp_.path() / "local";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "大.pdf", std::ios::binary) << std::string(cap + 1, 'x');
  std::ofstream(dir / "正好.ofd", std::ios::binary) << std::string(cap, 'y');
  const nlohmann::json options = {
      {"timeRange", "auto"},
      {"downloadAttachments", true},
      {"predefinedEmails", {virtual_mail("v1", "other", {"大.pdf", "正好.ofd"})}},
      {"filePathMap", {{"大.pdf", (dir / "大.pdf").string()}, {"正好.ofd", (dir / "正好.ofd").string()}}}};
  auto answer = run(options);
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  const auto& results = answer[0]["download_results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]["success"].get<bool>());
  EXPECT_EQ(results[0]["error_message"], "复制文件失败: 票据文件过大（1001 字节，上限 1000 字节），未读取其内容");
  EXPECT_EQ(results[0]["original_path"], (dir / "大.pdf").string());
  EXPECT_TRUE(results[0]["extracted_files"].empty());
  ASSERT_TRUE(results[1]["success"].get<bool>()) << results[1].dump();
  EXPECT_EQ(answer[0]["downloaded_attachments_count"], 1);
  std::vector<std::uintmax_t> sizes;
  for (const auto& e : std::filesystem::directory_iterator(data_dir_ / "attachments")) sizes.push_back(e.file_size());
  EXPECT_EQ(sizes, std::vector<std::uintmax_t>{cap}) << "only the file at the cap was copied";
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 0);
}

// A ticket the user deleted comes back only when its file is imported
// again, under the same virtual mail as before: a deleted ticket of the
// mail holds no file imported anew.
TEST_F(ArchiveRunTest, ADeletedTicketComesBackWhenItsFileIsImportedAgain) {
  use_servers({});
  const auto dir = tmp_.path() / "local";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "火车票.pdf", std::ios::binary) << MailLinkFake::pdf_body("train-again");
  nlohmann::json options = {{"timeRange", "auto"},
                            {"downloadAttachments", true},
                            {"predefinedEmails", {virtual_mail("v1", "train", {"火车票.pdf"})}},
                            {"filePathMap", {{"火车票.pdf", (dir / "火车票.pdf").string()}}}};
  ASSERT_TRUE(run(options).is_array());
  auto id = text("SELECT ticket_record_id FROM archive_tickets");
  ASSERT_TRUE(id);
  ASSERT_EQ(call_text("db_delete_ticket", {{"ticketRecordId", *id}}), "null");
  ASSERT_EQ(live("train_tickets"), 0);
  ASSERT_TRUE(run(options).is_array());
  EXPECT_EQ(live("archive_tickets"), 1);
  EXPECT_EQ(live("train_tickets"), 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT email_record_id) FROM archive_tickets"), 1) << "the same mail as before";
}

}  // namespace
}  // namespace kvr::test
