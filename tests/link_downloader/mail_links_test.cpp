/*
 * Checks how download links are picked out of a mail's HTML and how a link is judged by its
 * address and its text. Extraction runs over one body that mixes well-formed anchors, capital
 * markup, repeated links and bare addresses. The filter is then tried case by case, because the
 * order of its rules decides the result. Classification separates direct files, pages to open and
 * links to ignore.
 */
#include "link_downloader/mail_links.h"
#include "link_downloader/platform_hosts.h"

#include <gtest/gtest.h>

namespace kvr::link_downloader {
namespace {

TEST(MailLinks, ExtractionOrderDuplicatesAndMarkup) {
  std::string body =
      "<p><a href=\"https://x.example/files/inv.pdf\">下载</a>\n"
      "<a href=\"https://x.example/files/inv.pdf\">again</a>\n"
      "<A HREF=\"https://up.example/invoice/1\">发票</A>\n"
      "<a href='https://q.example/fapiao/2'>link</a>\n"
      "<a href=\"/rel/invoice?a=1&amp;b=2\">  查看发票  </a>\n"
      "<a href=\"https://x.example/logo.png\">发票</a>\n"
      "<a href=\"https://s.example/v\"><b>发票</b></a>\n"
      "see https://x.example/b.ZIP and HTTPS://caps.example/invoice.pdf</p>";
  auto links = extract_download_links(body);
  struct Want {
    std::string url, text;
    LinkKind kind;
  };
  // Anchors come first, then addresses found in the bare text. The repeated inv.pdf appears once.
  // The logo is dropped in spite of its text, and s.example is dropped because its text sits in
  // nested markup. The address with HTTPS in capitals is not found. "&amp;" stays undecoded, while
  // the link's text is trimmed.
  std::vector<Want> want = {
      {"https://x.example/files/inv.pdf", "下载", LinkKind::DirectFile},
      {"https://q.example/fapiao/2", "link", LinkKind::Page},
      {"/rel/invoice?a=1&amp;b=2", "查看发票", LinkKind::Page},
      {"https://up.example/invoice/1", "", LinkKind::Page},  // capital markup: found as a bare URL
      {"https://q.example/fapiao/2'", "", LinkKind::Page},   // the bare pattern keeps the quote
      {"https://x.example/b.ZIP", "", LinkKind::DirectFile},
  };
  // Stops the test on a wrong count, since the loop below indexes both lists.
  ASSERT_EQ(links.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(links[i].url, want[i].url) << i;
    EXPECT_EQ(links[i].text, want[i].text) << i;
    EXPECT_EQ(links[i].kind, want[i].kind) << i;
  }
  EXPECT_TRUE(extract_download_links("no links at all").empty());
}

TEST(MailLinks, FilterRulesInOrder) {
  // Platform hosts are taken from the defaults, so the table does not repeat them.
  auto h = default_platform_hosts();
  struct Case {
    std::string url, text;
    bool pass;
  } cases[] = {
      {"https://mail.qq.com/invoice.pdf", "发票", false},              // ignore host first
      {"https://a.example/invoice.png?x.pdf", "发票", false},          // image fragment anywhere
      {"https://a.example/x.css/invoice.pdf", "", false},
      {"https://" + h.baiwang_short + "/abc", "", true},
      {"https://" + h.baiwang_invoice + "/d/1", "", true},
      {"https://" + h.baiwang_invoice + "/qrcodeimg/1", "", false},  // marker: judged as any other link
      {"https://" + h.baiwang_invoice + "/qrcodeimg/1", "电子发票", true},
      {"https://" + h.nuonuo_service[0] + "/x", "", true},
      {"https://" + h.nuonuo_invoice + "/x", "", true},
      {"https://a.example/x", "下载发票", true},
      {"https://a.example/dzfp/x", "", true},
      {"https://a.example/x.OFD", "", true},
      {"https://a.example/x.pdf?sig=1", "", false},
      {"a.b", "", false},
      {"https://www.baiwang.com/", "发票", false},
  };
  // The extension counts only at the end of the address: x.OFD passes, x.pdf?sig=1 does not.
  for (const auto& c : cases) EXPECT_EQ(is_downloadable_mail_link(c.url, c.text), c.pass) << c.url << " " << c.text;
  // An OFD link passes the filter but is treated as a page, unlike a PDF.
  EXPECT_EQ(classify_mail_link("https://a.example/x.ofd", ""), LinkKind::Page);
  EXPECT_EQ(classify_mail_link("https://a.example/X.PDF", ""), LinkKind::DirectFile);
  EXPECT_EQ(classify_mail_link("https://a.example/page", ""), LinkKind::Ignore);
}

}  // namespace
}  // namespace kvr::link_downloader
