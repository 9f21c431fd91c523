// A mail row that takes its mail's present id: its ticket files move to the
// names the mail's files have under that id, and a ticket whose name was the
// generated name of its file goes on naming the file it keeps.
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_tickets.h"
#include "attachment_downloader/attachment_naming.h"

#include "store_test_support.h"
#include "support/small_file_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace kvr::archive_record_service {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MailUidAdoptionTest : public test::StoreTest {};

TEST_F(MailUidAdoptionTest, ATicketsGeneratedNameFollowsItsFile) {
  struct Case {
    const char* file;         // under the old id "9"
    const char* ticket_name;  // as stored
    bool target_taken;        // another file already holds the new name
    const char* kept_file;    // the ticket's file afterwards
    const char* kept_name;    // the ticket's name afterwards
    bool deleted = false;     // the user deleted the ticket
  };
  const Case cases[] = {
      {"20261102-酒店水单-9-0.pdf", "20261102-酒店水单-9-0.pdf", false, "20261102-酒店水单-u9v7-0.pdf",
       "20261102-酒店水单-u9v7-0.pdf"},
      {"20261102-酒店水单-9-1.pdf", "张三的住宿水单.pdf", false, "20261102-酒店水单-u9v7-1.pdf", "张三的住宿水单.pdf"},
      {"20261102-酒店水单-9-2.pdf", "20261102-酒店水单-9-2.pdf", true, "20261102-酒店水单-9-2.pdf",
       "20261102-酒店水单-9-2.pdf"},
      {"20261102-酒店水单-9-3.pdf", "20261102-酒店水单-9-3.pdf", false, "20261102-酒店水单-u9v7-3.pdf",
       "20261102-酒店水单-u9v7-3.pdf", true},
  };
  const std::string mail = seed_mail("9");
  std::vector<std::string> tickets;
  for (const auto& c : cases) {
    std::ofstream(dir_ / c.file) << "own " << c.file;
    if (c.target_taken)
      std::ofstream(dir_ / *attachment_downloader::mail_file_name_for_new_id(c.file, "9", "u9v7")) << "another file";
    auto id = save_archive_ticket(mail, c.ticket_name, "酒店水单", (dir_ / c.file).string());
    ASSERT_TRUE(id && *id) << (id ? "no row" : id.error());
    tickets.push_back(**id);
    if (c.deleted) exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = '" + **id + "'");
  }
  auto adopted = adopt_archive_email_uid(mail, "9", "u9v7", [](const std::string& path) -> std::optional<std::string> {
    const fs::path file(path);
    auto name = attachment_downloader::mail_file_name_for_new_id(file.filename().string(), "9", "u9v7");
    if (!name) return std::nullopt;
    return (file.parent_path() / *name).string();
  });
  ASSERT_TRUE(adopted) << adopted.error();
  ASSERT_TRUE(*adopted);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    EXPECT_EQ(text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = ?1", tickets[i]),
              (dir_ / c.kept_file).string());
    EXPECT_EQ(text("SELECT ticket_name FROM archive_tickets WHERE ticket_record_id = ?1", tickets[i]), c.kept_name);
    EXPECT_EQ(file_text(dir_ / c.kept_file), std::string("own ") + c.file);
  }
}

// A new name the file system cannot make (no room for one more link) fails
// the change as a whole: the row keeps its id, every ticket its path and
// file, and no new name is left behind, so the next run makes it again.
TEST_F(MailUidAdoptionTest, ANewNameThatCannotBeMadeChangesNothing) {
  const fs::path folder = dir_ / "full";
  // Its root and the two files below: no room for another link.
  kvr::test::SmallFileSystem small(folder, 1 << 20, 3);
  if (!small.mounted()) GTEST_SKIP() << "no small file system to fill: " << small.reason();
  const std::string mail = seed_mail("9");
  std::vector<std::string> files = {"20261102-酒店水单-9-0.pdf", "20261102-酒店水单-9-1.pdf"};
  for (const auto& f : files) {
    std::ofstream(folder / f) << "own " << f;
    auto id = save_archive_ticket(mail, f, "酒店水单", (folder / f).string());
    ASSERT_TRUE(id && *id) << (id ? "no row" : id.error());
  }
  auto adopted = adopt_archive_email_uid(mail, "9", "u9v7", [](const std::string& path) -> std::optional<std::string> {
    const fs::path file(path);
    auto name = attachment_downloader::mail_file_name_for_new_id(file.filename().string(), "9", "u9v7");
    if (!name) return std::nullopt;
    return (file.parent_path() / *name).string();
  });
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), "更新邮件标识失败: 为票据文件建立新名称失败: No space left on device (os error 28)");
  EXPECT_EQ(text("SELECT email_uid FROM archive_emails WHERE email_record_id = ?1", mail), "9");
  std::set<std::string> paths, present;
  for (const auto& f : files) paths.insert((folder / f).string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE local_path IN (?1, ?2)", *paths.begin(), *paths.rbegin()),
            2);
  for (const auto& e : fs::directory_iterator(folder)) present.insert(e.path().string());
  EXPECT_EQ(present, paths);
}

}  // namespace
}  // namespace kvr::archive_record_service
