// The user keeps the attachments folder on a second disk through a link of
// their own: while that disk is away every run fails at once, recording
// nothing, and once it is back the runs save there again.
#include "archive_run_fixture.h"

#include "support/mail_link_fake.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

// Options for importing one local file as a manual mail. The file's bare name links the two parts:
// attachmentNames lists it and filePathMap turns it into the full path, so both must use the same
// string.
nlohmann::json import_options(const std::string& uid, const fs::path& file) {
  const std::string name = file.filename().string();
  return {{"timeRange", "auto"},
          {"downloadAttachments", true},
          {"predefinedEmails",
           {{{"emailUid", uid},
             {"subject", "手工导入 " + uid},
             {"senderName", "本人"},
             {"senderAddress", "me"},
             {"receivedTime", "2024-03-05 10:21:07"},
             {"ticketType", "train"},
             {"attachmentNames", {name}},
             {"source", "manual"}}}},
          {"filePathMap", {{name, file.string()}}}};
}

// Renaming the folder above the link's target stands in for unmounting: the link itself stays but
// points at nothing until the folder is renamed back.
TEST_F(ArchiveRunTest, AnAttachmentsDiskThatIsAwayFailsEveryRunUntilItIsBack) {
  // A mail server that is never reached: the run ends before any server.
  lib::EmailServer mail;
  mail.id = "mail";
  mail.name = "邮箱";
  mail.server_type = "imap";
  mail.server_address = "127.0.0.1";
  mail.port = 9;
  use_servers({mail});
  const fs::path mount = tmp_.path() / "usb";
  const fs::path disk = mount / "tickets";
  fs::create_directories(disk);
  fs::permissions(disk, fs::perms(0700));
  const fs::path attachments = data_dir_ / "attachments";
  // A symlink cannot be created over an existing path, so whatever is there goes first.
  fs::remove_all(attachments);
  fs::create_directory_symlink(disk, attachments);
  const fs::path local = tmp_.path() / "local";
  fs::create_directories(local);
  // Each temporary stream closes at the end of its statement, so the file is complete before a run
  // reads it.
  std::ofstream(local / "火车票一.pdf", std::ios::binary) << MailLinkFake::pdf_body("train-one");
  std::ofstream(local / "火车票二.pdf", std::ios::binary) << MailLinkFake::pdf_body("train-two");

  auto first = run(import_options("v1", local / "火车票一.pdf"));
  ASSERT_TRUE(first.is_array()) << first.dump();
  ASSERT_TRUE(first[0]["success"].get<bool>()) << first.dump();
  const std::string first_path = text("SELECT local_path FROM archive_tickets").value_or("");
  // The database stores the path through the link, not the one on the disk, which lets the ticket
  // open again after a remount.
  ASSERT_TRUE(first_path.starts_with(attachments.string() + "/")) << first_path;
  EXPECT_TRUE(fs::exists(disk / fs::path(first_path).filename())) << "saved on the second disk";

  // The disk is unmounted.
  fs::rename(mount, tmp_.path() / "usb.away");
  // Flattens the run's tables into one string, so a changed link outcome, try count or retry time
  // shows up as well as an added row. COALESCE is needed because group_concat over no rows is
  // NULL, and joining NULL with || would make the whole string NULL.
  const auto recorded = [&] {
    return text("SELECT (SELECT COUNT(*) FROM archive_records) || '/' || (SELECT COUNT(*) FROM archive_details) || "
                "'/' || (SELECT COUNT(*) FROM archive_emails) || '/' || (SELECT COUNT(*) FROM archive_tickets) || "
                "'/' || (SELECT COUNT(*) FROM archive_email_links) || '/' || "
                "(SELECT COALESCE(group_concat(link_url || outcome || failed_tries, ','), '') FROM "
                "archive_email_links) || '/' || (SELECT COALESCE(group_concat(links_retry_at, ','), '') FROM "
                "archive_emails)")
        .value_or("");
  };
  const std::string before = recorded();
  const std::string away = "ERR:创建附件下载器失败: 文件夹 \"" + attachments.string() + "\" 是指向 \"" +
                           disk.string() + "\" 的链接，该处现在没有可用的文件夹，所在的磁盘可能未挂载；接上磁盘后再试";
  // The second round shows that the first failure left nothing behind, such as a new local folder
  // in the link's place, that would let a later run succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(run(import_options("v2", local / "火车票二.pdf")), nlohmann::json(away)) << "a manual import";
    EXPECT_EQ(run(mail_options()), nlohmann::json(away)) << "a mail run";
  }
  EXPECT_EQ(recorded(), before) << "no run, mail, ticket, link try or outcome is recorded";
  EXPECT_TRUE(fs::is_symlink(attachments)) << "the link stays";
  // symlink_status looks at the entry itself; a plain exists() would follow a moved link to its
  // absent target and miss it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir_ / "attachments.aside-1"))) << "nothing is moved aside";
  // Opening a ticket saved earlier must also name the disk as the cause.
  auto read = call("read_file_as_base64", {{"filePath", first_path}});
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("所在的磁盘可能未挂载"), std::string::npos) << read.error();
  // The "ERR:" prefix is added by run(), so its four characters are dropped to get the logged
  // message.
  scan_logs_until("归档失败: " + away.substr(4));

  // The disk is back: the next run uses it, and the older ticket opens.
  fs::rename(tmp_.path() / "usb.away", mount);
  // The same uid and file that failed while the disk was away: the failed attempts must not have
  // marked them as done.
  auto second = run(import_options("v2", local / "火车票二.pdf"));
  ASSERT_TRUE(second.is_array()) << second.dump();
  ASSERT_TRUE(second[0]["success"].get<bool>()) << second.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  // With two tickets recorded, excluding the first path leaves the second; if both shared a path,
  // this would be empty and the next check would fail.
  const std::string second_path =
      text("SELECT local_path FROM archive_tickets WHERE local_path <> '" + first_path + "'").value_or("");
  EXPECT_TRUE(second_path.starts_with(attachments.string() + "/")) << second_path;
  EXPECT_TRUE(fs::exists(disk / fs::path(second_path).filename())) << "the new file is on the second disk";
  for (const auto& path : {first_path, second_path}) EXPECT_TRUE(call("read_file_as_base64", {{"filePath", path}})) << path;
  EXPECT_TRUE(fs::is_symlink(attachments));
  // The runs must have used the user's link as it was, not replaced it with one to another place.
  EXPECT_EQ(fs::read_symlink(attachments), disk);
}

}  // namespace
}  // namespace kvr::test
