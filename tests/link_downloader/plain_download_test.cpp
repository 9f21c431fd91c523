/*
 * Tests the plain HTTP download of a linked file, from choosing its name to storing it. The name
 * rules are checked alone first: a name comes from the Content-Disposition header or from the
 * address, and an empty result means that none is usable. The fixture then runs real downloads
 * against a local fake server and looks at the files in the folder of the current day. Failures
 * are compared by their texts.
 */
#include "link_downloader/plain_download.h"

#include "support/mail_link_fake.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kvr::link_downloader {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PlainDownloadNames, DispositionAndUrlRules) {
  struct Case {
    std::string disposition, want;
  } dispositions[] = {
      {"attachment; filename=\"fp.pdf\"", "fp.pdf"},
      {"attachment; filename=fp.pdf; size=1", "fp.pdf; size=1"},
      {"attachment; filename=a.pdf; filename=b.pdf", "a.pdf; "},
      {"attachment; filename=\"发票.pdf\"", ""},  // not visible ASCII: ignored
      {"attachment", ""},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"C:\\\\x\\\\inv.pdf\"", "inv.pdf"},
      {"attachment; filename=\"..\"", ""},
      {"attachment; filename=\"\"", ""},
  };
  for (const auto& c : dispositions) EXPECT_EQ(disposition_file_name(c.disposition), c.want) << c.disposition;

  struct UrlCase {
    std::string url, want;
  } urls[] = {
      {"https://h.example/a/b/getInvoice?id=1", "getInvoice"},
      {"https://h.example/a/%E5%8F%91.pdf#top", "%E5%8F%91.pdf"},
      {"https://h.example/", ""},
      {"https://h.example?x=/a.pdf", ""},
      {"https://h.example/files/..", ""},
      {"https://h.example/dir/", ""},
  };
  for (const auto& c : urls) EXPECT_EQ(url_file_name(c.url), c.want) << c.url;
}

class PlainDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side out of each other's folder.
    base_ = fs::temp_directory_path() / ("plain-dl-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    auto d = PlainLinkDownloader::create(base_ / "attachments");
    ASSERT_TRUE(d) << d.error();
    // Held in an optional because the downloader exists only after create has succeeded.
    downloader_.emplace(std::move(*d));
    day_ = base_ / "attachments" / util::Clock::local_now("%Y%m%d");
  }
  void TearDown() override { fs::remove_all(base_); }

  test::MailLinkFake fake_;
  fs::path base_, day_;
  std::optional<PlainLinkDownloader> downloader_;
};

TEST_F(PlainDownloadTest, SavesIntoTheDayFolderUnderTheAnswersName) {
  auto r = downloader_->download(fake_.base() + "/invoice/a.pdf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_name, "a.pdf");
  EXPECT_EQ(r->file_path, day_ / "a.pdf");
  EXPECT_EQ(slurp(r->file_path), test::MailLinkFake::pdf_body("a.pdf"));
  // The reported size must equal the bytes on disk.
  EXPECT_EQ(r->file_size, slurp(r->file_path).size());

  // A character that cannot stand in a file name is replaced.
  auto dispo = downloader_->download(fake_.base() + "/dispo");
  ASSERT_TRUE(dispo) << dispo.error();
  EXPECT_EQ(dispo->file_name, "inv_1.pdf");
}

// A private or hidden file's name offered by the answer is no name: the
// file is typed by its bytes, as an attachment of that name is.
TEST_F(PlainDownloadTest, AHiddenOrPrivateNameIsTypedByTheBytes) {
  for (const std::string offered : {".download-aB3dE9", ".hidden"}) {
    SCOPED_TRACE(offered);
    auto r = downloader_->download(fake_.base() + "/offered/invoice?name=" + offered);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->file_name, "attachment.pdf");
    // Removed so that the next round can get the plain name again and not a numbered one.
    fs::remove(r->file_path);
  }
}

TEST_F(PlainDownloadTest, ASecondFileOfTheSameNameNeverReplacesTheFirst) {
  auto first = downloader_->download(fake_.base() + "/invoice/a.pdf");
  ASSERT_TRUE(first) << first.error();
  // Both downloads bring the same bytes, so the first file is marked with other content. Without
  // the mark a replaced file would go unnoticed.
  std::ofstream(first->file_path, std::ios::binary) << "kept";
  auto second = downloader_->download(fake_.base() + "/invoice/a.pdf");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->file_path, day_ / "a (1).pdf");
  EXPECT_EQ(slurp(first->file_path), "kept");
}

TEST_F(PlainDownloadTest, FailuresCarryTheirTexts) {
  auto missing = downloader_->download(fake_.base() + "/notfound-pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP错误: 404 Not Found");

  auto ftp = downloader_->download("ftp://127.0.0.1/a.pdf");
  ASSERT_FALSE(ftp);
  // Only the prefix is compared; the rest of the text is left open.
  EXPECT_TRUE(ftp.error().starts_with("请求失败: ")) << ftp.error();

  // A redirect to another scheme is not followed.
  auto to_ftp = downloader_->download(fake_.base() + "/to-ftp");
  ASSERT_FALSE(to_ftp);
  EXPECT_TRUE(to_ftp.error().starts_with("请求失败: ")) << to_ftp.error();

  // Nothing is expected to listen on port 1, so the connection itself fails and there is no HTTP
  // status to report.
  auto refused = downloader_->download("http://127.0.0.1:1/a.pdf");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求失败: ")) << refused.error();
}

}  // namespace
}  // namespace kvr::link_downloader
