#include "smart_downloader/smart_downloader.h"

#include "link_downloader/platform_hosts.h"
#include "support/mail_link_fake.h"
#include "support/small_file_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sstream>

namespace kvr::smart_downloader {
namespace {

namespace fs = std::filesystem;
using test::MailLinkFake;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NullApp : public lib::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool save_file_dialog(lib::FileDialogRequest, std::function<void(std::optional<std::string>)>) override { return false; }
  bool open_file_dialog(lib::FileDialogRequest, std::function<void(std::optional<std::vector<std::string>>)>) override {
    return false;
  }
  bool pick_folder_dialog(lib::FileDialogRequest, std::function<void(std::optional<std::string>)>) override {
    return false;
  }
  bool show_window(std::string_view) override { return false; }
};

class SmartDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kvr-links-XXXXXX").native();
    dir_ = ::mkdtemp(t.data());
    hosts_ = link_downloader::default_platform_hosts();
    std::string b = fake_.base().substr(7);  // host:port
    auto h = hosts_;
    h.nuonuo_service = {b + "/nuonuo/", "nuonuo-second.example"};
    h.baiwang_short = b + "/bwshort/";
    h.baiwang_preview = b + "/bwpreview/";
    h.baiwang_invoice = "bwinvoice.example";
    link_downloader::set_platform_hosts(h);
    DownloadSettings s;
    s.request_timeout = std::chrono::milliseconds(10'000);
    set_download_settings(s);
    downloader_ = *create_smart_downloader(dir_, nullptr);
  }
  void TearDown() override {
    link_downloader::set_platform_hosts(hosts_);
    set_cloud_invoice_fetcher(nullptr);
    fs::remove_all(dir_);
  }
  MailMetadata meta() { return {"2025-03-07T23:59:59+08:00", "47", 2, email::EmailType::HotelInvoice}; }

  MailLinkFake fake_;
  fs::path dir_;
  link_downloader::PlatformHosts hosts_;
  SmartDownloader downloader_;
};

TEST_F(SmartDownloadTest, DirectDownloadsAndTheirRefusals) {
  const std::string b = fake_.base();
  struct Case {
    std::string url;
    bool success;
    std::string name_or_error;
  } cases[] = {
      {b + "/invoice/a.pdf", true, "a.pdf"},
      {b + "/invoice/dispo?invoice=1", true, "dispo.pdf"},
      {b + "/notfound-pdf?invoice=1", true, "notfound-pdf.pdf"},  // the status is not judged
      {b + "/redirect/10?invoice", true, "10.pdf"},
      {b + "/html-as-octet?invoice", true, "html-as-octet.html"},
  };
  for (const auto& c : cases) {
    auto r = try_direct_download(downloader_, c.url);
    ASSERT_EQ(r.has_value(), c.success) << c.url;
    EXPECT_EQ(r->file_name, c.name_or_error) << c.url;
    EXPECT_EQ(r->strategy, DownloadStrategy::Direct);
    EXPECT_EQ(r->file_size, fs::file_size(r->file_path));
  }
  auto dispo = try_direct_download(downloader_, b + "/dispo?invoice=1");
  ASSERT_TRUE(dispo);
  EXPECT_EQ(dispo->file_name, "inv_1.pdf");

  struct Refusal {
    std::string url, error;
  } refusals[] = {
      {b + "/redirect/11?invoice", "请求失败: "},
      {b + "/to-ftp?invoice", "请求失败: "},
      {b + "/empty?invoice", "下载的文件内容为空"},
      {b + "/image?invoice", "该链接是非文档类型(image/png)，跳过下载"},
      {b + "/page?invoice", "该链接是HTML页面，不适合直接下载"},
      {b + "/plain", "该链接不是发票链接，跳过下载"},
  };
  for (const auto& c : refusals) {
    auto r = try_direct_download(downloader_, c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.url << ": " << r.error();
  }
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
}

TEST_F(SmartDownloadTest, EntryFallsBackToTheButtonAndNamesTheFileAfterItsMail) {
  const std::string b = fake_.base();
  auto r = smart_download_invoice_link(downloader_, b + "/page?invoice=1", meta());
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.strategy, DownloadStrategy::StaticParse);
  EXPECT_EQ(r.file_name, "20250307-酒店发票-47-2.pdf");
  EXPECT_EQ(read_file(r.file_path), MailLinkFake::pdf_body("b.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "b.pdf"));

  auto skipped = smart_download_invoice_link(downloader_, b + "/about", meta());
  EXPECT_TRUE(skipped.skipped);
  EXPECT_EQ(skipped.error_message, "该链接不是发票链接，已跳过");
  auto none = smart_download_invoice_link(downloader_, b + "/empty?invoice", meta());
  EXPECT_FALSE(none.success);
  EXPECT_FALSE(none.skipped);
  EXPECT_EQ(none.error_message, "所有下载策略均失败");
  for (const auto& p : fake_.paths()) EXPECT_NE(p, "/about");
}

TEST_F(SmartDownloadTest, RenameByMailDatesAndTheSamePath) {
  struct Case {
    std::string date, id, file, name;
  } cases[] = {
      {"2025-03-07 23:59:59", "47", "invoice.PDF", "20250307-酒店发票-47-2.pdf"},
      // A name without a dot gets no extension made up from it.
      {"Fri, 07 Mar 2025 23:30:00 -0500", "47", "invoice", "20250307-酒店发票-47-2"},
      {"Fri, 07 Mar 2025 23:30:00 -0500 (EST)", "47", "x.", "00000047-酒店发票-47-2"},
      {"nonsense", "1234567890", "x.pdf", "12345678-酒店发票-1234567890-2.pdf"},
  };
  for (const auto& c : cases) {
    fs::path p = dir_ / c.file;
    std::ofstream(p) << "data";
    SmartDownloadResult r;
    r.file_path = p;
    r.file_name = c.file;
    r.success = true;
    auto out = rename_download_with_metadata(dir_, r, MailMetadata{c.date, c.id, 2, email::EmailType::HotelInvoice});
    EXPECT_EQ(out.file_name, c.name) << c.date;
    EXPECT_EQ(read_file(dir_ / c.name), "data");
    if (c.file != "invoice.PDF") continue;
    // Renaming the file again onto itself keeps it.
    auto again = rename_download_with_metadata(dir_, out, MailMetadata{c.date, c.id, 2, email::EmailType::HotelInvoice});
    EXPECT_EQ(again.file_path, dir_ / c.name);
    EXPECT_EQ(read_file(dir_ / c.name), "data");
  }
  SmartDownloadResult untouched;
  untouched.file_path = dir_ / "keep.pdf";
  EXPECT_EQ(rename_download_with_metadata(dir_, untouched, std::nullopt).file_path, dir_ / "keep.pdf");
}

// A download whose offered name is no name (".", "..", a private file's or
// a hidden file's form) is typed by its bytes, as an attachment of that name
// is: after its mail the ".pdf" of the bytes, without one "attachment.pdf".
TEST_F(SmartDownloadTest, ADownloadOfferedUnderNoNameIsTypedByItsBytes) {
  for (const std::string offered : {".", "..", ".download-aB3dE9", ".hidden"}) {
    SCOPED_TRACE(offered);
    const std::string url = fake_.base() + "/offered/invoice?name=" + offered;
    auto named = smart_download_invoice_link(downloader_, url, meta());
    ASSERT_TRUE(named.success) << named.error_message.value_or("");
    EXPECT_EQ(named.file_name, "20250307-酒店发票-47-2.pdf");
    EXPECT_EQ(read_file(named.file_path), MailLinkFake::pdf_body("offered"));
    fs::remove(named.file_path);
    auto kept = smart_download_invoice_link(downloader_, url, std::nullopt);
    ASSERT_TRUE(kept.success) << kept.error_message.value_or("");
    EXPECT_EQ(kept.file_name, "attachment.pdf");
    fs::remove(kept.file_path);
  }
  // The renaming that every strategy's download goes through types such a
  // name the same way, from the file's bytes.
  for (const bool with_mail : {true, false}) {
    SCOPED_TRACE(with_mail ? "after its mail" : "without a mail");
    const fs::path fresh = dir_ / ".download-Zx81Qq";
    std::ofstream(fresh, std::ios::binary) << MailLinkFake::pdf_body("renamed");
    SmartDownloadResult r;
    r.file_path = fresh;
    r.file_name = "..";
    r.success = true;
    auto out = rename_download_with_metadata(dir_, r, with_mail ? std::optional<MailMetadata>(meta()) : std::nullopt);
    EXPECT_EQ(out.file_name, with_mail ? "20250307-酒店发票-47-2.pdf" : "attachment.pdf");
    EXPECT_EQ(read_file(out.file_path), MailLinkFake::pdf_body("renamed"));
    fs::remove(out.file_path);
  }
}

// A file that lies under the name a server gives stays as it was: each
// download is written under a private name of its own and then takes its
// mail's name. Downloading the same bytes again for the same mail takes the
// file it saved before, unless another mail's ticket keeps that file.
TEST_F(SmartDownloadTest, DownloadsRemoveNoFileOfTheServersNameAndSaveTheSameBytesOnce) {
  const std::string b = fake_.base();
  std::ofstream(dir_ / "a.pdf") << "a ticket's file";
  std::ofstream(dir_ / "b.pdf") << "another ticket's file";
  std::ofstream(dir_ / "x.pdf") << "a third ticket's file";
  using attachment_downloader::FileKeeper;
  FileKeeper keeper = FileKeeper::Nobody;
  auto with = [&](std::uint64_t sequence) {
    MailMetadata m = meta();
    m.sequence = sequence;
    m.same_mail = [&](const fs::path&) { return keeper; };
    return m;
  };
  struct Case {
    std::string url;
    std::uint64_t sequence;
    FileKeeper keeper;
    std::string file, bytes;
  } cases[] = {
      {b + "/invoice/a.pdf", 2, FileKeeper::Nobody, "20250307-酒店发票-47-2.pdf", MailLinkFake::pdf_body("a.pdf")},
      // The button of the page leads to b.pdf.
      {b + "/page?invoice=1", 3, FileKeeper::Nobody, "20250307-酒店发票-47-3.pdf", MailLinkFake::pdf_body("b.pdf")},
      // Another link of the same server name.
      {b + "/invoice/y/a.pdf", 4, FileKeeper::Nobody, "20250307-酒店发票-47-4.pdf", MailLinkFake::pdf_body("y/a.pdf")},
      // The same link again: the file it saved.
      {b + "/invoice/a.pdf", 2, FileKeeper::Nobody, "20250307-酒店发票-47-2.pdf", MailLinkFake::pdf_body("a.pdf")},
      // Other bytes for the name: a free name.
      {b + "/invoice/x.pdf", 2, FileKeeper::Nobody, "20250307-酒店发票-47-2-1.pdf", MailLinkFake::pdf_body("x.pdf")},
      // The same bytes, but the file is another mail's ticket's.
      {b + "/invoice/a.pdf", 2, FileKeeper::OtherMail, "20250307-酒店发票-47-2-2.pdf", MailLinkFake::pdf_body("a.pdf")},
  };
  for (const auto& c : cases) {
    keeper = c.keeper;
    auto r = smart_download_invoice_link(downloader_, c.url, with(c.sequence));
    ASSERT_TRUE(r.success) << c.url << ": " << r.error_message.value_or("");
    EXPECT_EQ(r.file_path, dir_ / c.file) << c.url;
    EXPECT_EQ(read_file(r.file_path), c.bytes) << c.url;
  }
  EXPECT_EQ(read_file(dir_ / "a.pdf"), "a ticket's file");
  EXPECT_EQ(read_file(dir_ / "b.pdf"), "another ticket's file");
  EXPECT_EQ(read_file(dir_ / "x.pdf"), "a third ticket's file");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u + 5u) << "no download is left under a name of its own";
}

// A failed download says whether a later try may get the invoice: a server
// error or no server at all may pass, an answer that there is none stays,
// and a file that could not be saved here (a real full disk) is the
// machine's failure.
TEST_F(SmartDownloadTest, AFailureTellsWhetherALaterTryMayGetTheInvoice) {
  // A loopback port held but never listened on: every connection is refused.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string url;
    FailureCause cause;
  } cases[] = {
      {fake_.base() + "/unavailable/invoice.pdf", FailureCause::MayPass},
      {refused + "/invoice/a.pdf", FailureCause::MayPass},
      {fake_.base() + "/gone/invoice.pdf", FailureCause::Final},
      {fake_.base() + "/image?invoice", FailureCause::Final},
      {fake_.base() + "/empty?invoice", FailureCause::Final},
  };
  for (const auto& c : cases) {
    auto r = smart_download_invoice_link(downloader_, c.url, meta());
    EXPECT_FALSE(r.success) << c.url;
    EXPECT_EQ(r.cause, c.cause) << c.url << ": " << r.error_message.value_or("");
  }
  ::close(held);
  // A failure after a success of another link starts from nothing.
  EXPECT_TRUE(smart_download_invoice_link(downloader_, fake_.base() + "/invoice/ok.pdf", meta()).success);
  EXPECT_EQ(smart_download_invoice_link(downloader_, fake_.base() + "/gone/invoice.pdf", meta()).cause,
            FailureCause::Final);

  test::SmallFileSystem small(dir_ / "full", 64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no small file system to fill: " << small.reason();
  ASSERT_TRUE(small.fill(0));
  auto full = *create_smart_downloader(dir_ / "full", nullptr);
  auto r = smart_download_invoice_link(full, fake_.base() + "/invoice/big.pdf", meta());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.cause, FailureCause::LocalWrite) << r.error_message.value_or("");
  EXPECT_NE(r.error_message.value_or("").find("No space left on device (os error 28)"), std::string::npos)
      << r.error_message.value_or("");
  for (const auto& e : fs::directory_iterator(dir_ / "full")) EXPECT_EQ(e.path().filename(), "filler") << e.path();
}

// A request ended by the deadline's time-out can end a millisecond short of
// it; the download is over all the same, and its next strategy must not
// reach the host again (a silent host would take two connections).
TEST_F(SmartDownloadTest, NoRequestReachesTheHostOnceTheDeadlineEndedOne) {
  const ScopedDownloadDeadline guard(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  note_download_deadline_reached();
  const auto r = smart_download_invoice_link(downloader_, fake_.base() + "/invoice/a.pdf", meta());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.cause, FailureCause::MayPass);
  EXPECT_TRUE(fake_.paths().empty());
}

TEST_F(SmartDownloadTest, PlatformHandlers) {
  const std::string b = fake_.base();
  // Nuonuo: the page is HTML, so the cloud fetch decides; without a handle it refuses.
  auto nuonuo = smart_download_invoice_link(downloader_, b + "/NUONUO/x", meta());
  EXPECT_EQ(nuonuo.error_message, "Cloud 发票下载需要应用上下文");
  EXPECT_EQ(nuonuo.strategy, DownloadStrategy::DynamicRender);

  SmartDownloader with_app = downloader_;
  with_app.app = std::make_shared<NullApp>();
  std::vector<std::string> asked;
  set_cloud_invoice_fetcher([&](const SmartDownloader& d, const std::string& url, std::string_view platform,
                                const MailMetadata&) -> std::expected<SmartDownloadResult, std::string> {
    asked.push_back(std::string(platform) + " " + url);
    if (url.find("fail") != std::string::npos) return std::unexpected("INVOICE_FETCH_FAILED: ");
    SmartDownloadResult r;
    r.file_path = d.target_directory / "cloud.pdf";
    r.file_name = "cloud.pdf";
    std::ofstream(r.file_path) << "%PDF cloud";
    r.success = true;
    r.strategy = DownloadStrategy::DynamicRender;
    return r;
  });
  auto cloud = smart_download_invoice_link(with_app, b + "/nuonuo/x", meta());
  ASSERT_TRUE(cloud.success) << cloud.error_message.value_or("");
  EXPECT_EQ(cloud.strategy, DownloadStrategy::DynamicRender);
  EXPECT_EQ(cloud.file_name, "20250307-酒店发票-47-2.pdf");
  EXPECT_EQ(smart_download_invoice_link(with_app, b + "/nuonuo/fail", meta()).error_message, "");

  auto loc = smart_download_invoice_link(with_app, b + "/bwshort/loc", meta());
  EXPECT_TRUE(loc.success);
  auto json = smart_download_invoice_link(with_app, b + "/bwshort/json", meta());
  EXPECT_TRUE(json.success);
  auto preview = smart_download_invoice_link(with_app, b + "/bwpreview/p", meta());
  EXPECT_TRUE(preview.success);
  EXPECT_EQ(asked, (std::vector<std::string>{"nuonuo " + b + "/nuonuo/x", "nuonuo " + b + "/nuonuo/fail",
                                             "baiwang " + b + "/bwpreview/loc", "baiwang " + b + "/bwpreview/json",
                                             "baiwang " + b + "/bwpreview/p"}));
  EXPECT_EQ(smart_download_invoice_link(with_app, b + "/bwshort/dead", meta()).error_message,
            "百望短链已失效或不存在，请在邮件中重新获取发票链接");
  auto html = smart_download_invoice_link(with_app, b + "/bwshort/html", meta());
  EXPECT_EQ(html.error_message, "无法解析百望短链，请确认链接未过期");
  EXPECT_EQ(html.strategy, DownloadStrategy::Direct);
  EXPECT_EQ(smart_download_invoice_link(with_app, b + "/bwpreview/p", std::nullopt).error_message,
            "Cloud 发票下载需要邮件元数据");
  EXPECT_EQ(strip_invoice_fetch_error_prefix("INVOICE_FETCH_FAILED: 过期"), "过期");
}

}  // namespace
}  // namespace kvr::smart_downloader
